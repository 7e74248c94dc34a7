/*
 * Checks the blocking client socket against real loopback connections: opening by host, address or
 * service, the order of notifications, frozen settings, sending and receiving, and what is left
 * after a close or an error. Most tests connect first and accept afterwards on the same thread,
 * which works because the system completes the connection in the listener's queue. A recording
 * wrapper notes events and the state seen inside the handlers, since much of that state is gone
 * once the socket has closed. Saved descriptor numbers then show whether the system's side was
 * released too.
 */
#include "transport/client_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/exceptions.h"
#include "support/loopback_peer.h"

namespace tarnwick {
namespace {

using testing::Fd;
using testing::Listener;
using testing::ResetConnection;

// A port on which nobody listens (just freed).
uint16_t ClosedPort() { return Listener().port; }

void WaitReadable(int fd) {
  // The wait is bounded at five seconds so that a lost message fails instead of hanging. poll also
  // returns for a close or a reset, so this serves to await those as well. A failed check leaves
  // only this helper, and the calling test goes on.
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(poll(&entry, 1, 5000), 1) << "nothing arrived";
}

// F_GETFD fails for a number that isn't open. The answer means something only while nothing else
// has been opened, since the system reuses the lowest free number.
bool IsOpenDescriptor(int fd) { return fcntl(fd, F_GETFD) != -1; }

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
}

// Connects `client` as a blocking socket to `listener`; returns the peer's end.
Fd ConnectBlocking(TClientSocket& client, Listener& listener) {
  client.SetClientType(ctBlocking);
  client.SetAddress("127.0.0.1");
  client.SetPort(listener.port);
  // This returns before anyone accepts: the handshake finishes in the listener's queue, and Accept
  // then picks the connection up.
  client.SetActive(true);
  return listener.Accept();
}

// A blocking client that records its notifications.
struct RecordingClient {
  // The handlers below capture this object's address, so a recorder has to stay where it was
  // built.
  TClientSocket client;
  std::vector<std::string> events;
  // Stays -1 when Lookup never fires, which lets a test tell "no descriptor seen" from a real one.
  int handle_at_lookup = -1;
  std::string peer_at_connecting;
  int port_at_connecting = -1;

