/*
 * Tests TTransportThread from its owner's side, against scripted loopback peers running on threads
 * of their own. The owner posts request blocks and takes entries from a reply queue: a block that
 * arrived, notice that a request without an answer was sent, or a failure carried over as an
 * exception. The fixture builds the transport, hands it to the thread and waits for readiness
 * before the test posts or reads anything. The cases cover ordering and fairness, which failures
 * end the thread, and how stopping or cancelling frees a thread that is blocked on the socket or
 * held back by a slow reader.
 */
#include "transport/transport_thread.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>

#include "protocol/data_block.h"
#include "protocol/exceptions.h"
#include "support/loopback_peer.h"
#include "support/scripted_peer.h"
#include "transport/hand_off_queue.h"
#include "transport/socket_transport.h"
#include "transport/transport_thread_testing.h"

namespace tarnwick {
namespace {

using testing::BlockBytes;
using testing::BodyOf;
using testing::I32;
using testing::MakeBlock;
using testing::PeerConnection;
using testing::RefusingPort;

// This file's peer accepts one connection, which stays open after the
// script until the peer goes.
class Peer : public testing::LoopbackPeer {
 public:
  // Adapts a script that takes just the connection to the base class, which also passes an int
  // that is dropped here.
  explicit Peer(std::function<void(PeerConnection&)> script)
      : LoopbackPeer([script = std::move(script)](PeerConnection& c, int) { script(c); }, 1, AfterScript::kKeepOpen) {}
};

struct Failure {
  std::string kind;
  std::string message;
};

// Raises the failure to learn its exact class and message.
Failure Describe(const std::exception_ptr& failure) {
  // The first matching handler wins, so Exception, the root class, has to come after the two
  // socket errors. The caught object is then checked with typeid, so that a derived class without
  // a handler of its own appears under its own name and does not pass for a plain Exception.
  try {
    std::rethrow_exception(failure);
  } catch (const ESocketConnectionError& e) {
    return {"ESocketConnectionError", e.Message()};
  } catch (const ESocketError& e) {
    return {"ESocketError", e.Message()};
  } catch (const Exception& e) {
    return {typeid(e) == typeid(Exception) ? "Exception" : typeid(e).name(), e.Message()};
  } catch (...) {
    return {"unknown", ""};
  }
}

// The owner's side: a reply queue and the thread, started against `port`.
class TransportThreadTest : public ::testing::Test {
 protected:
  // The transport is configured first and then moved into the thread, so the test keeps no
  // reference to it. Connecting is the thread's work: if it fails, this still returns and the
  // failure arrives as an entry in replies_.
  void Start(int port) {
    RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
    transport->SetAddress("127.0.0.1");
    transport->SetPort(port);
    thread_ = MakeRef<TTransportThread>(replies_, std::move(transport));
    thread_->WaitUntilReady();
  }
  // The next entry for the owner, waiting as long as it takes.
  HandOffEntry Next() {
    // The verdict accepts whatever entry comes, so tests see entries in queue order, and an
    // unexpected kind fails the caller's check instead of being skipped.
    return *replies_->Wait(
        nullptr, [](const HandOffEntry&) { return HandOffQueue::Verdict::kTake; }, [] { return false; });
  }
  // Both must hold: the thread has finished in time and has let go of its transport. The second is
  // looked at only once the first is true.
  bool EndsWithin(std::chrono::seconds limit) { return WaitForEnd(*thread_, limit) && !HoldsTransport(*thread_); }

