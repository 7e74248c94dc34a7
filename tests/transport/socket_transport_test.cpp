/*
 * Checks a TSocketTransport over a real loopback TCP connection whose far end is a raw socket
 * driven by the tests. The tests build the expected wire bytes by hand, push them through that
 * socket whole, split, cut short or malformed, and compare what ReadBlock returns; writes are
 * checked the other way round, by reading the raw bytes. A shared fixture connects both ends, and
 * the parameterised suite repeats its cases with the transport's descriptor in blocking and in
 * non-blocking mode. Later tests register classes for an interceptor that alters passing blocks,
 * and cover opening, closing and failed connects.
 */
#include "transport/socket_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/class_id_text.h"
#include "protocol/exceptions.h"
#include "support/expect_failure.h"
#include "support/loopback_peer.h"
#include "transport/class_registry.h"

namespace tarnwick {
namespace {

using std::chrono::milliseconds;

using testing::Fd;
using testing::Listener;
using testing::MakeBlock;
using testing::ResetConnection;

// Appends the value least significant byte first, whatever the host's byte order: 0xDA02 becomes
// 02 DA 00 00. Going through uint32_t keeps the right shift free of sign extension, so -1 gives
// four FF bytes.
void Append32(std::string& bytes, int32_t value) {
  auto u = static_cast<uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(u >> shift & 0xFF));
}

// The size field counts the body alone, not the eight header bytes, so "hello" makes a 13-byte
// block with 5 in its size field.
std::string BlockBytes(int32_t signature, const std::string& body) {
  std::string bytes;
  Append32(bytes, signature);
  Append32(bytes, static_cast<int32_t>(body.size()));
  return bytes + body;
}

// Takes the size as given instead of measuring a body, which lets a test announce a length that no
// real body could have, such as -1.
std::string HeaderBytes(int32_t signature, int32_t size) {
  std::string bytes;
  Append32(bytes, signature);
  Append32(bytes, size);
  return bytes;
}

// Copies the body straight out of the block's memory. The reserved bytes in front are skipped, and
// BodySize does not count them.
std::string Body(const RefPtr<IDataBlock>& block) {
  return std::string(reinterpret_cast<const char*>(block->RawMemory()) + block->ReservedBytes(),
                     static_cast<size_t>(block->BodySize()));
}

// Fills a body so that lost, repeated or swapped stretches show up. With i * 7 alone the bytes
// would repeat every 256 positions; the i / 251 term breaks that up. Position 0 holds 0, while
// position 256 holds 1792 + 1, which is 1 after truncation to a byte.
std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Repeats send because one call may take just part of the data. MSG_NOSIGNAL turns a write to a
// closed connection into an error return instead of a SIGPIPE that would end the test process. An
// error ends the loop silently, so a test notices it through what the transport then reads.
void SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until `size` bytes or the connection ends; `pause` between reads
// makes a slow reader.
std::string ReceiveAll(int fd, size_t size, milliseconds pause = milliseconds(0)) {
  std::string bytes;
  char buffer[65536];
  while (bytes.size() < size) {
    // Capped at what is still missing, so bytes that follow the expected ones stay in the socket
    // for a later call. If the connection ends early, the caller gets a shorter string and its
    // comparison fails.
    ssize_t n = recv(fd, buffer, std::min(sizeof buffer, size - bytes.size()), 0);
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return bytes;
}

// Waits up to five seconds. An end of stream or a reset also makes poll return 1, so this serves
// for "the reset has arrived" as well as for "data is there". A timeout gives 0 and a poll error
// -1, and both come back as false.
bool WaitReadable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, 5000) == 1;
}

using testing::ExpectFailure;
using testing::Failure;
using testing::FailureOf;

