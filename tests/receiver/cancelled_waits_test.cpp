// Every kind of blocking wait ends soon after its cancellation is
// cancelled, with the cancel's reason, and leaves no thread behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "protocol/exceptions.h"
#include "protocol/memory_stream.h"
#include "receiver/decompression_stream.h"
#include "receiver/file_stream.h"
#include "receiver/inflater.h"
#include "receiver/zlib_scan_thread.h"
#include "support/zlib_compress.h"
#include "transport/hand_off_queue.h"
#include "transport/socket_transport.h"
#include "transport/transport_thread.h"
#include "transport/transport_thread_testing.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// What a wait ended with: the failure's message, or `ended` when it
// raised nothing.
std::string Outcome(const std::function<void()>& wait, const std::string& ended = "ended") {
  try {
    wait();
  } catch (const Exception& e) {
    return e.Message();
  }
  return ended;
}

// A port whose listener never accepts and whose backlog is full: a further
// connect gets no answer, and waits until the system gives up (minutes).
class SilentListener {
 public:
  SilentListener() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 0) != 0) std::abort();
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The one connection the backlog takes.
    filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) std::abort();
  }
  ~SilentListener() {
    close(filler_);
    close(listener_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

// The reason every case is cancelled with.
const char kReason[] = "Interrupted by SIGTERM";

struct Case {
  const char* name;
  // Runs one wait that nothing but the cancel ends (on a thread of its
  // own) and tells what it ended with.
  std::function<std::string(const RefPtr<Cancellation>& cancel)> wait;
  std::string outcome;
};

TEST(CancelledWaitsTest, EachWaitEndsWithTheCancelsReasonAndNoThreadIsLeft) {
  std::string pattern = (fs::temp_directory_path() / "cancelled_waits_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const SilentListener silent;

  const Case cases[] = {
      {"a reply queue with nothing for the wait",
       [](const RefPtr<Cancellation>& cancel) {
         RefPtr<HandOffQueue> queue = HandOffQueue::MakeReplyQueue();
         queue->Post(HandOffEntry::Signal(HandOffKind::kThreadFailure));  // not what it waits for
         std::optional<HandOffEntry> entry = queue->Wait(
             cancel,
             [](const HandOffEntry& e) {
               return e.kind == HandOffKind::kSendDone ? HandOffQueue::Verdict::kTake : HandOffQueue::Verdict::kLeave;
             },
             [] { return false; });
         return std::string(entry ? "an entry" : "nothing");
       },
       "nothing"},
      {"opening a FIFO that nobody reads",
       [&fifo](const RefPtr<Cancellation>& cancel) {
         return Outcome([&] { TFileStream stream(fifo.string(), cancel); });
       },
       kReason},
      {"a connect the peer never answers",
       [&silent](const RefPtr<Cancellation>& cancel) {
         RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
         transport->SetAddress("127.0.0.1");
         transport->SetPort(silent.Port());
         RefPtr<HandOffQueue> replies = HandOffQueue::MakeReplyQueue();
         RefPtr<TTransportThread> thread = MakeRef<TTransportThread>(replies, transport, cancel);
         thread->WaitUntilReady();
         std::optional<HandOffEntry> failure = replies->Wait(
             nullptr, [](const HandOffEntry&) { return HandOffQueue::Verdict::kTake; },
             [&thread] { return thread->Ended(); });
         std::string outcome = Outcome([&] {
           if (failure && failure->kind == HandOffKind::kThreadFailure) std::rethrow_exception(failure->failure);
         });
         thread->Stop();  // joins
         return outcome + (thread->Ended() && !HoldsTransport(*thread) ? ", thread ended" : ", thread runs");
       },
       std::string(kReason) + ", thread ended"},
      {"a walk held back by a follower that reads no more",
       [](const RefPtr<Cancellation>& cancel) {
         // Random bytes, far more than the walk may run ahead once packed.
         std::string plain(ZlibScanThread::kLead * 3 / 2, '\0');
         uint32_t x = 1;
         for (char& c : plain) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
         TMemoryStream source;
         const std::string packed = testing::Deflate(plain, 1);
         source.WriteBuffer(packed.data(), static_cast<int32_t>(packed.size()));
         source.SetPosition(0);
         auto inflater = std::make_unique<TDecompressionStream>(source, DefaultInflater());
         char piece[16384];
         if (inflater->Read(piece, sizeof piece) != sizeof piece) return std::string("short read");
         pollfd fd{cancel->Fd(), POLLIN, 0};
         poll(&fd, 1, -1);
         inflater.reset();  // stops the walk and joins its thread
         return std::string("joined");
       },
       "joined"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
    std::future<std::string> outcome = std::async(std::launch::async, c.wait, cancel);
    // Most likely waiting by now; a cancel that comes first must end it all
    // the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel->Cancel(std::make_exception_ptr(Exception(kReason)));
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), c.outcome);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick
