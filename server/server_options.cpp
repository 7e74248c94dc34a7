#include "server/server_options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "server/server_log.h"

namespace tarnwick {

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-server [OPTION]... [--] FILE\n"
    "Serves FILE as the application server \"QuellbarAppServer.QuellbarServer\".\n"
    "\n"
    "  -b, --bind=ADDR             IPv4 address to listen on (default 127.0.0.1;\n"
    "                              0.0.0.0 opens it to every network)\n"
    "  -p, --port=N                TCP port (default 211; 0 picks a free one)\n"
    "  -l, --level=L               zlib compression level, 0 to 9 (default 6)\n"
    "  -c, --max-connections=N     connections served at once (default 32)\n"
    "  -t, --idle-timeout=SECONDS  how long a silent client keeps its connection\n"
    "                              (default 30)\n"
    "  -q, --quiet                 no log line per connection or call\n"
    "      --payload=FILE.z        serve this zlib stream of FILE as is instead of\n"
    "                              compressing FILE (for measuring other encoders)\n"
    "  -h, --help                  show this help and exit\n"
    "  -V, --version               show the version and exit\n"
    "\n"
    "Prints the bound port on one line once it listens; logs to stderr; stops on\n"
    "SIGINT or SIGTERM. Exit status: 0 after a signal, 1 when serving fails,\n"
    "2 for a bad command line.\n";

constexpr const char* kShortOptions = ":b:p:l:c:t:qhV";

// Long-only options take values past any character.
constexpr int kPayloadOption = 256;

const option kLongOptions[] = {
    {"bind", required_argument, nullptr, 'b'},
    {"port", required_argument, nullptr, 'p'},
    {"level", required_argument, nullptr, 'l'},
    {"max-connections", required_argument, nullptr, 'c'},
    {"idle-timeout", required_argument, nullptr, 't'},
    {"quiet", no_argument, nullptr, 'q'},
    {"payload", required_argument, nullptr, kPayloadOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

const option* LongOption(int short_option) {
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == short_option) return o;
  return nullptr;
}

// "-p/--port": both forms, as the user may have typed either.
std::string OptionName(const option& o) {
  std::string long_form = std::string("--") + o.name;
  return o.val < kPayloadOption ? std::string("-") + static_cast<char>(o.val) + "/" + long_form : long_form;
}

// Decimal digits only: no sign, no space, no suffix.
bool ParseRange(const char* text, int low, int high, int* value) {
  const char* end = text + std::strlen(text);
  if (text == end || *text < '0' || *text > '9') return false;
  auto [stop, error] = std::from_chars(text, end, *value);
  return error == std::errc() && stop == end && *value >= low && *value <= high;
}

}  // namespace

const char* ServerUsage() { return kUsage; }

const char* ServerVersion() { return TARNWICK_VERSION; }

ServerCommandLine ParseServerCommandLine(int argc, char* const* argv) {
  ServerCommandLine command;
  auto fail = [&command](std::string error) {
    command.action = ServerCommandLine::Action::kError;
    command.error = std::move(error) + " (see --help)";
    return command;
  };
  auto bad_value = [&fail](int option_char, const std::string& expected) {
    return fail("bad value '" + LogSafeText(optarg) + "' for " + OptionName(*LongOption(option_char)) + ": " +
                expected + " expected");
  };
  auto integer = [&bad_value](int option_char, int low, int high, int* value) {
    if (ParseRange(optarg, low, high, value)) return true;
    bad_value(option_char, std::to_string(low) + " to " + std::to_string(high));
    return false;
  };

  // getopt_long keeps its state in globals: 0 starts it over, and its own
  // messages are replaced by ours, which name both forms of the option.
  optind = 0;
  opterr = 0;
  bool help = false;
  bool version = false;
  for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'b': {
        in_addr address;
        if (inet_pton(AF_INET, optarg, &address) != 1) return bad_value(c, "an IPv4 address");
        command.socket.bind_address = optarg;
        break;
      }
      case 'p':
        if (!integer(c, 0, 65535, &command.socket.port)) return command;
        break;
      case 'l':
        if (!integer(c, 0, 9, &command.level)) return command;
        break;
      case 'c':
        if (!integer(c, 1, 10000, &command.socket.max_connections)) return command;
        break;
      case 't': {
        int seconds = 0;
        if (!integer(c, 1, 86400, &seconds)) return command;
        command.socket.idle_timeout_ms = seconds * 1000;
        break;
      }
      case 'q':
        command.quiet = true;
        break;
      case kPayloadOption:
        command.payload_file = optarg;
        break;
      case 'h':
        help = true;
        break;
      case 'V':
        version = true;
        break;
      case ':':
        return fail("option " + OptionName(*LongOption(optopt)) + " needs a value");
      default: {
        // optopt is 0 for an unknown long option; it names a known option
        // only when a long one that takes no value was given one.
        if (optopt == 0) {
          std::string_view given = argv[optind - 1];
          return fail("unknown option '" + LogSafeText(given.substr(0, given.find('='))) + "'");
        }
        const option* known = LongOption(optopt);
        if (known) return fail("option " + OptionName(*known) + " takes no value");
        return fail("unknown option '-" + LogSafeText(std::string(1, static_cast<char>(optopt))) + "'");
      }
    }
  }
  if (help || version) {
    command.action = help ? ServerCommandLine::Action::kHelp : ServerCommandLine::Action::kVersion;
    return command;
  }
  if (optind == argc) return fail("no FILE given");
  if (argc - optind > 1) return fail("one FILE expected, also got '" + LogSafeText(argv[optind + 1]) + "'");
  command.file = argv[optind];
  command.action = ServerCommandLine::Action::kServe;
  return command;
}

}  // namespace tarnwick
