// tarnwick-server: serves one file over the remote call protocol, as the
// application server object "QuellbarAppServer.QuellbarServer".
#include <signal.h>

#include <clocale>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "base/cancellation.h"
#include "base/signal_watch.h"
#include "protocol/exceptions.h"
#include "server/payload_cache.h"
#include "server/quellbar_server.h"
#include "server/served_file.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/socket_server.h"
#include "transport/class_registry.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  const ServerCommandLine command = ParseServerCommandLine(argc, argv);
  switch (command.action) {
    case ServerCommandLine::Action::kError:
      std::fprintf(stderr, "tarnwick-server: %s\n", command.error.c_str());
      return 2;
    case ServerCommandLine::Action::kHelp:
      std::fputs(ServerUsage(), stdout);
      return 0;
    case ServerCommandLine::Action::kVersion:
      std::printf("tarnwick-server %s\n", ServerVersion());
      return 0;
    case ServerCommandLine::Action::kServe:
      break;
  }
  const SocketServerOptions& options = command.socket;
  const std::string& file = command.file;
  SetLogQuiet(command.quiet);
  SetLogRate(command.log_rate);
  // Texts from clients arrive as UTF-16; in UTF-8 every character keeps its
  // form in the log, whatever locale the service runs under.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "");

  // A file that can never be served is the operator's mistake: say so now,
  // not to every client.
  try {
    OpenServedFile(file);  // closed at once
  } catch (const Exception& e) {
    std::fprintf(stderr, "tarnwick-server: cannot serve '%s': %s\n", LogSafeText(file).c_str(), e.Message().c_str());
    return 1;
  }

  try {
    // Ends the serving, and cuts a compression under way short.
    const RefPtr<Cancellation> stop = MakeRef<Cancellation>();
    // Signals are taken by one waiting thread, never by a handler. SIGHUP
    // and the user signals are ignored with a line: there is nothing to
    // reload (the file is read again whenever it changes), and a hangup of
    // the terminal it was started from should not end the service. Made
    // before any other thread, which inherits the blocked signals.
    SignalWatch signals({SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}, [&stop](int received) {
      if (stop->Cancelled()) return;  // said once
      if (received != SIGINT && received != SIGTERM) {
        ServerLog("signal %d (SIG%s) ignored", received, sigabbrev_np(received));
        return;
      }
      ServerLog("stopping on signal %d", received);
      StopServing(*stop);
    });
    signal(SIGPIPE, SIG_IGN);

    auto payload = command.payload_file.empty()
                       ? std::make_shared<PayloadCache>(file, stop, command.level, command.threads)
                       : std::make_shared<PayloadCache>(file, stop, command.payload_file);
    payload->SetSettleTime(std::chrono::milliseconds(command.settle_ms));
    ClassRegistry& classes = ClassRegistry::Instance();
    RegisterQuellbarServer(classes, payload);
    SocketServer server(options, stop, payload, classes);
    int port = server.Listen();
    // Every thread is there once the port is out.
    std::printf("%d\n", port);
    std::fflush(stdout);
    ServerLog("serving %s on %s:%d", file.c_str(), options.bind_address.c_str(), port);
    server.Run();
    ReportDroppedLogLines(true);
    ServerLog("stopped");
  } catch (const Exception& e) {
    ServerLog("error: %s", e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {  // e.g. no thread for the signal watch
    ServerLog("error: %s", e.what());
    return 1;
  }
  return 0;
}