  explicit RecordingClient(TClientType type = ctBlocking) {
    client.SetClientType(type);
    // The descriptor is noted this early because a failed open leaves the object with
    // INVALID_SOCKET, and the number is needed to check that it was really closed.
    client.OnLookup = [this](TClientSocket&, TCustomWinSocket& socket) {
      events.push_back("Lookup");
      handle_at_lookup = socket.SocketHandle();
    };
    // The peer address is copied while the attempt is under way, as a closed socket reports zeros
    // for it.
    client.OnConnecting = [this](TClientSocket&, TCustomWinSocket& socket) {
      events.push_back("Connecting");
      peer_at_connecting = AddressText(socket.PeerAddress());
      port_at_connecting = ntohs(socket.PeerAddress().sin_port);
    };
    client.OnConnect = [this](TClientSocket&, TCustomWinSocket&) { events.push_back("Connect"); };
    client.OnDisconnect = [this](TClientSocket&, TCustomWinSocket&) { events.push_back("Disconnect"); };
  }
};

using Events = std::vector<std::string>;

TEST(ClientSocketTest, ConnectsByHostOrAddressAndCloses) {
  struct Case {
    const char* name;
    const char* host;
    const char* address;
  };
  // In "127.1" the last number fills the three remaining bytes, so it means 127.0.0.1. The last
  // case shows that a host, when given, makes the address irrelevant, and that its letter case
  // doesn't matter.
  const Case cases[] = {
      {"address", "", "127.0.0.1"},
      {"short dotted address", "", "127.1"},
      {"host name", "localhost", ""},
      {"host wins over junk address", "LOCALHOST", "not-an-address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    RecordingClient recorder;
    TClientSocket& client = recorder.client;
    client.SetHost(c.host);
    client.SetAddress(c.address);
    client.SetPort(listener.port);
    client.SetActive(true);
    Fd peer = listener.Accept();

    EXPECT_EQ(recorder.events, (Events{"Lookup", "Connecting", "Connect"}));
    EXPECT_TRUE(client.Active());
    EXPECT_TRUE(client.Socket().Connected());
    EXPECT_EQ(AddressText(client.Socket().PeerAddress()), "127.0.0.1");
    EXPECT_EQ(ntohs(client.Socket().PeerAddress().sin_port), listener.port);
    // Saved before the close, after which the object no longer knows its old descriptor.
    int handle = client.Socket().SocketHandle();

    client.SetActive(false);
    EXPECT_EQ(recorder.events.back(), "Disconnect");
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Socket().Connected());
    EXPECT_EQ(client.Socket().SocketHandle(), INVALID_SOCKET);
    EXPECT_EQ(client.Socket().PeerAddress().sin_addr.s_addr, 0u);
    EXPECT_EQ(client.Socket().PeerAddress().sin_port, 0);
    EXPECT_FALSE(IsOpenDescriptor(handle));
    char byte;
    // The client sent nothing, so the first result the peer gets is the end of the stream.
    EXPECT_EQ(recv(peer.Get(), &byte, 1, 0), 0) << "peer should see the close";
  }
}

TEST(ClientSocketTest, KeepaliveEndsAVanishedPeerWithinMinutes) {
  Listener listener;
  TClientSocket client;
  Fd peer = ConnectBlocking(client, listener);
  const int fd = client.Socket().SocketHandle();
  // The value starts at -1, so an option that can't be read doesn't pass for a plausible setting.
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // From the last sign of life to the failure: the idle time, then every
  // unanswered probe.
  const int give_up_seconds =
      option(IPPROTO_TCP, TCP_KEEPIDLE) + option(IPPROTO_TCP, TCP_KEEPINTVL) * option(IPPROTO_TCP, TCP_KEEPCNT);
  // For example, 60 s idle with 6 probes 10 s apart gives 60 + 10 * 6 = 120, inside the range of
  // 60 to 300. The usual Linux defaults, 7200 + 75 * 9 = 7875, would fail the upper bound.
  EXPECT_GE(give_up_seconds, 60) << "a slow peer needs time to answer";
  EXPECT_LE(give_up_seconds, 5 * 60);
}

TEST(ClientSocketTest, FailedOpenLeavesSocketClosed) {
  const uint16_t closed_port = ClosedPort();
  struct Case {
    const char* name;
    TClientType type;
    const char* host;
    const char* address;
    const char* message;  // exact, or empty to check only the API name
    Events events;
    const char* peer_at_connecting;
  };
  const Case cases[] = {
      {"refused",
       ctBlocking,
       "",
       "127.0.0.1",
       "Windows socket error: Connection refused (111), on API 'connect'",
       {"Lookup", "Connecting", "Disconnect"},
       "127.0.0.1"},
      {"unresolvable host",
       ctBlocking,
       "no-such-host.invalid",
       "",
       "Windows socket error: Cannot assign requested address (99), on API 'connect'",
       {"Lookup", "Connecting", "Disconnect"},
       "0.0.0.0"},
      {"junk address", ctBlocking, "", "not-an-address", "", {"Lookup", "Connecting", "Disconnect"}, "255.255.255.255"},
      {"no address", ctBlocking, "", "", "No address specified", {"Lookup", "Disconnect"}, ""},
      {"non-blocking kind", ctNonBlocking, "", "127.0.0.1", "Non-blocking client sockets are not supported", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClient recorder(c.type);
    TClientSocket& client = recorder.client;
    client.SetHost(c.host);
    client.SetAddress(c.address);
    client.SetPort(closed_port);
    try {
      client.SetActive(true);
      ADD_FAILURE() << "open succeeded";
    } catch (const ESocketError& e) {
      // With an empty expected message only the fixed start and end are compared, so the system's
      // error text in between may vary.
      if (*c.message) {
        EXPECT_EQ(e.Message(), c.message);
      } else {
        EXPECT_TRUE(e.Message().starts_with("Windows socket error: ") && e.Message().ends_with(", on API 'connect'"))
            << e.Message();
      }
    }
    EXPECT_EQ(recorder.events, c.events);
    EXPECT_EQ(recorder.peer_at_connecting, c.peer_at_connecting);
    EXPECT_FALSE(client.Active());
    EXPECT_FALSE(client.Socket().Connected());
    EXPECT_EQ(client.Socket().SocketHandle(), INVALID_SOCKET);
    // The non-blocking case never reaches Lookup and has no descriptor to check. In the other
    // cases the one seen there must be closed, or each failed open would leak it.
    if (recorder.handle_at_lookup >= 0) {
      EXPECT_FALSE(IsOpenDescriptor(recorder.handle_at_lookup));
    }
  }
}

TEST(ClientSocketTest, ServiceReplacesPort) {
  const struct {
    const char* service;
    int port;
  } cases[] = {{"http", 80}, {"no-such-service", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    RecordingClient recorder;
    recorder.client.SetAddress("127.0.0.1");
    // A port that differs from both expected results, so finding 80 or 0 later proves that the
    // service name took its place. An unknown service gives 0 and doesn't fall back to this port.
    recorder.client.SetPort(ClosedPort());
    recorder.client.SetService(c.service);
    try {
      recorder.client.SetActive(true);  // whether anything listens there does not matter
    } catch (const ESocketError&) {
    }
    // The port was recorded in OnConnecting, before the outcome of the connection was known, so
    // the check holds whether the open succeeded or raised.
    EXPECT_EQ(recorder.port_at_connecting, c.port);
  }
}

TEST(ClientSocketTest, SettingsAreFrozenWhileActive) {
  Listener listener;
  TClientSocket client;
  client.SetClientType(ctBlocking);
  client.SetHost("localhost");
  client.SetPort(listener.port);
  client.SetActive(true);
  Fd peer = listener.Accept();

  struct Case {
    const char* name;
    std::function<void()> change;
    bool raises;
  };
  // Assigning the value already set is allowed even while active, and hosts are compared without
  // regard to letter case. Only a real change raises.
  const Case cases[] = {
      {"same port", [&] { client.SetPort(listener.port); }, false},
      {"same host in another case", [&] { client.SetHost("LocalHost"); }, false},
      {"same empty address", [&] { client.SetAddress(""); }, false},
      {"same client type", [&] { client.SetClientType(ctBlocking); }, false},
      {"other port", [&] { client.SetPort(listener.port + 1); }, true},
      {"other host", [&] { client.SetHost("127.0.0.1"); }, true},
      {"other address", [&] { client.SetAddress("10.0.0.1"); }, true},
      {"other service", [&] { client.SetService("http"); }, true},
      {"other client type", [&] { client.SetClientType(ctNonBlocking); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.raises) {
      try {
        c.change();
        ADD_FAILURE() << "no exception";
      } catch (const ESocketError& e) {
        EXPECT_EQ(e.Message(), "Can't change value while socket is active");
      }
    } else {
      EXPECT_NO_THROW(c.change());
    }
  }
  // Refused changes must leave no trace, so the old values are read back. The host is still
  // "localhost" after the accepted "LocalHost", which shows that an equal value isn't stored
  // either.
  EXPECT_EQ(client.Host(), "localhost");
  EXPECT_EQ(client.Address(), "");
  EXPECT_EQ(client.Port(), listener.port);
  EXPECT_EQ(client.Service(), "");
  EXPECT_EQ(client.ClientType(), ctBlocking);

  try {
    // A second open must fail without harming the connection that is already up, which the check
    // after the handler confirms.
    client.Socket().OpenSocket("", "127.0.0.1", "", listener.port, true);
    ADD_FAILURE() << "no exception";
  } catch (const ESocketError& e) {
    EXPECT_EQ(e.Message(), "Socket already open");
  }
  EXPECT_TRUE(client.Socket().Connected());
}

TEST(ClientSocketTest, ClosedObjectSendsAndReceivesNothing) {
  Listener listener;
  TClientSocket never_opened;
  TClientSocket closed;
  closed.SetClientType(ctBlocking);
  closed.SetAddress("127.0.0.1");
  closed.SetPort(listener.port);
  closed.SetActive(true);
  closed.SetActive(false);

  // A client that was never opened and one that was closed again must act alike: calls return 0
  // instead of raising.
  for (TClientSocket* client : {&never_opened, &closed}) {
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(client->Socket().SendBytes(buffer, 4), 0);
    EXPECT_EQ(client->Socket().ReceiveBytes(buffer, 4), 0);
    // A null buffer with a count of -1 asks how many bytes are waiting; on a closed object that is
    // 0 too.
    EXPECT_EQ(client->Socket().ReceiveBytes(nullptr, -1), 0);
    // The marker bytes show that the refused receive wrote nothing into the buffer.
    EXPECT_EQ(std::string(buffer, 4), "abcd");
  }
}

TEST(ClientSocketTest, ReceiveCountsWaitingBytesAndReportsPeerClose) {
  Listener listener;
  TClientSocket client;
  Fd peer = ConnectBlocking(client, listener);
  TClientWinSocket& socket = client.Socket();

  ASSERT_EQ(send(peer.Get(), "hello", 5, 0), 5);
  // A finished send doesn't mean the bytes have arrived at the other socket; counting without this
  // wait could give 0.
  WaitReadable(socket.SocketHandle());
  EXPECT_EQ(socket.ReceiveBytes(nullptr, -1), 5);
  EXPECT_EQ(socket.ReceiveBytes(nullptr, -1), 5) << "counting must consume nothing";

  char buffer[16] = {};
  // Sent while "hello" is still unread, to show that sending leaves the waiting input alone.
  EXPECT_EQ(socket.SendBytes("ping", 4), 4);
  EXPECT_EQ(socket.ReceiveBytes(buffer, sizeof buffer), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  char echoed[4];
  // MSG_WAITALL waits for all four bytes. Emptying the peer's input also matters for the next
  // step, because Linux answers a close with unread data by a reset instead of an orderly end.
  EXPECT_EQ(recv(peer.Get(), echoed, 4, MSG_WAITALL), 4);

  peer.Reset();
  int handle = socket.SocketHandle();
  // The result is 0, the same as for a closed object, so the Connected check below is what tells
  // the two apart.
  EXPECT_EQ(socket.ReceiveBytes(buffer, sizeof buffer), 0);
  EXPECT_TRUE(socket.Connected()) << "an orderly close is the caller's to act on";
  EXPECT_EQ(socket.SocketHandle(), handle);
}

TEST(ClientSocketTest, PeerResetClosesSocket) {
  struct Case {
    const char* name;
    bool sending;
    bool suppress;
  };
  // The suppressed case is tried for receiving only; the two others must raise.
  const Case cases[] = {
      {"recv", false, false},
      {"recv, error suppressed by handler", false, true},
      {"send", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listener listener;
    RecordingClient recorder;
    TClientSocket& client = recorder.client;
    std::vector<std::pair<TErrorEvent, int>> errors;
    client.OnError = [&](TClientSocket&, TCustomWinSocket&, TErrorEvent event, int& code) {
      // The code is recorded before it may be cleared, so the check on ECONNRESET below also holds
      // for the suppressed case.
      errors.emplace_back(event, code);
      // The code is passed by reference, and setting it to 0 tells the socket not to raise. The
      // call then returns -1, yet the socket is closed all the same.
      if (c.suppress) code = 0;
    };
    client.SetAddress("127.0.0.1");
    client.SetPort(listener.port);
    client.SetActive(true);
    Fd peer = listener.Accept();
    TClientWinSocket& socket = client.Socket();
    ResetConnection(peer);
    // The reset has to arrive first; a send made before it could still succeed and the test would
    // see no error.
    WaitReadable(socket.SocketHandle());

    char buffer[8] = {};
    int32_t result = 0;
    std::string message;
    try {
      result = c.sending ? socket.SendBytes("x", 1) : socket.ReceiveBytes(buffer, sizeof buffer);
    } catch (const ESocketError& e) {
      message = e.Message();
    }
    if (c.suppress) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(result, -1);
    } else if (c.sending) {
      // For sending, the system's words are left open and only the API name is fixed.
      EXPECT_TRUE(message.starts_with("Windows socket error: ") && message.ends_with(", on API 'send'")) << message;
    } else {
      EXPECT_EQ(message, "Windows socket error: Connection reset by peer (104), on API 'recv'");
    }
    // One failure must give exactly one OnError call, even though the socket is also closed on the
    // way.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, c.sending ? eeSend : eeReceive);
    if (!c.sending) {
      EXPECT_EQ(errors[0].second, ECONNRESET);
    }
    EXPECT_FALSE(socket.Connected());
    EXPECT_EQ(socket.SocketHandle(), INVALID_SOCKET);
    EXPECT_FALSE(client.Active());
    EXPECT_EQ(recorder.events.back(), "Disconnect");
  }
}

TEST(ClientSocketTest, DestroyingComponentClosesWithoutNotifying) {
  Listener listener;
  // Declared outside the inner block, as is the flag, so that both outlive the client and can be
  // examined after its destruction.
  Fd peer;
  bool disconnect_fired = false;
  {
    TClientSocket client;
    peer = ConnectBlocking(client, listener);
    client.OnDisconnect = [&](TClientSocket&, TCustomWinSocket&) { disconnect_fired = true; };
  }
  EXPECT_FALSE(disconnect_fired);
  char byte;
  // Zero shows that the destructor did close the connection in an orderly way, even though no
  // handler was told.
  EXPECT_EQ(recv(peer.Get(), &byte, 1, 0), 0);
}

}  // namespace
}  // namespace tarnwick
