#ifndef TARNWICK_SERVER_SERVER_LOG_H_
#define TARNWICK_SERVER_SERVER_LOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick {

// One line on stderr, prefixed with the date and time (UTC, ISO 8601).
// Control characters that reach it are escaped, so that every event stays
// on one line and reads as written. For the server's own events, each of which is rare.
void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line about one connection or call. --quiet silences these, and all
// connections together get at most the log rate; past it lines are dropped
// and counted, and ReportDroppedLogLines tells the count.
void ConnectionLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SetLogQuiet(bool quiet);
// Lines per second for ConnectionLog; 0 (the start) sets no bound.
void SetLogRate(int lines_per_second);
// Writes one line with the count of lines dropped since the last such line,
// if any; at most once a second unless `now`.
void ReportDroppedLogLines(bool now = false);

// Text from outside (a client's error text, a command-line value) made safe
// for a log line: backslash and control characters escaped (\\, \n, \r, \t,
// \xNN), bytes that are not UTF-8 and C1 controls as \xNN, the characters
// that change how a line reads (bidirectional marks, embeddings, overrides
// and isolates; line and paragraph separators) as \uNNNN, and anything past
// `max_chars` characters cut, marked with the full size.
inline constexpr size_t kLogTextMaxChars = 200;
std::string LogSafeText(std::string_view text, size_t max_chars = kLogTextMaxChars);

// The peer the calling thread serves, for lines written deep in a call.
void SetLogPeer(std::string peer);
const std::string& LogPeer();

// A call's line is written once its reply has left, with the bytes sent and
// the time sending took. The call notes what it did on the thread it runs
// on; whoever sends the reply takes the note there and, once the reply left
// or failed to, writes the line with the reply's `bytes` and how long
// sending `took` (nothing for an empty note).
void NoteCall(std::string note);
std::string TakeCallNote();
void LogCallSent(const std::string& peer, const std::string& note, int64_t bytes,
                 std::chrono::steady_clock::duration took, bool failed);

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SERVER_LOG_H_
