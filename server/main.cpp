// tarnwick-server: serves one file over the remote call protocol, as the
// application server object "QuellbarAppServer.QuellbarServer".
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "protocol/exceptions.h"
#include "server/payload_cache.h"
#include "server/quellbar_server.h"
#include "server/server_log.h"
#include "server/server_options.h"
#include "server/socket_server.h"
#include "transport/class_registry.h"

int main(int argc, char** argv) {
  using namespace tarnwick;
  const ServerCommandLine command = ParseServerCommandLine(argc, argv);
  switch (command.action) {
    case ServerCommandLine::Action::kError:
      std::fprintf(stderr, "tarnwick-server: %s\n", command.error.c_str());
      return 2;
    case ServerCommandLine::Action::kHelp:
      std::fputs(ServerUsage(), stdout);
      return 0;
    case ServerCommandLine::Action::kVersion:
      std::printf("tarnwick-server %s\n", ServerVersion());
      return 0;
    case ServerCommandLine::Action::kServe:
      break;
  }
  const SocketServerOptions& options = command.socket;
  const std::string& file = command.file;
  SetLogQuiet(command.quiet);

  // Signals are taken by one waiting thread, never by a handler.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    auto payload = command.payload_file.empty() ? std::make_shared<PayloadCache>(file, command.level)
                                                : std::make_shared<PayloadCache>(file, command.payload_file);
    ClassRegistry& classes = ClassRegistry::Instance();
    RegisterQuellbarServer(classes, payload);
    SocketServer server(options, payload, classes);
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