  RefPtr<HandOffQueue> replies_ = HandOffQueue::MakeReplyQueue();
  RefPtr<TTransportThread> thread_;
};

TEST_F(TransportThreadTest, WritesRequestsAndHandsBackRepliesAndSendDone) {
  // Declared before the peer, whose script refers to it, so that it is destroyed after the peer.
  // The script runs on another thread, and its log crosses over through this promise.
  std::promise<std::string> seen;
  Peer peer([&](PeerConnection& c) {
    int32_t signature;
    std::string body;
    std::string log;
    ASSERT_TRUE(c.ReadBlock(&signature, &body));
    log += Format("%X:%s ", signature, body.c_str());
    c.WriteBlock(0xDB04, "reply");
    ASSERT_TRUE(c.ReadBlock(&signature, &body));
    log += Format("%X:%s", signature, body.c_str());
    seen.set_value(log);
    // SeesClose returns an optional, so comparing with true also fails when it holds no value.
    EXPECT_EQ(c.SeesClose(), true);
  });
  Start(peer.Port());

  // The flag says whether the request expects an answer. With true, the next entry is the reply
  // block; with false, as for "free" below, it is kSendDone once the request has been written.
  thread_->PostRequest(MakeBlock(0xDA04, "create"), true);
  HandOffEntry reply = Next();
  ASSERT_EQ(reply.kind, HandOffKind::kBlockArrived);
  EXPECT_EQ(reply.block->ReadSignature(), 0xDB04);
  EXPECT_EQ(BodyOf(reply.block), "reply");

  thread_->PostRequest(MakeBlock(0xDA05, "free"), false);
  EXPECT_EQ(Next().kind, HandOffKind::kSendDone);
  EXPECT_EQ(seen.get_future().get(), "DA04:create DA05:free");

  thread_->Stop();
  // Ended is checked without waiting, so Stop must not return before the thread has finished. The
  // queue's size is therefore final as well.
  EXPECT_TRUE(thread_->Ended());
  EXPECT_EQ(replies_->Size(), 0u) << "a stop on request posts nothing";
}

TEST_F(TransportThreadTest, BlocksArrivingTogetherWhileIdleAreHandedOverInOrder) {
  Peer peer([](PeerConnection& c) {
    // Both blocks go out in one write and no request is pending, so a single wake-up may find the
    // two of them. The second must not be left lying until more data arrives.
    c.Write(BlockBytes(0xDA10, "first") + BlockBytes(0xDA12, "second"));
    EXPECT_EQ(c.SeesClose(), true);
  });
  Start(peer.Port());

  HandOffEntry first = Next();
  HandOffEntry second = Next();
  ASSERT_EQ(first.kind, HandOffKind::kBlockArrived);
  ASSERT_EQ(second.kind, HandOffKind::kBlockArrived);
  EXPECT_EQ(first.block->ReadSignature(), 0xDA10);
  EXPECT_EQ(BodyOf(first.block), "first");
  EXPECT_EQ(second.block->ReadSignature(), 0xDA12);
  EXPECT_EQ(BodyOf(second.block), "second");
  // Entries carry the source of the thread that posted them, so an owner can tell where a reply
  // came from.
  EXPECT_EQ(first.source, thread_->Source());
}

TEST_F(TransportThreadTest, APeerThatKeepsTheSocketBusyCannotHoldRequestsBack) {
  // Bounds the flood so that a thread which never gets round to the request makes the test fail
  // instead of running forever. Blocks go out 1000 at a time, 8000 bytes per batch, so the limit
  // is reached after exactly 2000 batches.
  constexpr int kFloodLimit = 2000000;
  std::atomic<bool> request_seen{false};
  std::atomic<int> flood_sent{0};
  Peer peer([&](PeerConnection& c) {
    // The flood needs its own thread, because the script's thread must read at the same time to
    // notice the request.
    std::thread flood([&] {
      std::string batch;
      for (int i = 0; i < 1000; ++i) batch += BlockBytes(0xDA07, "");
      while (!request_seen && flood_sent < kFloodLimit) {
        // Gives up after a short or failed send: going on with a fresh batch would put a header in
        // the middle of a cut block.
        if (send(c.Fd(), batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) break;
        flood_sent += 1000;
      }
    });
    int32_t signature = 0;
    // Also ends when the connection does. Setting request_seen afterwards in either case lets the
    // flood thread finish, so the join cannot wait for the whole limit.
    while (c.ReadBlock(&signature) && signature != 0xDA05) {
    }
    request_seen = true;
    flood.join();
  });
  Start(peer.Port());
  ASSERT_EQ(Next().kind, HandOffKind::kBlockArrived);  // the flood is on

  thread_->PostRequest(MakeBlock(0xDA05, "free"), false);
  // The flood's blocks lie in the queue ahead of kSendDone and have to be taken off one by one.
  while (Next().kind != HandOffKind::kSendDone) {
  }
  // If the request had to wait for the flood to run out, the counter would stand at exactly
  // 2000000 and this would fail.
  EXPECT_LT(flood_sent.load(), kFloodLimit) << "the request went out only once the flood was over";
  thread_->Stop();
}

// What the peer does instead of answering a request, and what the owner sees.
struct MisbehaviourCase {
  const char* name;
  std::function<void(PeerConnection&)> answer;
  Failure expected;
  bool thread_ends;
};

// Combines the fixture's queue and thread with a table of misbehaving peers, so each case runs
// through the same request and the same checks.
class TransportThreadFailureTest : public TransportThreadTest,
                                   public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(TransportThreadFailureTest, HandsTheFailureOverAndEndsOnlyOnConnectionFailures) {
  const MisbehaviourCase& c = GetParam();
  std::promise<std::optional<bool>> peer_saw_close;
  Peer peer([&](PeerConnection& connection) {
    // The peer misbehaves only after it has read the request, so the failure meets a thread that
    // is waiting for an answer and not an idle one.
    int32_t signature;
    ASSERT_TRUE(connection.ReadBlock(&signature));
    c.answer(connection);
    if (c.thread_ends) {
      peer_saw_close.set_value(connection.SeesClose());
      return;
    }
    // Still served: the next request gets its reply.
    ASSERT_TRUE(connection.ReadBlock(&signature));
    connection.WriteBlock(0xDB03, "again");
    peer_saw_close.set_value(connection.SeesClose());
  });
  Start(peer.Port());

  thread_->PostRequest(MakeBlock(0xDA04, "x"), true);
  HandOffEntry entry = Next();
  ASSERT_EQ(entry.kind, HandOffKind::kThreadFailure);
  Failure failure = Describe(entry.failure);
  EXPECT_EQ(failure.kind, c.expected.kind);
  EXPECT_EQ(failure.message, c.expected.message);

  if (c.thread_ends) {
    EXPECT_TRUE(EndsWithin(std::chrono::seconds(60)));
    std::optional<bool> saw = peer_saw_close.get_future().get();
    // A peer that has closed or reset its own end may have no verdict to give, so an empty result
    // is accepted here. In the branch below the peer is still connected and a verdict is required.
    if (saw) {
      EXPECT_TRUE(*saw) << "the socket is closed";
    }
  } else {
    // A failure entry alone does not mean that the thread is finished. It must take another
    // request over the same connection and deliver the answer.
    EXPECT_FALSE(thread_->Ended());
    thread_->PostRequest(MakeBlock(0xDA03, "y"), true);
    HandOffEntry reply = Next();
    ASSERT_EQ(reply.kind, HandOffKind::kBlockArrived);
    EXPECT_EQ(BodyOf(reply.block), "again");
    thread_->Stop();
    EXPECT_EQ(peer_saw_close.get_future().get(), true);
  }
}

// What matters is whether the stream can still be followed. The bad signature is sent as four
// bytes with nothing after them, so the next reply starts where the thread expects a header, and
// it goes on serving. A negative size arrives as a complete header but raises a connection error,
// which ends the thread just as a close or a reset does.
INSTANTIATE_TEST_SUITE_P(Peers, TransportThreadFailureTest,
                         ::testing::Values(MisbehaviourCase{"Closes",
                                                            [](PeerConnection& c) { c.Close(); },
                                                            {"ESocketConnectionError", "Error reading from socket"},
                                                            true},
                                           MisbehaviourCase{"ClosesInsideTheHeader",
                                                            [](PeerConnection& c) {
                                                              c.Write(I32(0xDB04).substr(0, 2));
                                                              c.Close();
                                                            },
                                                            {"ESocketConnectionError", "Error reading from socket"},
                                                            true},
                                           MisbehaviourCase{
                                               "Resets",
                                               [](PeerConnection& c) { c.Reset(); },
                                               {"ESocketError",
                                                "Windows socket error: Connection reset by peer (104), on API 'recv'"},
                                               true},
                                           MisbehaviourCase{"SendsNegativeSize",
                                                            [](PeerConnection& c) { c.Write(I32(0xDB04) + I32(-1)); },
                                                            {"ESocketConnectionError", "Invalid data packet"},
                                                            true},
                                           MisbehaviourCase{"SendsBadSignature",
                                                            [](PeerConnection& c) { c.Write(I32(0xDC04)); },
                                                            {"Exception", "Invalid data packet"},
                                                            false}),
                         [](const ::testing::TestParamInfo<MisbehaviourCase>& info) { return info.param.name; });

// No request is posted, so the thread has to notice the close while it watches an idle socket, and
// report it as it would during a read.
TEST_F(TransportThreadTest, IdleCloseIsReported) {
  Peer peer([](PeerConnection& c) { c.Close(); });
  Start(peer.Port());

  HandOffEntry entry = Next();
  ASSERT_EQ(entry.kind, HandOffKind::kThreadFailure);
  EXPECT_EQ(Describe(entry.failure).message, "Error reading from socket");
  ASSERT_TRUE(EndsWithin(std::chrono::seconds(60)));
}

TEST_F(TransportThreadTest, RefusedConnectIsHandedOverAndQueuedRequestsAreNotServed) {
  Start(RefusingPort());
  // Posted although the connect fails. The request must produce neither a reply nor kSendDone,
  // whether it is queued before or after the thread gives up.
  thread_->PostRequest(MakeBlock(0xDA04, "x"), true);

  HandOffEntry entry = Next();
  ASSERT_EQ(entry.kind, HandOffKind::kThreadFailure);
  Failure failure = Describe(entry.failure);
  EXPECT_EQ(failure.kind, "ESocketError");
  EXPECT_EQ(failure.message, "Windows socket error: Connection refused (111), on API 'connect'");
  ASSERT_TRUE(EndsWithin(std::chrono::seconds(60)));
  // Looked at after the thread has ended, so no late entry can slip in behind the check.
  EXPECT_EQ(replies_->Size(), 0u) << "nothing else follows the failure";

  thread_->Stop();  // returns at once: the thread no longer holds its transport
}

TEST_F(TransportThreadTest, StopOnAHealthyThreadClosesTheSocket) {
  std::promise<std::optional<bool>> peer_saw_close;
  Peer peer([&](PeerConnection& c) {
    c.WriteBlock(0xDA10);  // proves the connection is up before the stop
    peer_saw_close.set_value(c.SeesClose());
  });
  Start(peer.Port());
  ASSERT_EQ(Next().kind, HandOffKind::kBlockArrived);

  // The thread is idle here, with no request outstanding, so Stop has to wake it from waiting and
  // not from a reply read.
  thread_->Stop();
  EXPECT_TRUE(thread_->Ended());
  EXPECT_FALSE(HoldsTransport(*thread_));
  EXPECT_EQ(peer_saw_close.get_future().get(), true);
}

TEST_F(TransportThreadTest, StopReleasesAThreadBlockedWaitingForAReply) {
  std::promise<void> request_read;
  std::promise<std::optional<bool>> peer_saw_close;
  Peer peer([&](PeerConnection& c) {
    int32_t signature;
    ASSERT_TRUE(c.ReadBlock(&signature));
    request_read.set_value();
    peer_saw_close.set_value(c.SeesClose());  // never answers
  });
  Start(peer.Port());
  thread_->PostRequest(MakeBlock(0xDA02, "call"), true);
  // Once the peer has read the request, the thread is past its write and has nothing left but to
  // wait for the reply. Stopping earlier could catch it before it blocks, which would test
  // something else.
  request_read.get_future().wait();

  thread_->Stop();
  EXPECT_TRUE(thread_->Ended()) << "the read was released, not waited out";
  EXPECT_EQ(peer_saw_close.get_future().get(), true);
}

TEST_F(TransportThreadTest, StopReleasesAThreadHeldBackByTheReaderOfAnArrivingBlock) {
  // Far more than the distance the thread may keep ahead of a reader.
  const std::string body(3 * Arrival::kWindow, 'z');
  Peer peer([&](PeerConnection& c) {
    // Sends until the tool's side goes away.
    const std::string bytes = BlockBytes(0xDB02, body);
    // The loop ends when send fails, which happens once Stop has closed the other end. Until then
    // send may block, because the held-back thread no longer empties the socket.
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = send(c.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  });
  RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
  transport->SetAddress("127.0.0.1");
  transport->SetPort(peer.Port());
  // Makes this body, three windows long, come out while it is still arriving. Start offers no way
  // to set this, so the transport is built here, and the value is set before the thread takes the
  // transport over.
  transport->SetStreamFrom(1000);
  thread_ = MakeRef<TTransportThread>(replies_, std::move(transport));
  thread_->WaitUntilReady();

  // Handed over while arriving; the reader holds it and reads nothing.
  HandOffEntry entry = Next();
  ASSERT_EQ(entry.kind, HandOffKind::kBlockArrived);
  ASSERT_EQ(entry.block->BodySize(), static_cast<int32_t>(body.size()));
  // The thread is waiting for the reader here, not for the socket, so closing the socket alone
  // would not wake it; Stop has to release that wait too.
  thread_->Stop();
  EXPECT_TRUE(thread_->Ended()) << "the held-back thread was released, not waited out";
  // The reader hears of it as a failed transfer (the socket's own text
  // depends on how far the peer got).
  std::string all(body.size(), '\0');
  // Asks for the whole body, more than can have arrived, so the read runs into the failure. The
  // lambda turns the exception into a pointer for Describe, and only the kind is compared.
  EXPECT_EQ(Describe([&] {
              try {
                entry.block->ReadData(all.data(), static_cast<int32_t>(all.size()));
              } catch (...) {
                return std::current_exception();
              }
              return std::exception_ptr();
            }())
                .kind,
            "ESocketConnectionError");
}

TEST_F(TransportThreadTest, AHeldBackThreadEndsOnItsOwnWhenCancelledOrWhenThePeerResets) {
  const std::string body(3 * Arrival::kWindow, 'z');
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "peer resets" : "owner's cancel");
    // A new queue for each round, so that entries left over from the first cannot be taken for the
    // second round's.
    replies_ = HandOffQueue::MakeReplyQueue();
    std::promise<void> let_go;
    // Keeps the peer's script, and with it the connection, alive until the test has made its
    // checks.
    std::shared_future<void> let_go_seen = let_go.get_future().share();
    Peer peer([&](PeerConnection& c) {
      const std::string bytes = BlockBytes(0xDB02, body);
      // As much as the tool's side takes in a while, then the end.
      size_t done = 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (done < bytes.size() && std::chrono::steady_clock::now() < until) {
        // MSG_DONTWAIT matters because the other side stops reading after a window or so. A
        // blocking send would then hang and the script would never reach its deadline or the
        // reset. When the buffers are full it sleeps 5 ms and tries again until the two seconds
        // are up.
        const ssize_t n = send(c.Fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
          done += static_cast<size_t>(n);
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (reset) {
        // Lingering switched on with a time of zero makes the close discard unsent data and send a
        // reset instead of an orderly end.
        linger hard{1, 0};
        setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        // Closes the socket (sending a reset) while the number stays taken.
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, c.Fd());
        close(null_fd);
      }
      // In the cancel round the connection has to stay up here, so that the thread's end comes
      // from the cancellation and not from a peer that went away.
      let_go_seen.wait_for(std::chrono::seconds(60));
    });
    const RefPtr<Cancellation> cancel = MakeRef<Cancellation>();
    RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
    transport->SetAddress("127.0.0.1");
    transport->SetPort(peer.Port());
    transport->SetStreamFrom(1000);
    thread_ = MakeRef<TTransportThread>(replies_, std::move(transport), cancel);
    thread_->WaitUntilReady();

    // Handed over while arriving; the reader holds it and reads nothing, so
    // the thread is held back after a window's worth.
    HandOffEntry entry = Next();
    ASSERT_EQ(entry.kind, HandOffKind::kBlockArrived);
    // The exception given here is what the reader meets later: its text reaches ReadData's caller,
    // though the type raised there is ESocketConnectionError.
    if (!reset) cancel->Cancel(std::make_exception_ptr(Exception("Interrupted by SIGTERM")));
    // Stop has not been called yet, so the thread must notice the cancellation or the reset while
    // it is waiting for the reader to catch up.
    EXPECT_TRUE(EndsWithin(std::chrono::seconds(60))) << "no Stop needed";
    std::string all(body.size(), '\0');
    try {
      // The body never became complete, so this read must fail after the part that did arrive.
      // Returning normally would mean the cut-off went unnoticed.
      entry.block->ReadData(all.data(), static_cast<int32_t>(all.size()));
      ADD_FAILURE() << "the whole body was read";
    } catch (const ESocketConnectionError& e) {
      // After a reset the text is left open; after a cancel it has to be the owner's own reason.
      if (!reset) {
        EXPECT_EQ(e.Message(), "Interrupted by SIGTERM");
      }
    }
    // Releases the script before the peer is destroyed at the end of the round; otherwise the
    // script could sit out its 60-second wait.
    let_go.set_value();
    thread_->Stop();
  }
}

}  // namespace
}  // namespace tarnwick