// A transport connected to a peer socket that the test scripts. Members are
// destroyed in reverse: the transport closes first, which ends any peer
// thread still blocked on the connection, and the peer socket last.
class SocketTransportFixture {
 protected:
  // Connecting before accepting works on one thread because the kernel completes the connection
  // against the listening socket's queue. Asking for ReadinessEvent is what switches the
  // descriptor to non-blocking, so the blocking mode must not call it. A test may call Open again:
  // the new transport and peer then replace the old pair.
  void Open(bool non_blocking) {
    transport_ = MakeRef<TSocketTransport>();
    transport_->SetAddress("127.0.0.1");
    transport_->SetPort(listener_.port);
    transport_->SetOpen(true);
    peer_ = listener_.AcceptNoDelay();
    if (non_blocking) {
      ASSERT_EQ(transport_->ReadinessEvent(), transport_->Socket()->SocketHandle());
    }
  }
  // Needs an open transport, because Socket() is null once the transport is closed.
  int ClientFd() { return transport_->Socket()->SocketHandle(); }
  // Runs `script` against the peer socket on a thread of its own.
  void Peer(std::function<void(int peer)> script) {
    // The thread gets the descriptor's number, not its ownership, so peer_ has to stay open while
    // the script runs. Assigning over a jthread that is still running joins it first, so scripts
    // started one after another do not outlive their replacement.
    peer_thread_ = std::jthread([fd = peer_.Get(), script = std::move(script)] { script(fd); });
  }

  Listener listener_;
  Fd peer_;
  std::jthread peer_thread_;
  RefPtr<TSocketTransport> transport_;
};

// Every read and write case runs on a blocking socket (direct use) and on a
// non-blocking one (after ReadinessEvent, as the transport thread uses it).
class SocketTransportTest : public SocketTransportFixture, public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Open(GetParam()); }
};

// The parameter goes to Open: false keeps the socket blocking, true makes it non-blocking. The
// lambda puts the mode into the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, SocketTransportTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NonBlocking" : "Blocking"; });

TEST_P(SocketTransportTest, ReadsBlocksBackToBack) {
  // One send carries 13 + 8 + 11 = 32 bytes, so each read must stop exactly at the end of its own
  // block. The middle block has no body, and the last signature has a bit set above its low 16
  // bits, which must neither be refused nor be lost.
  SendAll(peer_.Get(), BlockBytes(0xDA02, "hello") + BlockBytes(0xDB03, "") + BlockBytes(0x0001DA7F, "xyz"));
  const struct {
    int32_t signature;
    std::string body;
  } expected[] = {{0xDA02, "hello"}, {0xDB03, ""}, {0x0001DA7F, "xyz"}};
  for (const auto& e : expected) {
    RefPtr<IDataBlock> block = transport_->ReadBlock(true, 0);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->ReadSignature(), e.signature);
    EXPECT_EQ(block->BodySize(), static_cast<int32_t>(e.body.size()));
    EXPECT_EQ(Body(block), e.body);
  }
  // With false the call does not wait. Having no further block yields null and is not a failure,
  // so the transport stays open.
  EXPECT_FALSE(transport_->ReadBlock(false, 0));
  EXPECT_TRUE(transport_->IsOpen());
}

