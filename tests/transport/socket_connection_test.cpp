/*
 * Drives TSocketConnection against scripted loopback peers and checks the blocks exchanged, the
 * events fired and the exact class and text of what is raised. A peer script expects requests and
 * writes replies while the test body opens, calls and closes; promises bring back what the peer
 * saw. Many tests run twice, with callbacks supported, where a transport thread serves the socket,
 * and without, where the caller does. The Transmit tests open only the transport, so no server
 * object is involved. Tests that register a class or request a quit change process-wide state and
 * must undo it.
 */
#include "transport/socket_connection.h"

#include <signal.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/class_id_text.h"
#include "protocol/data_block.h"
#include "protocol/data_dispatch.h"
#include "protocol/exceptions.h"
#include "protocol/variant_conversion.h"
#include "support/loopback_peer.h"
#include "support/scripted_peer.h"
#include "transport/class_registry.h"
#include "transport/quit_signal.h"
#include "transport/quit_signal_testing.h"
#include "transport/transport_thread_testing.h"

namespace tarnwick {
namespace {

const char kServer[] = "QuellbarAppServer.QuellbarServer";

using testing::BlockBytes;
using testing::BodyOf;
using testing::I32;
using testing::MakeBlock;
using testing::PeerConnection;
using testing::RefusingPort;
using Peer = testing::LoopbackPeer;

// ---- wire helpers ----

std::string TextValue(const std::string& ascii) {
  // The length counts characters, not bytes, and each character is followed by a zero byte: "ab"
  // gives length 2 and the four bytes 'a', 0, 'b', 0. This holds for ASCII input only.
  std::string bytes = I32(VT_BSTR) + I32(static_cast<int32_t>(ascii.size()));
  // The braces select the initializer-list constructor, which makes a two-byte string. With
  // parentheses the character would be taken as a repeat count.
  for (char c : ascii) bytes += std::string{c, '\0'};
  return bytes;
}
// An object crosses the wire as a number chosen by the peer, the same number RemoteIdOf later
// reads from the proxy.
std::string DispatchValue(int32_t id) { return I32(VT_DISPATCH) + I32(id); }
std::string IntValue(int32_t value) { return I32(VT_I4) + I32(value); }
std::string NullValue() { return I32(VT_NULL); }

// Answers the create-object request with remote object `id`.
void ServeCreate(PeerConnection& c, int32_t id = 7, const std::string& name = kServer) {
  // The request names the server by its text, or by its class id text when the name is registered,
  // which is why the expected name can be passed in.
  c.Expect(0xDA04, TextValue(name));
  c.WriteBlock(0xDB04, DispatchValue(id));
}

// Comparing class and message as one value lets a single EXPECT_EQ check both, and the stream
// operator prints both when they differ.
struct Failure {
  std::string kind;
  std::string message;
  friend bool operator==(const Failure&, const Failure&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Failure& f) { return out << f.kind << ": " << f.message; }
};

// Runs `action` and reports the exact class and message of what it raised.
Failure FailureOf(const std::function<void()>& action) {
  // Handlers are tried from top to bottom, so the general Exception handler has to stay last or it
  // would swallow the classes named above it.
  try {
    action();
  } catch (const ESocketConnectionError& e) {
    return {"ESocketConnectionError", e.Message()};
  } catch (const ESocketError& e) {
    return {"ESocketError", e.Message()};
  } catch (const EVariantTypeCastError& e) {
    return {"EVariantTypeCastError", e.Message()};
  } catch (const Exception& e) {
    // Looks at the dynamic type, so a class derived from Exception that has no handler here shows
    // up under its own type name and cannot pass for a plain Exception.
    return {typeid(e) == typeid(Exception) ? "Exception" : typeid(e).name(), e.Message()};
  }
  // Marks an action that returned normally, so a missing exception fails the comparison with any
  // expected failure.
  return {"nothing", ""};
}

// A cancellation for connections that nothing cancels.
RefPtr<Cancellation> NeverCancelled() { return MakeRef<Cancellation>(); }

// Opens the protected steps to the tests.
class TestConnection : public TSocketConnection {
 public:
  using TSocketConnection::CloseTransport;
  using TSocketConnection::OpenTransport;
  using TSocketConnection::SetServerObject;
  using TSocketConnection::TransportThread;
  using TSocketConnection::TSocketConnection;
};

// Sets all that a full opening needs; without the server name or the address it fails, as the
// first two opening tests show.
void PointAt(TSocketConnection& connection, int port) {
  connection.SetAddress("127.0.0.1");
  connection.SetPort(port);
  connection.SetServerName(kServer);
}

// Yields -1 when the dispatch object is not a TDataDispatch proxy, a value that matches none of
// the ids the peers hand out.
int32_t RemoteIdOf(const Variant& object) {
  RefPtr<IDispatch> dispatch = ToDispatch(object);
  auto* proxy = dynamic_cast<TDataDispatch*>(dispatch.get());
  return proxy ? proxy->RemoteObjectId() : -1;
}

// Records the events of a connection in order.
struct EventLog {
  // The handlers capture this log, so it must still exist whenever an event fires. A connection
  // destroyed while open fires both disconnect events, and a test that expects those has to
  // declare the log before the connection.
  std::vector<std::string> events;
  void Attach(TCustomConnection& connection) {
    connection.SetBeforeConnect([this](TCustomConnection&) { events.push_back("BeforeConnect"); });
    connection.SetAfterConnect([this](TCustomConnection&) { events.push_back("AfterConnect"); });
    connection.SetBeforeDisconnect([this](TCustomConnection&) { events.push_back("BeforeDisconnect"); });
    connection.SetAfterDisconnect([this](TCustomConnection&) { events.push_back("AfterDisconnect"); });
  }
};

using Events = std::vector<std::string>;

// ---- settings ----

TEST(SocketConnectionSettingsTest, NewConnection) {
  TSocketConnection connection(NeverCancelled());
  EXPECT_EQ(connection.Port(), 211);
  EXPECT_TRUE(connection.SupportCallbacks());
  EXPECT_FALSE(connection.LoginPrompt());
  EXPECT_FALSE(connection.Connected());
  // VT_EMPTY means there has never been a server object. Closing leaves VT_NULL instead, which
  // lets later tests tell a failed opening from a closed connection.
  EXPECT_EQ(connection.ServerObject().Type(), VT_EMPTY);
  for (const std::string& text :
       {connection.Host(), connection.Address(), connection.ServerName(), connection.ServerGUID(),
        connection.InterceptName(), connection.InterceptGUID(), connection.Name()})
    EXPECT_EQ(text, "");
}

TEST(SocketConnectionSettingsTest, HostAndAddressEmptyEachOther) {
  struct Case {
    std::vector<std::pair<char, std::string>> writes;  // 'h' Host, 'a' Address
    std::string host, address;
  };
  const Case cases[] = {
      {{{'h', "server"}}, "server", ""},
      {{{'a', "10.0.0.1"}, {'h', "server"}}, "server", ""},
      {{{'h', "server"}, {'a', "10.0.0.1"}}, "", "10.0.0.1"},
      {{{'h', "server"}, {'h', ""}}, "", ""},
      {{{'h', "server"}, {'a', ""}}, "server", ""},
      {{{'a', "10.0.0.1"}, {'h', ""}}, "", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    TSocketConnection connection(NeverCancelled());
    std::string trace;
    for (const auto& [what, value] : c.writes) {
      if (what == 'h')
        connection.SetHost(value);
      else
        connection.SetAddress(value);
      trace += Format("%c='%s' ", what, value.c_str());
    }
    EXPECT_EQ(connection.Host(), c.host) << trace;
    EXPECT_EQ(connection.Address(), c.address) << trace;
  }
}

constexpr GUID kRegisteredId{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr GUID kUnknownId{0x0BADF00D, 0x1, 0x2, {9, 9, 9, 9, 9, 9, 9, 9}};

// The class id pair of a connection: the server's or the interceptor's.
struct ClassIdPair {
  // Wrapping the accessors in functions lets one test body run unchanged on both pairs.
  const char* name;
  // Returns a reference, so the lambdas stored here must spell out their return type. Otherwise
  // they would return a copy, and the reference would point to a destroyed temporary.
  std::function<const std::string&(TStreamedConnection&)> get_name;
  std::function<void(TStreamedConnection&, const std::string&)> set_name;
  std::function<std::string(TStreamedConnection&)> get_guid;
  std::function<void(TStreamedConnection&, const std::string&)> set_guid;
};

class ClassIdSettingTest : public ::testing::TestWithParam<ClassIdPair> {
 protected:
  void SetUp() override {
    ClassRegistration registration;
    registration.name = "Tarnwick.Registered";
    registration.class_id = kRegisteredId;
    ClassRegistry::Instance().Register(registration);
  }
  // The registry is one shared instance, so an entry left behind would still be found by later
  // tests in the same process.
  void TearDown() override { ClassRegistry::Instance().Unregister(kRegisteredId); }
};

// Writing a name looks up its class id at once and clears the id when nothing matches. Writing an
// id replaces the name only when the registry has one for it, so an unknown or empty id leaves the
// old name standing.
TEST_P(ClassIdSettingTest, NameAndClassIdFollowTheRegistry) {
  const ClassIdPair& p = GetParam();
  TSocketConnection c(NeverCancelled());

  p.set_name(c, "Tarnwick.Registered");
  EXPECT_EQ(p.get_guid(c), ClassIdText(kRegisteredId));
  p.set_name(c, "Not.Registered");
  EXPECT_EQ(p.get_guid(c), "") << "not found: all zero";
  EXPECT_EQ(p.get_name(c), "Not.Registered");

  p.set_guid(c, ClassIdText(kUnknownId));
  EXPECT_EQ(p.get_guid(c), ClassIdText(kUnknownId));
  EXPECT_EQ(p.get_name(c), "Not.Registered") << "no name registered for it";
  // Lower case is accepted; the registered name replaces the old one.
  std::string lower = ClassIdText(kRegisteredId);
  // tolower is defined only for values of unsigned char and EOF, hence the inner cast from a char
  // that may be signed.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  p.set_guid(c, lower);
  EXPECT_EQ(p.get_guid(c), ClassIdText(kRegisteredId));
  EXPECT_EQ(p.get_name(c), "Tarnwick.Registered");

  EXPECT_EQ(FailureOf([&] { p.set_guid(c, "{not a class id}"); }).message, "Invalid class string");
  EXPECT_EQ(p.get_guid(c), ClassIdText(kRegisteredId)) << "a failed write changes nothing";

  p.set_guid(c, "");
  EXPECT_EQ(p.get_guid(c), "");
  EXPECT_EQ(p.get_name(c), "Tarnwick.Registered") << "the name stays";

  // Only the first 8 bytes decide whether a class id reads as set.
  p.set_guid(c, "{00000000-0000-0000-FFFF-FFFFFFFFFFFF}");
  EXPECT_EQ(p.get_guid(c), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ClassIdSettingTest,
    ::testing::Values(ClassIdPair{"Server", [](TStreamedConnection& c) -> const std::string& { return c.ServerName(); },
                                  [](TStreamedConnection& c, const std::string& v) { c.SetServerName(v); },
                                  [](TStreamedConnection& c) { return c.ServerGUID(); },
                                  [](TStreamedConnection& c, const std::string& v) { c.SetServerGUID(v); }},
                      ClassIdPair{"Intercept",
                                  [](TStreamedConnection& c) -> const std::string& { return c.InterceptName(); },
                                  [](TStreamedConnection& c, const std::string& v) { c.SetInterceptName(v); },
                                  [](TStreamedConnection& c) { return c.InterceptGUID(); },
                                  [](TStreamedConnection& c, const std::string& v) { c.SetInterceptGUID(v); }}),
    [](const ::testing::TestParamInfo<ClassIdPair>& info) { return info.param.name; });

TEST(SocketConnectionSettingsTest, ConnectedFailsForAServerObjectThatIsNoObject) {
  TestConnection connection(NeverCancelled());
  // Connected asks the server object itself, so a value that cannot be read as an object makes
  // even this query raise.
  connection.SetServerObject(Variant::FromInt32(5));
  EXPECT_EQ(FailureOf([&] { (void)connection.Connected(); }),
            (Failure{"EVariantTypeCastError", "Could not convert variant of type (Integer) into type (Dispatch)"}));
  // Replaces the integer before the connection is destroyed, since Connected raises for as long as
  // it is there.
  connection.SetServerObject(Variant::Null());
}

// ---- opening and closing ----

class OpeningTest : public ::testing::TestWithParam<bool> {  // SupportCallbacks
 protected:
  void Configure(TSocketConnection& connection, int port) {
    // Set before any opening, as this write closes an open connection even when the value is
    // unchanged.
    connection.SetSupportCallbacks(GetParam());
    PointAt(connection, port);
  }
};

TEST_P(OpeningTest, WithoutServerTextFailsBeforeAnySocket) {
  struct Case {
    std::string name, message;
  };
  // The connection's name is placed between two fixed parts of the message, so an empty name
  // leaves a comma followed by two spaces.
  const Case cases[] = {
      {"", "Cannot connect,  must contain a valid ServerName or ServerGUID"},
      {"Link", "Cannot connect, Link must contain a valid ServerName or ServerGUID"},
  };
  for (const Case& c : cases) {
    TestConnection connection(NeverCancelled());
    connection.SetSupportCallbacks(GetParam());
    connection.SetName(c.name);
    connection.SetAddress("127.0.0.1");  // never reached
    EventLog log;
    log.Attach(connection);
    EXPECT_EQ(FailureOf([&] { connection.SetConnected(true); }), (Failure{"Exception", c.message}));
    // BeforeConnect fires before the settings are checked, and after the failure neither
    // AfterConnect nor a disconnect event follows.
    EXPECT_EQ(log.events, Events{"BeforeConnect"});
    EXPECT_FALSE(connection.TransportThread());
    EXPECT_EQ(connection.ServerObject().Type(), VT_EMPTY);
  }
}

TEST_P(OpeningTest, WithoutAddressFailsAfterBeforeConnect) {
  TestConnection connection(NeverCancelled());
  connection.SetSupportCallbacks(GetParam());
  // With a server name present the earlier check passes, and the missing address is what stops the
  // opening.
  connection.SetServerName(kServer);
  EventLog log;
  log.Attach(connection);
  EXPECT_EQ(FailureOf([&] { connection.SetConnected(true); }),
            (Failure{"ESocketConnectionError", "No address specified"}));
  EXPECT_EQ(log.events, Events{"BeforeConnect"});
  EXPECT_FALSE(connection.TransportThread());
}

TEST_P(OpeningTest, CreatesTheServerObjectAndFreesItAtClosing) {
  // Carries the peer's findings to the test body. Waiting on its future also makes sure the peer
  // has seen the close before the result is judged.
  std::promise<std::optional<std::vector<int32_t>>> after_create;
  Peer peer([&](PeerConnection& c, int) {
    ServeCreate(c, 7);
    c.Expect(0xDA05, IntValue(7));  // the connection held the only reference
    after_create.set_value(c.BlocksUntilClose());
  });
  TSocketConnection connection(NeverCancelled());
  Configure(connection, peer.Port());
  EventLog log;
  log.Attach(connection);

  connection.SetConnected(true);
  EXPECT_TRUE(connection.Connected());
  EXPECT_EQ(connection.ServerObject().Type(), VT_DISPATCH);
  EXPECT_EQ(RemoteIdOf(connection.ServerObject()), 7);
  connection.SetConnected(true);  // open already: nothing sent, no event

  connection.SetConnected(false);
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(connection.ServerObject().Type(), VT_NULL);
  // An optional without a value never equals a vector, so this requires a list that is present and
  // empty, not just the absence of blocks.
  EXPECT_EQ(after_create.get_future().get(), std::vector<int32_t>{}) << "closed with nothing more sent";
  EXPECT_EQ(log.events, (Events{"BeforeConnect", "AfterConnect", "BeforeDisconnect", "AfterDisconnect"}));
  connection.SetConnected(false);  // closed already
  EXPECT_EQ(log.events.size(), 4u);
}

TEST_P(OpeningTest, ACopyHeldByTheCallerIsNeverFreedOverTheWire) {
  std::promise<std::optional<std::vector<int32_t>>> after_create;
  Peer peer([&](PeerConnection& c, int) {
    ServeCreate(c, 3);
    after_create.set_value(c.BlocksUntilClose());
  });
  // Declared outside the inner block so that it outlives the connection it was copied from.
  Variant copy;
  {
    TSocketConnection connection(NeverCancelled());
    Configure(connection, peer.Port());
    connection.SetConnected(true);
    // This is a second reference to the object. Closing drops only the connection's own, so the
    // object is not released and no 0xDA05 request goes out, unlike in the test above.
    copy = connection.ServerObject();
  }
  EXPECT_EQ(after_create.get_future().get(), std::vector<int32_t>{});
  ClearValue(copy);  // detached by now: sends nothing and touches nothing
}

TEST_P(OpeningTest, ARegisteredNameIsSentAsItsClassId) {
  ClassRegistration registration;
  registration.name = kServer;
  registration.class_id = kRegisteredId;
  // Must come before Configure, because the class id is looked up when the server name is written
  // and not when the connection opens.
  ClassRegistry::Instance().Register(registration);
  Peer peer([&](PeerConnection& c, int) { ServeCreate(c, 1, ClassIdText(kRegisteredId)); });
  {
    TSocketConnection connection(NeverCancelled());
    Configure(connection, peer.Port());
    EXPECT_EQ(connection.ServerGUID(), ClassIdText(kRegisteredId));
    connection.SetConnected(true);
    EXPECT_TRUE(connection.Connected());
    Variant keep = connection.ServerObject();  // so closing sends no free-object request
    connection.SetConnected(false);
  }
  ClassRegistry::Instance().Unregister(kRegisteredId);
}

TEST_P(OpeningTest, ReopeningMakesANewTransportAndANewObject) {
  Peer peer(
      [&](PeerConnection& c, int index) {
        // The first opening gets object 10 and the second 11, so the ids show which opening an
        // object belongs to.
        ServeCreate(c, 10 + index);
        c.BlocksUntilClose();
      },
      2);
  // Declared after the peer and so destroyed before it. The second opening is still open when the
  // test ends, and its closing lets the script's last BlocksUntilClose return.
  TSocketConnection connection(NeverCancelled());
  Configure(connection, peer.Port());
  connection.SetConnected(true);
  // Keeps the first proxy alive across the reopening, to show that it still reports its own id 10
  // and is not redirected to the new object.
  Variant first = connection.ServerObject();
  connection.SetConnected(false);
  connection.SetConnected(true);
  EXPECT_EQ(RemoteIdOf(connection.ServerObject()), 11);
  EXPECT_EQ(RemoteIdOf(first), 10);
}

TEST_P(OpeningTest, DestroyingAnOpenConnectionClosesItOnce) {
  Peer peer([&](PeerConnection& c, int) {
    ServeCreate(c);
    c.BlocksUntilClose();
  });
  EventLog log;
  {
    TSocketConnection connection(NeverCancelled());
    Configure(connection, peer.Port());
    connection.SetConnected(true);
    // Attached after the opening, so the log holds only the events of the closing.
    log.Attach(connection);
  }
  EXPECT_EQ(log.events, (Events{"BeforeDisconnect", "AfterDisconnect"}));
}

TEST_P(OpeningTest, LoginEventsFrameASuccessfulOpening) {
  Peer peer([&](PeerConnection& c, int) {
    ServeCreate(c);
    c.BlocksUntilClose();
  });
  TSocketConnection connection(NeverCancelled());
  Configure(connection, peer.Port());
  connection.SetLoginPrompt(true);
  EventLog log;
  log.Attach(connection);
  connection.SetOnGetUsername([&](TCustomConnection&, std::string& user) {
    log.events.push_back("GetUsername '" + user + "'");
    user = "alice";
  });
  connection.SetOnLogin([&](TCustomConnection&, const std::string& user, const std::string& password) {
    log.events.push_back("Login " + user + " '" + password + "'");
  });

  connection.SetConnected(true);
  connection.SetConnected(true);
  // The user name is asked for before BeforeConnect, starting from an empty text, and the answer
  // reaches OnLogin after AfterConnect. The second write found the connection open and added
  // nothing.
  EXPECT_EQ(log.events, (Events{"GetUsername ''", "BeforeConnect", "AfterConnect", "Login alice ''"}));

  // A failed opening runs no OnLogin.
  connection.SetConnected(false);
  log.events.clear();
  // Makes the next opening fail before it needs a peer; the script above serves only one
  // connection.
  connection.SetAddress("");
  EXPECT_EQ(FailureOf([&] { connection.SetConnected(true); }).message, "No address specified");
  // The user name starts empty again, so the earlier answer "alice" is not carried over to a new
  // opening.
  EXPECT_EQ(log.events, (Events{"GetUsername ''", "BeforeConnect"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, OpeningTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Threaded" : "Direct"; });

// What the peer does with the create-object request, and what opening raises.
struct OpeningFailureCase {
  const char* name;
  std::function<void(PeerConnection&)> answer;  // null: nothing listens
  Failure expected;
};

class OpeningFailureTest : public ::testing::TestWithParam<std::tuple<OpeningFailureCase, bool>> {};

TEST_P(OpeningFailureTest, ClosesTheTransportAndLeavesTheServerObject) {
  // Not a structured binding: clang 14 cannot capture one in a lambda.
  const OpeningFailureCase& c = std::get<0>(GetParam());
  const bool threaded = std::get<1>(GetParam());
  std::promise<bool> peer_saw_close;
  // Optional because the NothingListens case has no peer; there the connection is pointed at a
  // port that refuses.
  std::optional<Peer> peer;
  if (c.answer) {
    peer.emplace([&](PeerConnection& connection, int) {
      connection.Expect(0xDA04, TextValue(kServer));
      c.answer(connection);
      std::optional<std::vector<int32_t>> rest = connection.BlocksUntilClose();
      // A missing list counts as well as an empty one, since some scripts close or reset their own
      // side first. What fails the test is a further block, such as a free-object request.
      peer_saw_close.set_value(!rest || rest->empty());
    });
  } else {
    // Fulfilled at once, as there is no script to do it and the get() below would otherwise wait
    // for ever.
    peer_saw_close.set_value(true);
  }
  TestConnection connection(NeverCancelled());
  connection.SetSupportCallbacks(threaded);
  PointAt(connection, peer ? peer->Port() : RefusingPort());
  EventLog log;
  log.Attach(connection);

  EXPECT_EQ(FailureOf([&] { connection.SetConnected(true); }), c.expected);
  EXPECT_FALSE(connection.Connected());
  EXPECT_EQ(connection.ServerObject().Type(), VT_EMPTY);
  EXPECT_FALSE(connection.TransportThread());
  EXPECT_TRUE(peer_saw_close.get_future().get()) << "the transport is closed";
  EXPECT_EQ(log.events, Events{"BeforeConnect"});
}

// Six peer behaviours in two modes give twelve tests, with names such as ClosesThreaded. Both
// modes must raise the same failure. Note that a bad signature and a negative size share the text
// "Invalid data packet" but differ in class: Exception for the first, ESocketConnectionError for
// the second.
INSTANTIATE_TEST_SUITE_P(
    Peers, OpeningFailureTest,
    ::testing::Combine(
        ::testing::Values(
            OpeningFailureCase{"ErrorReply",
                               [](PeerConnection& c) { c.WriteBlock(0xDB01, TextValue("Server says no")); },
                               {"Exception", "Server says no"}},
            OpeningFailureCase{"Closes",
                               [](PeerConnection& c) { c.Close(); },
                               {"ESocketConnectionError", "Error reading from socket"}},
            OpeningFailureCase{"Resets",
                               [](PeerConnection& c) { c.Reset(); },
                               {"ESocketError", "Windows socket error: Connection reset by peer (104), on API 'recv'"}},
            OpeningFailureCase{
                "BadSignature", [](PeerConnection& c) { c.Write(I32(0xDC04)); }, {"Exception", "Invalid data packet"}},
            OpeningFailureCase{"NegativeSize",
                               [](PeerConnection& c) { c.Write(I32(0xDB04) + I32(-8)); },
                               {"ESocketConnectionError", "Invalid data packet"}},
            OpeningFailureCase{"NothingListens",
                               nullptr,
                               {"ESocketError", "Windows socket error: Connection refused (111), on API 'connect'"}}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<OpeningFailureCase, bool>>& info) {
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Threaded" : "Direct");
    });

TEST(SocketConnectionTest, AServerRequestDuringTheWaitIsAnsweredAndTheWaitGoesOn) {
  Peer peer([&](PeerConnection& c, int) {
    // The peer holds back its create reply until its own request has been answered. A wait that
    // did not serve requests would leave both sides waiting for each other.
    c.Expect(0xDA04, TextValue(kServer));
    c.WriteBlock(0xDA10);           // which servers do you offer?
    c.Expect(0xDB10, NullValue());  // none
    c.WriteBlock(0xDB04, DispatchValue(5));
    c.BlocksUntilClose();
  });
  TSocketConnection connection(NeverCancelled());
  PointAt(connection, peer.Port());
  connection.SetConnected(true);
  EXPECT_EQ(RemoteIdOf(connection.ServerObject()), 5);
}

// Which writes close an open connection.
TEST(SocketConnectionTest, SettingWritesCloseAnOpenConnectionOnlyWhereTheyMust) {
  struct Case {
    const char* write;
    std::function<void(TSocketConnection&)> apply;
    bool stays_open;
  };
  // Host, Address, Port and LoginPrompt leave an open connection alone. ServerName closes it only
  // when the text changes, while the class ids and SupportCallbacks close it even when the value
  // written is the one already there, as with the empty ServerGUID and the repeated true.
  const Case cases[] = {
      {"Host", [](TSocketConnection& c) { c.SetHost("elsewhere"); }, true},
      {"Address", [](TSocketConnection& c) { c.SetAddress("10.9.9.9"); }, true},
      {"Port", [](TSocketConnection& c) { c.SetPort(1); }, true},
      {"LoginPrompt", [](TSocketConnection& c) { c.SetLoginPrompt(true); }, true},
      {"same ServerName", [](TSocketConnection& c) { c.SetServerName(kServer); }, true},
      {"other ServerName", [](TSocketConnection& c) { c.SetServerName("Other.Server"); }, false},
      {"ServerGUID", [](TSocketConnection& c) { c.SetServerGUID(""); }, false},
      {"InterceptName", [](TSocketConnection& c) { c.SetInterceptName("Some.Intercept"); }, false},
      {"InterceptGUID", [](TSocketConnection& c) { c.SetInterceptGUID(""); }, false},
      {"same SupportCallbacks", [](TSocketConnection& c) { c.SetSupportCallbacks(true); }, false},
  };
  for (const Case& c : cases) {
    // Each row gets its own peer and connection, because a write that closes the connection uses
    // up the one the script serves.
    Peer peer([&](PeerConnection& connection, int) {
      ServeCreate(connection);
      connection.BlocksUntilClose();
    });
    TSocketConnection connection(NeverCancelled());
    PointAt(connection, peer.Port());
    connection.SetConnected(true);
    c.apply(connection);
    EXPECT_EQ(connection.Connected(), c.stays_open) << c.write;
  }
  // On a closed connection the mode only changes.
  TSocketConnection closed(NeverCancelled());
  closed.SetSupportCallbacks(false);
  EXPECT_FALSE(closed.SupportCallbacks());
}

TEST(SocketConnectionTest, ListServersOnAClosedConnectionOpensAndClosesAroundOneRequest) {
  Peer peer(
      [&](PeerConnection& c, int index) {
        // The list request is the first block to arrive, which shows that no server object is
        // created beforehand.
        c.Expect(0xDA12, "");
        if (index == 0)
          c.WriteBlock(0xDB12, TextValue("Only.Server"));
        else
          c.WriteBlock(0xDB01, TextValue("No list for you"));
        EXPECT_EQ(c.BlocksUntilClose(), std::vector<int32_t>{});
      },
      2);
  TestConnection connection(NeverCancelled());
  // No server name is set on purpose: a full opening would fail without one, but listing servers
  // needs only the address and port.
  connection.SetAddress("127.0.0.1");
  connection.SetPort(peer.Port());
  EventLog log;
  log.Attach(connection);

  Variant servers = connection.ListServers();
  EXPECT_EQ(ToLocalText(servers), "Only.Server");
  EXPECT_FALSE(connection.TransportThread());
  EXPECT_EQ(FailureOf([&] { connection.ListServers(); }), (Failure{"Exception", "No list for you"}));
  // The transport opened for the request must also be closed when the reply is an error that
  // raises.
  EXPECT_FALSE(connection.TransportThread());
  EXPECT_FALSE(connection.Connected());
  // The transport was opened and closed twice without a connection event, since the connection
  // itself never counted as opened.
  EXPECT_TRUE(log.events.empty());
}

// ---- Transmit ----

class TransmitTest : public ::testing::Test {
 protected:
  // Opens the transport alone, with no server name and no create-object request, so the first
  // block a peer script sees is the one the test transmits.
  void Open(int port) {
    connection_.SetAddress("127.0.0.1");
    connection_.SetPort(port);
    connection_.OpenTransport();
  }
  TestConnection connection_{QuitCancellation()};  // a quit ends its waits
};

TEST_F(TransmitTest, AnIdleFailureReachesTheNextCallAndLaterCallsDoNotWaitForEver) {
  Peer peer([&](PeerConnection& c, int) { c.Close(); });
  Open(peer.Port());
  // Once the thread has ended, its failure is already queued, so the first call meets it for
  // certain and does not race the peer's close.
  ASSERT_TRUE(WaitForEnd(*connection_.TransportThread(), std::chrono::seconds(60)));

  EXPECT_EQ(FailureOf([&] { connection_.Transmit(MakeBlock(0xDA03), true); }),
            (Failure{"ESocketConnectionError", "Error reading from socket"}));
  // The failure is taken and the thread is gone: nothing will ever answer.
  EXPECT_EQ(FailureOf([&] { connection_.Transmit(MakeBlock(0xDA03), true); }),
            (Failure{"Exception", "Expected return value not received"}));
  // A call that asks for no reply returns nothing here instead of raising.
  EXPECT_FALSE(connection_.Transmit(MakeBlock(0xDA05), false));

  connection_.CloseTransport();  // returns at once: nothing left to wait for
  EXPECT_FALSE(connection_.TransportThread());
}

TEST_F(TransmitTest, AfterCloseTransportNothingIsSentAndNothingReturned) {
  std::promise<std::optional<std::vector<int32_t>>> received;
  Peer peer([&](PeerConnection& c, int) {
    c.Expect(0xDA03, "first");
    c.WriteBlock(0xDB03, "reply");
    received.set_value(c.BlocksUntilClose());
  });
  Open(peer.Port());
  RefPtr<IDataBlock> reply = connection_.Transmit(MakeBlock(0xDA03, "first"), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(BodyOf(reply), "reply");

  connection_.CloseTransport();
  // Returns nothing although a reply was asked for. This differs from a thread that ended by
  // itself on a transport not yet closed, where the same call raises.
  EXPECT_FALSE(connection_.Transmit(MakeBlock(0xDA03, "late"), true));
  EXPECT_FALSE(connection_.Transmit(MakeBlock(0xDA05, "late"), false));
  EXPECT_EQ(received.get_future().get(), std::vector<int32_t>{});
}

TEST_F(TransmitTest, WhatAnOldOpeningLeftQueuedNeverReachesTheNextOne) {
  Peer peer(
      [&](PeerConnection& c, int index) {
        // The first opening leaves both a reply and a failure behind. The stale reply has the same
        // signature as the fresh one, so only its body can tell them apart.
        if (index == 0) {
          c.WriteBlock(0xDB03, "stale reply");
          c.Close();  // and a failure after it
          c.BlocksUntilClose();
          return;
        }
        c.Expect(0xDA03, "fresh");
        c.WriteBlock(0xDB03, "fresh reply");
        c.BlocksUntilClose();
      },
      2);
  Open(peer.Port());
  // Waiting for the thread's end ensures that both leftovers are queued before the transport is
  // closed, so the next opening really has something to be kept from.
  ASSERT_TRUE(WaitForEnd(*connection_.TransportThread(), std::chrono::seconds(60)));
  connection_.CloseTransport();

  connection_.OpenTransport();
  RefPtr<IDataBlock> reply = connection_.Transmit(MakeBlock(0xDA03, "fresh"), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(BodyOf(reply), "fresh reply");
}

TEST_F(TransmitTest, AQuitRequestEndsTheWait) {
  Peer peer([&](PeerConnection& c, int) {
    c.Expect(0xDA02, "call");
    // Requested only after the call has arrived, so the request was sent and the quit can only
    // affect the wait for its reply.
    RequestQuit();
    c.BlocksUntilClose();
  });
  Open(peer.Port());
  // The quit shows up as a missing reply, not as the "Interrupted" text that the cancellation
  // itself would raise.
  EXPECT_EQ(FailureOf([&] { connection_.Transmit(MakeBlock(0xDA02, "call"), true); }),
            (Failure{"Exception", "Expected return value not received"}));
  connection_.CloseTransport();
  // The quit stays recorded for the whole process and would end waits in later tests that use
  // QuitCancellation().
  ClearQuitRequest();
}

TEST(QuitSignalTest, SigintWhileACallWaitsEndsTheWait) {
  InstallQuitSignalHandling();  // before any thread of this test starts
  {
    // The inner block destroys the connection and the peer before the signal handling is removed
    // below.
    Peer peer([&](PeerConnection& c, int) {
      c.Expect(0xDA02, "call");
      // Sent to the process from inside the script once the call has arrived, so a real signal,
      // and not a direct RequestQuit, has to end the wait.
      kill(getpid(), SIGINT);
      c.BlocksUntilClose();
    });
    TestConnection connection(QuitCancellation());
    connection.SetAddress("127.0.0.1");
    connection.SetPort(peer.Port());
    connection.OpenTransport();
    EXPECT_EQ(FailureOf([&] { connection.Transmit(MakeBlock(0xDA02, "call"), true); }),
              (Failure{"Exception", "Expected return value not received"}));
  }
  RemoveQuitSignalHandling();
  ClearQuitRequest();
}

TEST(DirectTransmitTest, ReturnsTheNextBlockWhateverItsKindAndPollsWithoutWaiting) {
  Peer peer([&](PeerConnection& c, int) {
    c.Expect(0xDA03, "one");
    // Everything below is in the socket before the next call reads.
    c.Write(BlockBytes(0xDA10, "") + BlockBytes(0xDB02, "next") + BlockBytes(0xDB01, TextValue("late error")));
    c.BlocksUntilClose();
  });
  TestConnection connection(NeverCancelled());
  connection.SetSupportCallbacks(false);
  connection.SetAddress("127.0.0.1");
  connection.SetPort(peer.Port());
  connection.OpenTransport();

  // Waits for a reply to 0xDA03 but gets the server's 0xDA10 request, because in this mode the
  // next block is handed over unexamined by kind.
  RefPtr<IDataBlock> first = connection.Transmit(MakeBlock(0xDA03, "one"), true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->ReadSignature(), 0xDA10) << "no serving in direct mode";
  // The false means no reply is awaited, yet a block that has already arrived is still read and
  // returned.
  RefPtr<IDataBlock> second = connection.Transmit(MakeBlock(0xDA05, "two"), false);
  ASSERT_TRUE(second);
  EXPECT_EQ(BodyOf(second), "next");
  // An error block raises its text even from a call that asked for no reply, so an error can
  // surface in a call later than the one it belongs to.
  EXPECT_EQ(FailureOf([&] { connection.Transmit(MakeBlock(0xDA05, "three"), false); }),
            (Failure{"Exception", "late error"}));
  EXPECT_FALSE(connection.Transmit(MakeBlock(0xDA05, "four"), false)) << "nothing has begun to arrive";
  connection.CloseTransport();
}

}  // namespace
}  // namespace tarnwick
