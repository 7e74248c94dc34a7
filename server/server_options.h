#ifndef TARNWICK_SERVER_SERVER_OPTIONS_H_
#define TARNWICK_SERVER_SERVER_OPTIONS_H_

#include <string>

#include "server/socket_server.h"

namespace tarnwick {

// What tarnwick-server's command line asks for.
struct ServerCommandLine {
  enum class Action { kServe, kHelp, kVersion, kError };
  Action action = Action::kError;
  SocketServerOptions socket;
  int level = 6;
  int threads = 0;       // compressing threads; 0: one per core
  int log_rate = 100;    // lines per second, 0 for no bound
  int settle_ms = 2000;  // how long a new version of the file must hold still
  bool quiet = false;
  std::string file;
  std::string payload_file;  // --payload: a zlib stream of `file` served as is
  std::string error;         // one line, without the program name, when action is kError
};

// Parses the options with getopt_long: short and long forms, "--opt=value"
// and "--opt value", "--" before a file name that starts with a dash.
// Validates every value, so that a bad one is caught before anything starts.
ServerCommandLine ParseServerCommandLine(int argc, char* const* argv);

// The --help text, ending in a newline.
const char* ServerUsage();
// The project version, as --version prints it.
const char* ServerVersion();

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SERVER_OPTIONS_H_
