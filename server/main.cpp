// tarnwick-server: serves one file over the remote call protocol, as the
// application server object "QuellbarAppServer.QuellbarServer".
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "protocol/exceptions.h"
#include "server/payload_cache.h"
#include "server/quellbar_server.h"
#include "server/server_log.h"
#include "server/socket_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tarnwick-server [--bind ADDR] [--port N] [--level 0-9] [--max-connections N]\n"
    "                       [--idle-timeout SECONDS] [--payload FILE.z] FILE\n"
    "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1; 0.0.0.0 opens it to every network)\n"
    "  --port N             TCP port (default 211; 0 picks a free one)\n"
    "  --level L            zlib compression level (default 6)\n"
    "  --max-connections N  connections served at once (default 32)\n"
    "  --idle-timeout S     seconds a silent client keeps its connection (default 30)\n"
    "  --payload FILE.z     serve this zlib stream of FILE as is instead of compressing FILE (benchmarks)\n"
    "Prints the bound port on one line once it listens; logs to stderr; stops on SIGINT/SIGTERM.\n";

[[noreturn]] void Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "tarnwick-server: %s\n", problem);
  std::fputs(kUsage, stderr);
  std::exit(2);
}

int IntArgument(const char* text, int low, int high, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (!*text || *end || value < low || value > high) Usage(what);
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwick;
  SocketServerOptions options;
  int level = 6;
  std::string file;
  std::string precompressed;  // --payload
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") Usage(nullptr);
    if (arg == "--bind" && has_value) {
      options.bind_address = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = IntArgument(argv[++i], 0, 65535, "bad --port");
    } else if (arg == "--level" && has_value) {
      level = IntArgument(argv[++i], 0, 9, "bad --level");
    } else if (arg == "--max-connections" && has_value) {
      options.max_connections = IntArgument(argv[++i], 1, 10000, "bad --max-connections");
    } else if (arg == "--idle-timeout" && has_value) {
      options.idle_timeout_ms = IntArgument(argv[++i], 1, 86400, "bad --idle-timeout") * 1000;
    } else if (arg == "--payload" && has_value) {
      precompressed = argv[++i];
    } else if (arg.starts_with("--") || !file.empty()) {
      Usage(("unexpected argument " + arg).c_str());
    } else {
      file = arg;
    }
  }
  if (file.empty()) Usage("no FILE given");

  // Signals are taken by one waiting thread, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    auto payload = precompressed.empty() ? std::make_shared<PayloadCache>(file, level)
                                         : std::make_shared<PayloadCache>(file, precompressed);
    RegisterQuellbarServer(payload);
    SocketServer server(options, payload);
    int port = server.Listen();
    std::printf("%d\n", port);
    std::fflush(stdout);
    ServerLog("serving %s on %s:%d", file.c_str(), options.bind_address.c_str(), port);
    std::atomic<bool> signalled{false};
    std::thread waiter([&server, &signalled, signals] {
      int received = 0;
      sigwait(&signals, &received);
      signalled = true;
      ServerLog("stopping on signal %d", received);
      server.Stop();
    });
    server.Run();
    // Run returning by itself (a failed poll) still has to release the waiter.
    if (!signalled) pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    ServerLog("stopped");
  } catch (const Exception& e) {
    ServerLog("error: %s", e.Message().c_str());
    return 1;
  } catch (const std::exception& e) {  // e.g. no thread for the signal waiter
    ServerLog("error: %s", e.what());
    return 1;
  }
  return 0;
}
