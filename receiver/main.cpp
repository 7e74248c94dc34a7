#include <signal.h>

#include <clocale>

#include "protocol/exceptions.h"
#include "receiver/receive_command.h"
#include "transport/quit_signal.h"

int main(int argc, char** argv) {
  // First of all: until the quit signals (SIGINT, SIGTERM, SIGHUP) are
  // blocked, one of them ends the process with no error line. Before any thread starts, too, so that
  // every thread inherits the blocked mask.
  try {
    tarnwick::InstallQuitSignalHandling();
  } catch (const tarnwick::Exception& e) {
    tarnwick::WriteErrorLine(e.Message());
    return 1;
  }
  // Local text (host, server name, system messages) is in the user's
  // locale: its character set and its language. Nothing else the tool does
  // depends on a locale, and loading every category costs a fetch a
  // noticeable share of its start.
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // A reader that has gone, or a file size limit, is a failed write
  // ("Stream write error"), not the end of the process.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  return tarnwick::ReceiveCommand(argc, argv);
}
