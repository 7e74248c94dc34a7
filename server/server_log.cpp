/*
 * Writes log lines, stamped in UTC, to standard error. ServerLog writes unconditionally, while
 * ConnectionLog must first pass the quiet switch and a rate limit shared by the whole server;
 * ReportDroppedLogLines later tells how many lines that limit held back. LogSafeText escapes
 * doubtful text before it is formatted, and WriteText escapes control characters once more on the
 * way out. The peer and the pending call note belong to the thread, so they must be set and read
 * on the same one.
 */
#include "server/server_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

#include "server/log_rate_limit.h"

namespace tarnwick {

namespace {

thread_local std::string current_peer = "-";
thread_local std::string pending_call;
std::atomic<bool> quiet{false};

// The bound on connection lines for the whole server, and how many it
// dropped since the last notice.
std::mutex rate_mutex;
LogRateLimit rate_limit;
std::chrono::steady_clock::time_point last_drop_notice{};

void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 15];
}

// Length of the well-formed UTF-8 sequence at the start of `text`, 0 if
// there is none (stray, overlong, surrogate or out-of-range bytes).
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  // `text` must not be empty, since the first byte is read before the length is checked.
  const unsigned char lead = byte(0);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Leads below 0xC2 are stray continuation bytes or could only begin overlong forms; those above
  // 0xF4 would pass U+10FFFF. The size test catches a sequence cut off by the end of the text.
  if (lead < 0xC2 || lead > 0xF4 || text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  const unsigned char second = byte(1);
  // Some leads narrow the second byte further: ED A0 80 would be the surrogate U+D800, F4 90 80 80
  // would be U+110000, and E0 80 or F0 80 would begin overlong forms.
  if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
      (lead == 0xF4 && second > 0x8F))
    return 0;
  return length;
}

// The code point of the UTF-8 sequence at the start of `text` when it is
// one that changes how the rest of a line reads (bidirectional marks,
// embeddings, overrides and isolates; line and paragraph separators), else 0.
char32_t ReadingControlAt(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  if (text.size() >= 2 && byte(0) == 0xD8 && byte(1) == 0x9C) return 0x061C;
  if (text.size() < 3 || byte(0) != 0xE2 || (byte(1) != 0x80 && byte(1) != 0x81) || (byte(2) & 0xC0) != 0x80) return 0;
  // The lead 0xE2 supplies the 0x2000. E2 80 AE gives 0x2000 | 0 | 0x2E = U+202E, and E2 81 A6
  // gives 0x2000 | 0x40 | 0x26 = U+2066.
  const char32_t code = 0x2000 | static_cast<char32_t>((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  const bool control =
      code == 0x200E || code == 0x200F || (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
  return control ? code : 0;
}

void AppendCodePoint(std::string& out, char32_t code) {
  char escape[16];
  std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(code));
  out += escape;
}

void WriteText(const char* text) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &parts);
  std::string line = stamp;
  // Whatever escaped its caller's care still cannot start a line, nor turn
  // the line's reading around.
  const std::string_view all(text);
  for (const char* c = text; *c; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    // The sequences looked for start with 0xD8 or 0xE2, so lower bytes skip the lookup.
    if (const char32_t code = byte >= 0xD8 ? ReadingControlAt(all.substr(c - text)) : 0) {
      AppendCodePoint(line, code);
      // Skips all but one byte of the sequence, two long for U+061C and three for the others; the
      // loop's own step takes the last.
      c += code == 0x061C ? 1 : 2;
    } else if (byte < 0x20 || byte == 0x7F)
      AppendHex(line, byte);
    else
      line += *c;
  }
  line += '\n';
  // The line goes out in a single fwrite: stdio locks the stream for each call, so threads do not
  // mix their text within a line.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void WriteLine(const char* format, va_list args) {
  // Longer messages are cut to 1023 bytes, possibly inside a UTF-8 sequence.
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  WriteText(text);
}

void WriteDropNotice(int64_t dropped) {
  if (dropped == 0) return;
  char text[128];
  std::snprintf(text, sizeof text, "%lld log lines dropped: more than the log rate", static_cast<long long>(dropped));
  WriteText(text);
}

}  // namespace

void ServerLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

void ConnectionLog(const char* format, ...) {
  // Tested before the rate limit, so that lines silenced here neither use up the allowance nor
  // count as dropped.
  if (quiet.load(std::memory_order_relaxed)) return;
  {
    // The lock covers only the limiter; formatting and writing happen after it is released.
    std::lock_guard lock(rate_mutex);
    if (!rate_limit.Take(LogRateLimit::Clock::now())) return;
  }
  va_list args;
  va_start(args, format);
  WriteLine(format, args);
  va_end(args);
}

void SetLogQuiet(bool value) { quiet = value; }

void SetLogRate(int lines_per_second) {
  std::lock_guard lock(rate_mutex);
  rate_limit.SetRate(lines_per_second);
}

void ReportDroppedLogLines(bool now) {
  std::lock_guard lock(rate_mutex);
  const auto time = std::chrono::steady_clock::now();
  // Without `now`, a call within a second of the last report does nothing, and the count stays for
  // a later one.
  if (!now && time - last_drop_notice < std::chrono::seconds(1)) return;
  last_drop_notice = time;
  WriteDropNotice(rate_limit.TakeDropped());
}

std::string LogSafeText(std::string_view text, size_t max_chars) {
  std::string out;
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < max_chars) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Counts characters of the input, not of the output: a well-formed sequence or a single
    // malformed byte is one, however long its escape. The result can therefore be longer than
    // `max_chars`, but a cut does not split a sequence.
    ++chars;
    if (byte >= 0x80) {
      size_t length = Utf8SequenceLength(text.substr(i));
      // C1 controls (U+0080 to U+009F) act on terminals like ESC sequences.
      bool c1 = length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
      if (const char32_t code = length == 0 ? 0 : ReadingControlAt(text.substr(i))) {
        AppendCodePoint(out, code);
        i += length;
      } else if (length == 0 || c1) {
        // A C1 control is well formed, so both of its bytes are escaped: C2 85 becomes \xc2\x85. A
        // malformed byte is escaped alone, and the scan resumes right after it.
        for (size_t k = 0; k < (c1 ? 2 : 1); ++k) AppendHex(out, static_cast<unsigned char>(text[i + k]));
        i += c1 ? 2 : 1;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (byte) {
      case '\\':
        // Doubled so that a backslash followed by n in the text stays distinct from an escaped
        // newline.
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          AppendHex(out, byte);
        else
          out += static_cast<char>(byte);
    }
  }
  if (i < text.size()) out += "... [cut, " + std::to_string(text.size()) + " bytes in all]";
  return out;
}

void SetLogPeer(std::string peer) { current_peer = std::move(peer); }
const std::string& LogPeer() { return current_peer; }

void NoteCall(std::string note) { pending_call = std::move(note); }

// Taking the note also empties it, so one call's note cannot be reported again for the next.
std::string TakeCallNote() { return std::exchange(pending_call, std::string()); }

void LogCallSent(const std::string& peer, const std::string& note, int64_t bytes,
                 std::chrono::steady_clock::duration took, bool failed) {
  // An empty note means there is no call to report.
  if (note.empty()) return;
  const double seconds = std::chrono::duration<double>(took).count();
  // Reads "sent 100 bytes in 0.250 s" or "sending 100 bytes failed after 0.250 s".
  ConnectionLog("%s %s; %s %lld bytes %s %.3f s", peer.c_str(), note.c_str(), failed ? "sending" : "sent",
                static_cast<long long>(bytes), failed ? "failed after" : "in", seconds);
}

}  // namespace tarnwick