TEST_P(SocketTransportTest, ReadsBlockHoweverTcpSplitsIt) {
  const std::string bytes = BlockBytes(0xDB02, Pattern(40));
  struct Case {
    const char* name;
    std::vector<size_t> pieces;  // the last piece takes the rest
    bool wait;
  };
  // The whole block is 48 bytes: 8 of header and 40 of body. In "body in segments" the pieces 8,
  // 3, 7 and 11 leave 19 bytes for the last send; "byte by byte" sends 47 single bytes and then
  // the final one.
  const Case cases[] = {
      {"signature in pieces", {1, 1, 1, 1}, true},
      {"size in pieces", {4, 3, 1}, true},
      {"body in segments", {8, 3, 7, 11}, true},
      {"byte by byte", std::vector<size_t>(bytes.size() - 1, 1), true},
      {"poll that finds the first byte reads the rest", {1, 5, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer([bytes, pieces = c.pieces](int peer) {
      size_t at = 0;
      for (size_t piece : pieces) {
        SendAll(peer, bytes.substr(at, piece));
        at += piece;
        // Gives each piece time to reach the transport by itself. Without the pause TCP could
        // deliver several pieces in one read, and the case would no longer exercise the split it
        // is named after.
        std::this_thread::sleep_for(milliseconds(2));
      }
      SendAll(peer, bytes.substr(at));
    });
    // A read that does not wait returns null when nothing has arrived, so the first byte must be
    // there before it is called. From that byte on, the read has to stay with the block until it
    // is whole, although the remaining pieces come later.
    if (!c.wait) {
      ASSERT_TRUE(WaitReadable(ClientFd()));
    }
    RefPtr<IDataBlock> block = transport_->ReadBlock(c.wait, 0);
    peer_thread_.join();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->ReadSignature(), 0xDB02);
    EXPECT_EQ(Body(block), Pattern(40));
  }
}

TEST_P(SocketTransportTest, PollReturnsNullUntilBlockArrives) {
  // Asked twice, because an empty poll must leave nothing behind that would disturb the next call.
  EXPECT_FALSE(transport_->ReadBlock(false, 0));
  EXPECT_FALSE(transport_->ReadBlock(false, 0));
  SendAll(peer_.Get(), BlockBytes(0xDA01, "abc"));
  ASSERT_TRUE(WaitReadable(ClientFd()));
  RefPtr<IDataBlock> block = transport_->ReadBlock(false, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(Body(block), "abc");
}

TEST_P(SocketTransportTest, BadSignatureIsRootExceptionAndLeavesRestUnread) {
  // 0xDC01 is refused as soon as its four bytes are in. Of the 11 bytes sent, the size field (4)
  // and the body (3) therefore remain in the socket, and the ReceiveBytes call without a buffer
  // below reports those 7.
  SendAll(peer_.Get(), BlockBytes(0xDC01, "abc"));
  ASSERT_TRUE(WaitReadable(ClientFd()));
  ExpectFailure<Exception>([&] { transport_->ReadBlock(true, 0); }, "Invalid data packet");
  EXPECT_TRUE(transport_->IsOpen());
  EXPECT_EQ(transport_->Socket()->ReceiveBytes(nullptr, -1), 4 + 3);
}

TEST_P(SocketTransportTest, RejectsNegativeBodySizes) {
  // Both headers travel over the same connection. The first refusal must have consumed its full
  // eight bytes, or the second round would start in the middle of a header and fail with a
  // different exception type.
  for (const int32_t size : {-1, INT32_MIN}) {
    SCOPED_TRACE(size);
    SendAll(peer_.Get(), HeaderBytes(0xDB02, size));
    ExpectFailure<ESocketConnectionError>([&] { transport_->ReadBlock(true, 0); }, "Invalid data packet");
    EXPECT_TRUE(transport_->IsOpen());
  }
}

TEST_P(SocketTransportTest, PeerCloseInsideOrBetweenBlocksFailsRead) {
  // The peer's close ends a connection, so every case after the first
  // opens a new one.
  const std::string bytes = BlockBytes(0xDA02, "0123456789");
  // Each case sends a prefix of an 18-byte block: 4 bytes of signature, 4 of size, 10 of body.
  // Cutting at 2 and 6 leaves half of a header field, and cutting at 11 leaves three body bytes.
  const struct {
    const char* name;
    size_t sent;
  } cases[] = {{"between blocks", 0}, {"inside signature", 2}, {"inside size", 6}, {"inside body", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp has already opened the connection for the first case. Comparing addresses picks that
    // case out without a counter.
    if (&c != &cases[0]) Open(GetParam());
    SendAll(peer_.Get(), bytes.substr(0, c.sent));
    // The peer has received nothing, so closing it ends the stream in the orderly way instead of
    // resetting it. The transport still gets the bytes sent before, then the end of the stream.
    peer_.Reset();
    ExpectFailure<ESocketConnectionError>([&] { transport_->ReadBlock(true, 0); }, "Error reading from socket");
    EXPECT_TRUE(transport_->IsOpen()) << "an orderly close leaves the socket to the owner";
  }
}

TEST_P(SocketTransportTest, LargeBodyIsHandedOutWhileItArrives) {
  // Sets the body size from which ReadBlock may return before the body is complete. The
  // 300000-byte body is above it; the 999-byte one sent later is just below.
  transport_->SetStreamFrom(1000);
  const std::string body = Pattern(300000);
  std::promise<void> go_on;
  // The script sends the header and 100 body bytes, then stops until the test has read those 100.
  // If ReadBlock waited for the whole body, neither side could go on, so its return shows that the
  // block came out early.
  Peer([&, future = go_on.get_future().share()](int fd) {
    SendAll(fd, BlockBytes(0xDB02, body).substr(0, 8 + 100));
    future.wait();
    SendAll(fd, body.substr(100) + BlockBytes(0xDA03, std::string(999, 'x')));
  });
  // Handed out with only its header and a little of the body in.
  RefPtr<IDataBlock> block = transport_->ReadBlock(true, 0);
  ASSERT_TRUE(block);
  EXPECT_EQ(0xDB02, block->ReadSignature());
  EXPECT_EQ(300000, block->BodySize());
  // CompleteBlock pulls the rest of the body from the socket and ReadData waits for bytes to
  // arrive, so the two need separate threads. Called on this thread, CompleteBlock would wait for
  // data that the script holds back until go_on is set further down.
  std::jthread completing([&] { transport_->CompleteBlock(); });
  std::string head(100, '\0');
  ASSERT_EQ(100, block->ReadData(head.data(), 100));
  go_on.set_value();
  std::string rest(body.size() - 100, '\0');
  ASSERT_EQ(static_cast<int32_t>(rest.size()), block->ReadData(rest.data(), static_cast<int32_t>(rest.size())));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 300000-byte strings.
  EXPECT_TRUE(head + rest == body);
  // The transfer has to be over before the next ReadBlock, because both take bytes from the same
  // socket and the next header starts right after this body.
  completing.join();
  // Blocks below the threshold come whole.
  RefPtr<IDataBlock> next = transport_->ReadBlock(true, 0);
  ASSERT_TRUE(next);
  EXPECT_EQ(Body(next), std::string(999, 'x'));
}

TEST_P(SocketTransportTest, ABodyCutOffWhileArrivingFailsItsReadersAndTheTransport) {
  const struct {
    const char* name;
    bool peer_closes;  // else our side closes the transport
  } cases[] = {{"peer closes", true}, {"transport closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (&c != &cases[0]) Open(GetParam());
    transport_->SetStreamFrom(1000);
    // Announces 5000 body bytes but delivers 50, so the block is handed out and can never be
    // completed.
    SendAll(peer_.Get(), BlockBytes(0xDB02, Pattern(5000)).substr(0, 8 + 50));
    RefPtr<IDataBlock> block = transport_->ReadBlock(true, 0);
    ASSERT_TRUE(block);
    if (c.peer_closes) {
      peer_.Reset();
      // CompleteBlock takes the 50 bytes, then meets the end of the stream. It raises the failure
      // to its caller and also leaves it with the block, where the readers below find it.
      ExpectFailure<ESocketConnectionError>([&] { transport_->CompleteBlock(); }, "Error reading from socket");
    } else {
      // CompleteBlock has not run here, so the 50 bytes are lost with the socket and the block has
      // none of its body to give.
      transport_->SetOpen(false);
    }
    // What came in stays readable (closed under it, nothing of the body was
    // read yet); a read past it fails as the transfer did.
    const int32_t in = c.peer_closes ? 50 : 0;
    char bytes[51];
    // In the closed case this asks for 0 bytes, which must succeed even though the transfer has
    // already failed. The failure is raised once a read wants a byte that never came.
    EXPECT_EQ(in, block->ReadData(bytes, in));
    ExpectFailure<ESocketConnectionError>([&] { block->ReadData(bytes, 1); }, "Error reading from socket");
  }
}

TEST_P(SocketTransportTest, PeerResetClosesTransport) {
  // Part of a block has arrived when the reset comes.
  SendAll(peer_.Get(), BlockBytes(0xDA02, "0123456789").substr(0, 6));
  // Makes sure the six bytes are in before the reset follows, so that the reset hits a block that
  // has already begun.
  ASSERT_TRUE(WaitReadable(ClientFd()));
  ResetConnection(peer_);
  ExpectFailure<ESocketError>([&] { transport_->ReadBlock(true, 0); },
                              "Windows socket error: Connection reset by peer (104), on API 'recv'");
  // An error from recv closes the transport. An orderly end of the stream, as in the peer-close
  // test, leaves it open.
  EXPECT_FALSE(transport_->IsOpen());

  // A closed transport fails at once rather than waiting on no socket or
  // dropping the block quietly.
  ExpectFailure<ESocketConnectionError>([&] { transport_->ReadBlock(true, 0); }, "Error reading from socket");
  ExpectFailure<ESocketConnectionError>([&] { transport_->WriteBlock(MakeBlock(0xDA01, "x")); },
                                        "Error writing to socket");
}

TEST_P(SocketTransportTest, WriteToResetPeerRaisesSendError) {
  ResetConnection(peer_);
  // Waits until the reset has reached this side. Before that, send could still succeed by merely
  // copying the block into the socket's buffer.
  ASSERT_TRUE(WaitReadable(ClientFd()));
  const Failure failure = FailureOf([&] { transport_->WriteBlock(MakeBlock(0xDA01, "x")); });
  EXPECT_EQ(failure.type, "tarnwick::ESocketError");
  const std::string& message = failure.message;
  // Checks the two ends of the message and leaves the system's text and number between them open,
  // since send may report a dead connection with more than one error.
  EXPECT_TRUE(message.starts_with("Windows socket error: ") && message.ends_with(", on API 'send'")) << message;
  EXPECT_FALSE(transport_->IsOpen());
}

TEST_P(SocketTransportTest, WritesExactBytes) {
  // The last case writes 8388608 body bytes to a reader that takes at most 64 KiB at a time and
  // pauses after each read. The socket's buffers fill up, so the write has to continue after
  // partial sends, and in non-blocking mode after sends that take nothing.
  const struct {
    const char* name;
    size_t size;
    milliseconds pause;
  } cases[] = {
      {"empty body", 0, milliseconds(0)},
      {"small body", 5, milliseconds(0)},
      {"several megabytes to a slow reader", 8u << 20, milliseconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = BlockBytes(0xDB04, Pattern(c.size));
    // Shared with the script so that the string lives as long as either side needs it. The test
    // looks at it after the join, when the script no longer writes to it.
    auto received = std::make_shared<std::string>();
    Peer([received, size = expected.size(), pause = c.pause](int peer) { *received = ReceiveAll(peer, size, pause); });
    EXPECT_EQ(transport_->WriteBlock(MakeBlock(0xDB04, Pattern(c.size))), 0);
    peer_thread_.join();
    EXPECT_EQ(received->size(), expected.size());
    EXPECT_TRUE(*received == expected);
  }
}

// ---------------------------------------------------------------------------
// Interceptor

constexpr GUID kInterceptClass{0x5E1F0A01, 0x1234, 0x4321, {0x80, 1, 2, 3, 4, 5, 6, 7}};
// Differs from kInterceptClass in its first field alone. Its objects can be created but do not
// offer IDataIntercept, which makes the interface query fail instead of the class lookup.
constexpr GUID kPlainClass{0x5E1F0A02, 0x1234, 0x4321, {0x80, 1, 2, 3, 4, 5, 6, 7}};

// Shared by the factories, the interceptor and the test. The block pointers are kept for comparing
// identity and hold no reference, so the test keeps its own reference to each block it compares.
struct InterceptLog {
  int created = 0;
  std::vector<IDataBlock*> incoming;
  std::vector<IDataBlock*> outgoing;
};

// Rewrites what it sees so the test can tell that the transport uses the
// block as the interceptor leaves it.
class RecordingIntercept : public IDataIntercept {
 public:
  explicit RecordingIntercept(InterceptLog* log) : log_(log) {}
  // Answers to its own interface and to IUnknown; for another id it leaves out untouched.
  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override {
    if (iid != IID_IUnknown && iid != IID_IDataIntercept) return E_NOINTERFACE;
    *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
  void Incoming(const RefPtr<IDataBlock>& block) override {
    log_->incoming.push_back(block.get());
    // Sets bit 16 and keeps the rest, so 0xDB02 reaches the caller as 0x1DB02.
    block->WriteSignature(block->ReadSignature() | 0x10000);
  }
  void Outgoing(const RefPtr<IDataBlock>& block) override {
    log_->outgoing.push_back(block.get());
    // Changes the signature and lengthens the body by three bytes. A transport that fixed the size
    // field before this call would send a header that no longer fits its body.
    block->WriteSignature(0xDB09);
    block->WriteData("+++", 3);
  }

 private:
  InterceptLog* log_;
};

class PlainObject : public IUnknown {
 public:
  HRESULT QueryInterface(const GUID& iid, RefPtr<IUnknown>* out) override {
    if (iid != IID_IUnknown) return E_NOINTERFACE;
    *out = RefPtr<IUnknown>(this);
    return S_OK;
  }
};

// Registers the two test classes for one test.
class RegisteredClasses {
 public:
  // Both factories count in the log, so created shows how often the transport asked for an object,
  // including one it then could not use.
  explicit RegisteredClasses(InterceptLog* log) {
    ClassRegistration intercept;
    intercept.class_id = kInterceptClass;
    intercept.factory = [log] {
      ++log->created;
      return RefPtr<IUnknown>(MakeRef<RecordingIntercept>(log));
    };
    ClassRegistry::Instance().Register(intercept);
    ClassRegistration plain;
    plain.class_id = kPlainClass;
    plain.factory = [log] {
      ++log->created;
      return RefPtr<IUnknown>(MakeRef<PlainObject>());
    };
    ClassRegistry::Instance().Register(plain);
  }
  // The registry outlives the test. An entry left behind would let a later test run a factory
  // whose log pointer no longer points to a live object.
  ~RegisteredClasses() {
    ClassRegistry::Instance().Unregister(kInterceptClass);
    ClassRegistry::Instance().Unregister(kPlainClass);
  }
};

class SocketTransportInterceptTest : public SocketTransportFixture, public ::testing::Test {
 protected:
  InterceptLog log_;
  // Declared after log_, so the classes are unregistered before the log they point to is
  // destroyed.
  RegisteredClasses classes_{&log_};
};

TEST_F(SocketTransportInterceptTest, SeesEveryBlockInBothDirections) {
  Open(false);
  transport_->SetInterceptGUID("{5e1f0a01-1234-4321-8001-020304050607}");  // either case parses

  RefPtr<IDataBlock> outgoing = MakeBlock(0xDA02, "body");
  transport_->WriteBlock(outgoing);
  // "body" has grown to "body+++", so 8 + 7 bytes are expected, and the size field must say 7 and
  // not 4.
  EXPECT_EQ(ReceiveAll(peer_.Get(), 8 + 7), BlockBytes(0xDB09, "body+++"))
      << "the changed block goes out with its size field brought up to date";

  SendAll(peer_.Get(), BlockBytes(0xDB02, "reply"));
  RefPtr<IDataBlock> incoming = transport_->ReadBlock(true, 0);
  EXPECT_EQ(incoming->ReadSignature(), 0x1DB02);
  EXPECT_EQ(Body(incoming), "reply");

  // One interceptor object served both directions. The pointers also show that it was given the
  // very blocks the test holds, not copies.
  EXPECT_EQ(log_.created, 1);
  EXPECT_EQ(log_.outgoing, std::vector<IDataBlock*>{outgoing.get()});
  EXPECT_EQ(log_.incoming, std::vector<IDataBlock*>{incoming.get()});
}

TEST_F(SocketTransportInterceptTest, UnusableInterceptorIsIgnoredAndNotRetried) {
  const struct {
    const char* name;
    std::string text;
    int created;
  } cases[] = {
      {"no class id", "not a class id", 0},
      {"class not registered", "{5E1F0AFF-1234-4321-8001-020304050607}", 0},
      {"object without the interface", ClassIdText(kPlainClass), 1},
  };
  // The rows fail at successive steps: parsing the id, finding the class, asking the object for
  // the interface. Only the last gets as far as creating an object, hence its count of 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.created = 0;
    // A new transport for each case, so that the outcome of the previous interceptor lookup cannot
    // carry over.
    Open(false);
    transport_->SetInterceptGUID(c.text);
    // Two rounds, each with a write and a read, give the transport four occasions to look for its
    // interceptor. The count checked afterwards must still be that of a single attempt.
    for (int i = 0; i < 2; ++i) {
      transport_->WriteBlock(MakeBlock(0xDA02, "body"));
      EXPECT_EQ(ReceiveAll(peer_.Get(), 12), BlockBytes(0xDA02, "body"));
      SendAll(peer_.Get(), BlockBytes(0xDB02, "reply"));
      RefPtr<IDataBlock> block = transport_->ReadBlock(true, 0);
      EXPECT_EQ(block->ReadSignature(), 0xDB02);
      EXPECT_EQ(Body(block), "reply");
    }
    EXPECT_EQ(log_.created, c.created);
    EXPECT_TRUE(log_.incoming.empty() && log_.outgoing.empty());
  }
}

// ---------------------------------------------------------------------------
// Opening, closing and the server-side settings

TEST(SocketTransportOpenTest, OpensOnceAndClosesOnce) {
  Listener listener;
  RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
  EXPECT_FALSE(transport->IsOpen());
  EXPECT_EQ(transport->ReadinessEvent(), -1);
  // Only the host name is set here, so this open goes through name lookup, whereas the fixture
  // connects by address.
  transport->SetHost("localhost");
  transport->SetPort(listener.port);
  transport->SetOpen(true);
  transport->SetOpen(true);
  EXPECT_TRUE(transport->IsOpen());
  Fd peer = listener.AcceptNoDelay();
  // Made non-blocking so that accept returns -1 at once when no second connection is queued;
  // otherwise it would wait for one that should never come.
  fcntl(listener.fd.Get(), F_SETFL, O_NONBLOCK);
  EXPECT_EQ(accept(listener.fd.Get(), nullptr, nullptr), -1) << "a second open must not connect again";

  int fd = transport->ReadinessEvent();
  EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  transport->SetOpen(false);
  EXPECT_FALSE(transport->IsOpen());
  EXPECT_EQ(transport->Socket(), nullptr);
  // F_GETFD fails on a closed descriptor, which shows that the transport really closed it and did
  // not merely drop its socket object.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor still open";
  transport->SetOpen(false);
  char byte;
  // A result of 0 is the orderly end of the stream, so the peer saw a normal close, and the
  // repeated SetOpen(false) before it did no harm.
  EXPECT_EQ(recv(peer.Get(), &byte, 1, 0), 0);
}

TEST(SocketTransportOpenTest, FailedOpenLeavesTransportClosed) {
  // The temporary listener is gone at the end of this statement, which leaves a port number where
  // nobody listens and a connect is refused.
  const uint16_t closed_port = Listener().port;
  struct Case {
    const char* name;
    const char* address;
    const char* host;
    const char* message;
    bool connection_error;  // ESocketConnectionError rather than ESocketError
  };
  // With neither address nor host the open fails before a socket call is made. An unresolvable
  // host is reported as a failed connect, in the same form as a refused one; the .invalid ending
  // is reserved and never resolves.
  const Case cases[] = {
      {"no address", "", "", "No address specified", true},
      {"refused", "127.0.0.1", "", "Windows socket error: Connection refused (111), on API 'connect'", false},
      {"unresolvable host", "", "no-such-host.invalid",
       "Windows socket error: Cannot assign requested address (99), on API 'connect'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RefPtr<TSocketTransport> transport = MakeRef<TSocketTransport>();
    transport->SetAddress(c.address);
    transport->SetHost(c.host);
    transport->SetPort(closed_port);
    auto open = [&] { transport->SetOpen(true); };
    ExpectFailure(open, c.connection_error ? typeid(ESocketConnectionError) : typeid(ESocketError), c.message);
    EXPECT_FALSE(transport->IsOpen());
  }
}

}  // namespace
}  // namespace tarnwick
