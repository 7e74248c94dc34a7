#include "server/server_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace tarnwick {

namespace {
thread_local std::string current_peer = "-";
}

void ServerLog(const char* format, ...) {
  char line[1024];
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  size_t n = strftime(line, sizeof line, "%H:%M:%S ", &parts);
  va_list args;
  va_start(args, format);
  vsnprintf(line + n, sizeof line - n, format, args);
  va_end(args);
  std::fprintf(stderr, "%s\n", line);
}

void SetLogPeer(std::string peer) { current_peer = std::move(peer); }
const std::string& LogPeer() { return current_peer; }

}  // namespace tarnwick
