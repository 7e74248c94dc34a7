#ifndef TARNWICK_SERVER_SERVER_LOG_H_
#define TARNWICK_SERVER_SERVER_LOG_H_

#include <string>

namespace tarnwick {

// One line on stderr, prefixed with the time.
void ServerLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The peer the calling thread serves, for lines written deep in a call.
void SetLogPeer(std::string peer);
const std::string& LogPeer();

}  // namespace tarnwick

#endif  // TARNWICK_SERVER_SERVER_LOG_H_
