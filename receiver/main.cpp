#include <clocale>

#include "receiver/receive_command.h"

int main(int argc, char** argv) {
  // Local text (host, server name, system messages) is in the user's locale.
  std::setlocale(LC_ALL, "");
  return tarnwick::ReceiveCommand(argc, argv);
}
