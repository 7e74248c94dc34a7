// tarnwick-server's command line: every option in its short and long forms,
// values attached or apart, "--" before a dashed file name, and one clear
// error for each kind of mistake.
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

using Action = ServerCommandLine::Action;

// Joins the arguments for the failure trace, so {"-p", "1"} reads "-p 1 " and shows which row of a
// table went wrong.
std::string Shown(const std::vector<std::string>& args) {
  std::string shown;
  for (const auto& arg : args) shown += arg + " ";
  return shown;
}

// Builds an argc and argv as main would get them. The vector is taken by value because argv needs
// writable strings, and the pointers in it stay good only while args is neither changed nor
// destroyed.
ServerCommandLine Parse(std::vector<std::string> args) {
  // The program name must go in before the pointers are taken, since an insertion moves the
  // strings. Option parsing begins at index 1, so without a name the first real argument would be
  // skipped.
  args.insert(args.begin(), "tarnwick-server");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& arg : args) argv.push_back(arg.data());
  // The closing null is not counted in argc: {"data.db"} gives an argc of 2 and three entries in
  // argv.
  argv.push_back(nullptr);
  return ParseServerCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(ServerOptionsTest, DefaultsWithOnlyAFile) {
  ServerCommandLine command = Parse({"data.db"});
  // ASSERT ends the test here if the line was refused, and prints the parser's own message as the
  // reason.
  ASSERT_EQ(command.action, Action::kServe) << command.error;
  EXPECT_EQ(command.file, "data.db");
  EXPECT_EQ(command.socket.bind_address, "127.0.0.1");
  EXPECT_EQ(command.socket.port, 211);
  EXPECT_EQ(command.level, 6);
  EXPECT_EQ(command.socket.max_connections, 4096);
  EXPECT_EQ(command.socket.idle_timeout_ms, 30000);
  EXPECT_FALSE(command.quiet);
}

TEST(ServerOptionsTest, EveryFormOfEveryOptionSetsItsValue) {
  // The defaults repeat those of the parser, so a row names only what its arguments change. As the
  // loop compares all the fields, a row also proves that its option left the others alone.
  struct Case {
    std::vector<std::string> args;
    std::string bind = "127.0.0.1";
    int port = 211;
    int level = 6;
    int max_connections = 4096;
    // The option is given in seconds but kept in milliseconds: "-t 1" must give 1000, and the
    // largest value, 86400, gives 86400000, which still fits an int.
    int idle_timeout_ms = 30000;
    bool quiet = false;
    std::string file = "f";
    std::string payload_file = "";
  };
  // --max-connections is itself the start of --max-connections-per-address, so its row also shows
  // that an exact name wins over a longer one. Likewise "--po" is enough for --port, whereas "--p"
  // would fit --payload as well.
  const Case cases[] = {
      {.args = {"-b", "0.0.0.0", "f"}, .bind = "0.0.0.0"},
      {.args = {"-b10.1.2.3", "f"}, .bind = "10.1.2.3"},
      {.args = {"--bind", "10.1.2.3", "f"}, .bind = "10.1.2.3"},
      {.args = {"--bind=10.1.2.3", "f"}, .bind = "10.1.2.3"},
      {.args = {"-p", "0", "f"}, .port = 0},
      {.args = {"-p2110", "f"}, .port = 2110},
      {.args = {"--port", "65535", "f"}, .port = 65535},
      {.args = {"--port=211", "f"}, .port = 211},
      {.args = {"--po=99", "f"}, .port = 99},  // a unique prefix of a long name
      {.args = {"-l", "0", "f"}, .level = 0},
      {.args = {"--level=9", "f"}, .level = 9},
      {.args = {"-c", "1", "f"}, .max_connections = 1},
      {.args = {"--max-connections=10000", "f"}, .max_connections = 10000},
      {.args = {"-t", "1", "f"}, .idle_timeout_ms = 1000},
      {.args = {"--idle-timeout", "86400", "f"}, .idle_timeout_ms = 86400000},
      {.args = {"-q", "f"}, .quiet = true},
      {.args = {"--quiet", "f"}, .quiet = true},
      {.args = {"-qp7", "f"}, .port = 7, .quiet = true},  // clustered short options
      {.args = {"f", "--port", "8"}, .port = 8},          // options after the file
      {.args = {"--", "-dash.db"}, .file = "-dash.db"},
      {.args = {"-p", "1", "--", "--port"}, .port = 1, .file = "--port"},
      {.args = {"-"}, .file = "-"},
      {.args = {"-p", "1", "-p", "2", "f"}, .port = 2},  // the last one counts
      {.args = {"--payload=f.z", "f"}, .payload_file = "f.z"},
      {.args = {"--payload", "-f.z", "f"}, .payload_file = "-f.z"},  // a value may start with a dash
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Shown(c.args));
    ServerCommandLine command = Parse(c.args);
    // A refused row ends the whole test, as the fields of a failed parse say nothing useful; the
    // rows after it are then not run.
    ASSERT_EQ(command.action, Action::kServe) << command.error;
    EXPECT_EQ(command.socket.bind_address, c.bind);
    EXPECT_EQ(command.socket.port, c.port);
    EXPECT_EQ(command.level, c.level);
    EXPECT_EQ(command.socket.max_connections, c.max_connections);
    EXPECT_EQ(command.socket.idle_timeout_ms, c.idle_timeout_ms);
    EXPECT_EQ(command.quiet, c.quiet);
    EXPECT_EQ(command.file, c.file);
    EXPECT_EQ(command.payload_file, c.payload_file);
  }
}

