/*
 * Turns argv into a ServerCommandLine, or into one error line that names the offending option or
 * word. getopt_long walks the arguments; options holding a whole number go through one table that
 * gives range and destination, the others through their own switch cases. The first error ends the
 * parse, while help and version wait until the options have been read, and FILE is looked for
 * last. The parse position lives in process-wide globals, so two parses must not run at the same
 * time.
 */
#include "server/server_options.h"

#include <arpa/inet.h>
#include <getopt.h>

#include <charconv>
#include <cstring>
#include <string_view>

#include "server/server_log.h"

namespace tarnwick {

namespace {

// The defaults quoted here are plain text, apart from the member initializers that set them, so a
// changed default has to be edited in both places.
constexpr const char* kUsage =
    "usage: tarnwick-server [OPTION]... [--] FILE\n"
    "Serves FILE, a regular file, as the application server\n"
    "\"QuellbarAppServer.QuellbarServer\".\n"
    "\n"
    "  -b, --bind=ADDR             IPv4 address to listen on (default 127.0.0.1;\n"
    "                              0.0.0.0 opens it to every network)\n"
    "  -p, --port=N                TCP port (default 211; 0 picks a free one)\n"
    "  -l, --level=L               zlib compression level, 0 to 9 (default 6)\n"
    "      --threads=N             threads compressing FILE (default: one per core)\n"
    "      --settle-time=MS        a changed FILE is served once it has held still\n"
    "                              this many milliseconds; until then the version\n"
    "                              before it is (default 2000)\n"
    "  -c, --max-connections=N     connections open at once (default 4096; lowered\n"
    "                              to what the descriptor limit allows)\n"
    "      --max-connections-per-address=N  connections open at once from one\n"
    "                              address (default 256)\n"
    "      --backlog=N             connections waiting to be accepted (default 511)\n"
    "  -t, --idle-timeout=SECONDS  how long a client silent between requests, or\n"
    "                              inside one, keeps its connection (default 30)\n"
    "      --send-timeout=SECONDS  a reply fails when the client acknowledges none\n"
    "                              of it for this long (default 60)\n"
    "      --request-timeout=SECONDS  time for a request before the minimum rate\n"
    "                              counts (default 20)\n"
    "      --request-min-rate=BYTES   then one more second per BYTES received\n"
    "                              (default 500)\n"
    "      --max-request-size=BYTES   largest request body (default 1048576)\n"
    "      --max-objects=N         objects one connection may hold (default 4096)\n"
    "      --log-rate=LINES        log lines per second, all connections together;\n"
    "                              0 for no bound (default 100)\n"
    "      --connection-log-lines=N   lines one connection may add to the log\n"
    "                              besides connecting and disconnecting (default 100)\n"
    "  -q, --quiet                 no log line per connection or call\n"
    "      --payload=FILE.z        serve this zlib stream of FILE as is instead of\n"
    "                              compressing FILE (for measuring other encoders)\n"
    "  -h, --help                  show this help and exit\n"
    "  -V, --version               show the version and exit\n"
    "\n"
    "Prints the bound port on one line once it listens; logs to stderr; stops on\n"
    "SIGINT or SIGTERM; SIGHUP, SIGUSR1 and SIGUSR2 are logged and ignored (FILE\n"
    "is read again whenever it changes; there is nothing to reload). Exit status:\n"
    "0 after a signal, 1 when FILE is unfit or serving fails, 2 for a bad command\n"
    "line.\n";

// The leading colon makes getopt_long return ':' for a missing value instead of '?', which lets
// the parser tell the two errors apart. A colon after a letter means that the option takes a
// value.
constexpr const char* kShortOptions = ":b:p:l:c:t:qhV";

// Long-only options take values past any character.
enum LongOnly {
  // OptionName relies on this start: codes below 256 are printed as a letter too.
  kPayloadOption = 256,
  kThreadsOption,
  kBacklogOption,
  kPerAddressOption,
  kSendTimeoutOption,
  kRequestTimeoutOption,
  kRequestMinRateOption,
  kMaxRequestSizeOption,
  kMaxObjectsOption,
  kLogRateOption,
  kConnectionLogLinesOption,
  kSettleTimeOption,
};

// A null flag pointer makes getopt_long return the last field. Each short option needs an entry
// here as well, since error texts look its long name up by letter. The null entry ends the table
// for getopt_long and LongOption alike.
const option kLongOptions[] = {
    {"bind", required_argument, nullptr, 'b'},
    {"port", required_argument, nullptr, 'p'},
    {"level", required_argument, nullptr, 'l'},
    {"threads", required_argument, nullptr, kThreadsOption},
    {"settle-time", required_argument, nullptr, kSettleTimeOption},
    {"max-connections", required_argument, nullptr, 'c'},
    {"backlog", required_argument, nullptr, kBacklogOption},
    {"idle-timeout", required_argument, nullptr, 't'},
    {"max-connections-per-address", required_argument, nullptr, kPerAddressOption},
    {"send-timeout", required_argument, nullptr, kSendTimeoutOption},
    {"request-timeout", required_argument, nullptr, kRequestTimeoutOption},
    {"request-min-rate", required_argument, nullptr, kRequestMinRateOption},
    {"max-request-size", required_argument, nullptr, kMaxRequestSizeOption},
    {"max-objects", required_argument, nullptr, kMaxObjectsOption},
    {"log-rate", required_argument, nullptr, kLogRateOption},
    {"connection-log-lines", required_argument, nullptr, kConnectionLogLinesOption},
    {"quiet", no_argument, nullptr, 'q'},
    {"payload", required_argument, nullptr, kPayloadOption},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The options that set one whole number: its range, and where it goes.
struct NumberOption {
  // Equals the option's last field in kLongOptions, as the parser matches it against what
  // getopt_long returned.
  int code;
  int low;
  int high;
  // Called only with a value already checked against low and high.
  void (*set)(ServerCommandLine& command, int value);
};

// In seconds. The setters multiply by 1000, and 86400 * 1000 = 86400000 still fits an int.
constexpr int kDay = 86400;

// Each code here belongs to an option that requires a value, so optarg is set when its entry is
// used. A new number option needs an entry both here and in kLongOptions, plus its letter in
// kShortOptions if it has a short form.
const NumberOption kNumberOptions[] = {
    {'p', 0, 65535, [](ServerCommandLine& c, int v) { c.socket.port = v; }},
    {'l', 0, 9, [](ServerCommandLine& c, int v) { c.level = v; }},
    {kThreadsOption, 1, 256, [](ServerCommandLine& c, int v) { c.threads = v; }},
    {kSettleTimeOption, 0, 3600000, [](ServerCommandLine& c, int v) { c.settle_ms = v; }},
    {'c', 1, 1000000, [](ServerCommandLine& c, int v) { c.socket.max_connections = v; }},
    {kPerAddressOption, 1, 1000000, [](ServerCommandLine& c, int v) { c.socket.max_connections_per_address = v; }},
    {kBacklogOption, 1, 65535, [](ServerCommandLine& c, int v) { c.socket.backlog = v; }},
    {'t', 1, kDay, [](ServerCommandLine& c, int v) { c.socket.idle_timeout_ms = v * 1000; }},
    {kSendTimeoutOption, 1, kDay, [](ServerCommandLine& c, int v) { c.socket.channel.send_timeout_ms = v * 1000; }},
    {kRequestTimeoutOption, 1, kDay, [](ServerCommandLine& c, int v) { c.socket.channel.request_grace_ms = v * 1000; }},
    {kRequestMinRateOption, 1, 1 << 30, [](ServerCommandLine& c, int v) { c.socket.channel.request_min_rate = v; }},
    {kMaxRequestSizeOption, 64, 0x7FFFFFF7,
     [](ServerCommandLine& c, int v) { c.socket.channel.max_request_bytes = v; }},
    {kMaxObjectsOption, 1, 1000000, [](ServerCommandLine& c, int v) { c.socket.max_objects = v; }},
    {kLogRateOption, 0, 1000000, [](ServerCommandLine& c, int v) { c.log_rate = v; }},
    {kConnectionLogLinesOption, 0, 1000000, [](ServerCommandLine& c, int v) { c.socket.log_lines_per_connection = v; }},
};

// Gives null for a code without an entry, such as an unknown letter; callers that dereference the
// result pass codes known to be in the table.
const option* LongOption(int short_option) {
  for (const option* o = kLongOptions; o->name; ++o)
    if (o->val == short_option) return o;
  return nullptr;
}

// "-p/--port": both forms, as the user may have typed either.
std::string OptionName(const option& o) {
  std::string long_form = std::string("--") + o.name;
  // 'p' gives "-p/--port"; kBacklogOption, which is 258, gives just "--backlog".
  return o.val < 256 ? std::string("-") + static_cast<char>(o.val) + "/" + long_form : long_form;
}

// Decimal digits only: no sign, no space, no suffix.
bool ParseRange(const char* text, int low, int high, int* value) {
  const char* end = text + std::strlen(text);
  // from_chars would take a leading minus, so the first character is tested here; this also turns
  // away an empty text.
  if (text == end || *text < '0' || *text > '9') return false;
  auto [stop, error] = std::from_chars(text, end, *value);
  // "80x" stops before the end and a number too large for int sets error, so both fail. For a port
  // of 70000 the conversion succeeds and *value is written before the range check fails, so
  // callers must not use *value after false.
  return error == std::errc() && stop == end && *value >= low && *value <= high;
}

}  // namespace

const char* ServerUsage() { return kUsage; }

const char* ServerVersion() { return TARNWICK_VERSION; }

// An option given twice keeps its last value. getopt_long moves words that are not options behind
// the options, so FILE may also come first, unless POSIXLY_CORRECT is set.
ServerCommandLine ParseServerCommandLine(int argc, char* const* argv) {
  ServerCommandLine command;
  // Records the error in the captured command and returns a copy, so a caller may return that copy
  // or ignore it and return command itself.
  auto fail = [&command](std::string error) {
    command.action = ServerCommandLine::Action::kError;
    command.error = std::move(error) + " (see --help)";
    return command;
  };
  // Reads the global optarg, so it has to run before the next getopt_long call.
  auto bad_value = [&fail](int option_char, const std::string& expected) {
    return fail("bad value '" + LogSafeText(optarg) + "' for " + OptionName(*LongOption(option_char)) + ": " +
                expected + " expected");
  };
  // For --level=12 the error reads "bad value '12' for -l/--level: 0 to 9 expected (see --help)".
  auto integer = [&bad_value](int option_char, int low, int high, int* value) {
    if (ParseRange(optarg, low, high, value)) return true;
    bad_value(option_char, std::to_string(low) + " to " + std::to_string(high));
    return false;
  };

  // getopt_long keeps its state in globals: 0 starts it over, and its own
  // messages are replaced by ours, which name both forms of the option.
  optind = 0;
  opterr = 0;
  // Only noted during the loop, so a bad option after --help is still reported as an error.
  bool help = false;
  bool version = false;
  for (int c; (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1;) {
    switch (c) {
      case 'b': {
        in_addr address;
        // Takes dotted decimal only, so "localhost" fails. The parsed address is discarded; the
        // text is kept, and SocketServer::Listen parses it again.
        if (inet_pton(AF_INET, optarg, &address) != 1) return bad_value(c, "an IPv4 address");
        command.socket.bind_address = optarg;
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
        // optopt holds the code of the option whose value is missing, which is in the table, so
        // the lookup cannot give null.
        return fail("option " + OptionName(*LongOption(optopt)) + " needs a value");
      // Number options and getopt_long's '?' both arrive here; '?' matches no number entry and
      // goes on to the error texts.
      default: {
        const NumberOption* number = nullptr;
        for (const NumberOption& n : kNumberOptions)
          if (n.code == c) number = &n;
        if (number) {
          int value = 0;
          if (!integer(c, number->low, number->high, &value)) return command;
          number->set(command, value);
          break;
        }
        // optopt is 0 for an unknown long option; it names a known option
        // only when a long one that takes no value was given one.
        if (optopt == 0) {
          // optind is already past the offending word. "--colour=red" is cut to "--colour";
          // without '=' find gives npos and the whole word stays.
          std::string_view given = argv[optind - 1];
          return fail("unknown option '" + LogSafeText(given.substr(0, given.find('='))) + "'");
        }
        // "--quiet=1" leaves 'q' in optopt and is found; a stray "-x" is not, because the letters
        // in kLongOptions are all valid short options.
        const option* known = LongOption(optopt);
        if (known) return fail("option " + OptionName(*known) + " takes no value");
        return fail("unknown option '-" + LogSafeText(std::string(1, static_cast<char>(optopt))) + "'");
      }
    }
  }
  // Comes before the FILE checks, so neither option needs a FILE. Help wins when both are given.
  if (help || version) {
    command.action = help ? ServerCommandLine::Action::kHelp : ServerCommandLine::Action::kVersion;
    return command;
  }
  if (optind == argc) return fail("no FILE given");
  // With "a b" left over, optind points at "a" and the message names "b".
  if (argc - optind > 1) return fail("one FILE expected, also got '" + LogSafeText(argv[optind + 1]) + "'");
  command.file = argv[optind];
  command.action = ServerCommandLine::Action::kServe;
  return command;
}

}  // namespace tarnwick