TEST(ServerOptionsTest, EveryLimitIsAnOptionWithItsDefaultAndRange) {
  // One row drives all the checks for an option: its default, both ends of its range in two
  // spellings, and the first value beyond each end.
  struct Case {
    const char* option;
    // The default need not lie in the range. --threads starts at 0 but accepts 1 to 256, so 0 can
    // only come from leaving the option out, and typing it is an error.
    int default_value;  // as the option reads
    int low, high;
    int (*get)(const ServerCommandLine&);  // in the option's unit
  };
  // Fields kept in milliseconds are divided by 1000, so that the value read back can be compared
  // with the one typed. The lambdas capture nothing, which lets them convert to the plain function
  // pointer in Case.
  const Case cases[] = {
      {"--threads", 0, 1, 256, [](const ServerCommandLine& c) { return c.threads; }},
      {"--settle-time", 2000, 0, 3600000, [](const ServerCommandLine& c) { return c.settle_ms; }},
      {"--backlog", 511, 1, 65535, [](const ServerCommandLine& c) { return c.socket.backlog; }},
      {"--max-connections-per-address", 256, 1, 1000000,
       [](const ServerCommandLine& c) { return c.socket.max_connections_per_address; }},
      {"--send-timeout", 60, 1, 86400,
       [](const ServerCommandLine& c) { return c.socket.channel.send_timeout_ms / 1000; }},
      {"--request-timeout", 20, 1, 86400,
       [](const ServerCommandLine& c) { return c.socket.channel.request_grace_ms / 1000; }},
      {"--request-min-rate", 500, 1, 1 << 30,
       [](const ServerCommandLine& c) { return static_cast<int>(c.socket.channel.request_min_rate); }},
      {"--max-request-size", 1 << 20, 64, 0x7FFFFFF7,
       [](const ServerCommandLine& c) { return static_cast<int>(c.socket.channel.max_request_bytes); }},
      {"--max-objects", 4096, 1, 1000000,
       [](const ServerCommandLine& c) { return static_cast<int>(c.socket.max_objects); }},
      {"--log-rate", 100, 0, 1000000, [](const ServerCommandLine& c) { return c.log_rate; }},
      {"--connection-log-lines", 100, 0, 1000000,
       [](const ServerCommandLine& c) { return c.socket.log_lines_per_connection; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(c.get(Parse({"f"})), c.default_value);
    // Both ends belong to the range, and each is tried attached with "=" and as a separate
    // argument.
    for (int value : {c.low, c.high}) {
      ServerCommandLine command = Parse({std::string(c.option) + "=" + std::to_string(value), "f"});
      ASSERT_EQ(command.action, Action::kServe) << command.error;
      EXPECT_EQ(c.get(command), value);
      EXPECT_EQ(c.get(Parse({c.option, std::to_string(value), "f"})), value);
    }
    // For --threads=257 the full message is "bad value '257' for --threads: 1 to 256 expected (see
    // --help)". A changed limit therefore has to be changed in this table too, or both the value
    // and the message checks fail.
    const std::string range = std::to_string(c.low) + " to " + std::to_string(c.high) + " expected";
    // The sums are done in long long so that a limit close to the largest int cannot overflow when
    // one is added.
    for (long long bad : {static_cast<long long>(c.low) - 1, static_cast<long long>(c.high) + 1}) {
      ServerCommandLine command = Parse({std::string(c.option) + "=" + std::to_string(bad), "f"});
      EXPECT_EQ(command.action, Action::kError);
      EXPECT_EQ(command.error,
                "bad value '" + std::to_string(bad) + "' for " + c.option + ": " + range + " (see --help)");
    }
  }
}

TEST(ServerOptionsTest, HelpAndVersionNeedNoFile) {
  // None of these rows has a file, which would be an error for serving. The row with "-p 0" first
  // shows that -V still counts after another option.
  const std::pair<std::vector<std::string>, Action> cases[] = {
      {{"-h"}, Action::kHelp},           {{"--help"}, Action::kHelp},           {{"-V"}, Action::kVersion},
      {{"--version"}, Action::kVersion}, {{"-p", "0", "-V"}, Action::kVersion},
  };
  for (const auto& [args, action] : cases) {
    SCOPED_TRACE(Shown(args));
    EXPECT_EQ(Parse(args).action, action);
  }
}

TEST(ServerOptionsTest, MistakesGiveOneLineNamingTheProblem) {
  // The texts leave out the closing " (see --help)", which the loop adds. An option that lacks its
  // value must stand last, because otherwise the next argument would be taken as the value: "-p f"
  // complains about 'f', not about a missing value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no FILE given"},
      {{"-p", "1"}, "no FILE given"},
      {{"a", "b"}, "one FILE expected, also got 'b'"},
      {{"--bogus", "f"}, "unknown option '--bogus'"},
      {{"--bogus=1", "f"}, "unknown option '--bogus'"},
      {{"-z", "f"}, "unknown option '-z'"},
      {{"-qz", "f"}, "unknown option '-z'"},
      {{"f", "-p"}, "option -p/--port needs a value"},
      {{"f", "--level"}, "option -l/--level needs a value"},
      {{"--quiet=yes", "f"}, "option -q/--quiet takes no value"},
      {{"f", "--payload"}, "option --payload needs a value"},
      {{"--version=2"}, "option -V/--version takes no value"},
      {{"-p", "65536", "f"}, "bad value '65536' for -p/--port: 0 to 65535 expected"},
      {{"--port=-1", "f"}, "bad value '-1' for -p/--port: 0 to 65535 expected"},
      {{"--port=+80", "f"}, "bad value '+80' for -p/--port: 0 to 65535 expected"},
      {{"--port= 80", "f"}, "bad value ' 80' for -p/--port: 0 to 65535 expected"},
      {{"--port=80x", "f"}, "bad value '80x' for -p/--port: 0 to 65535 expected"},
      {{"--port=0x50", "f"}, "bad value '0x50' for -p/--port: 0 to 65535 expected"},
      {{"--port=", "f"}, "bad value '' for -p/--port: 0 to 65535 expected"},
      {{"--port=99999999999999999999", "f"}, "bad value '99999999999999999999' for -p/--port: 0 to 65535 expected"},
      {{"-l10", "f"}, "bad value '10' for -l/--level: 0 to 9 expected"},
      {{"-c", "0", "f"}, "bad value '0' for -c/--max-connections: 1 to 1000000 expected"},
      {{"-t", "0", "f"}, "bad value '0' for -t/--idle-timeout: 1 to 86400 expected"},
      {{"-t", "86401", "f"}, "bad value '86401' for -t/--idle-timeout: 1 to 86400 expected"},
      {{"-b", "localhost", "f"}, "bad value 'localhost' for -b/--bind: an IPv4 address expected"},
      {{"-b", "1.2.3", "f"}, "bad value '1.2.3' for -b/--bind: an IPv4 address expected"},
      {{"--bind=::1", "f"}, "bad value '::1' for -b/--bind: an IPv4 address expected"},
      // What the user typed is quoted escaped, so the error stays one line.
      {{"--bind=1\n2", "f"}, "bad value '1\\n2' for -b/--bind: an IPv4 address expected"},
      {{"--x\ny", "f"}, "unknown option '--x\\ny'"},
      {{"-\x1b", "f"}, "unknown option '-\\x1b'"},
  };
  // The number rows demand plain decimal digits: a plus sign, a leading space, a trailing letter,
  // a hex prefix and an empty value are all refused. The twenty-digit number is larger than 64
  // bits can hold and must give the ordinary range message, not wrap round to some port.
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(Shown(args));
    ServerCommandLine command = Parse(args);
    EXPECT_EQ(command.action, Action::kError);
    // The message is compared in full, so a change of wording in the parser needs the same change
    // here.
    EXPECT_EQ(command.error, error + " (see --help)");
  }
}

TEST(ServerOptionsTest, ParsingTwiceStartsOver) {
  // getopt_long keeps its place in globals; a second parse must not go on
  // from where the first stopped.
  ASSERT_EQ(Parse({"-p", "5", "a"}).action, Action::kServe);
  // The second line has the same shape but other values, so leftovers would show. The first parse
  // ends at index 3, past "-p" and "5"; going on from there would still find "b" as the file but
  // miss "-p 6" and leave the port at 211.
  ServerCommandLine second = Parse({"-p", "6", "b"});
  ASSERT_EQ(second.action, Action::kServe) << second.error;
  EXPECT_EQ(second.socket.port, 6);
  EXPECT_EQ(second.file, "b");
}

}  // namespace
}  // namespace tarnwick
