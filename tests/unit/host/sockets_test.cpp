// TCP sockets on loopback: what the net calls and the HTTP client rely on.
#include "sockets.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform.h"

namespace {

// The port the system gave a listener opened on port 0.
uint16_t local_port(const TcpSocket& socket) {
  // Starts zeroed, so a failed getsockname is recorded and yields port 0; a helper that returns a
  // value can't use the fatal ASSERT macros.
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.sin_port);
}

constexpr Ipv4Endpoint kLoopback = {{127, 0, 0, 1}, 0};

Ipv4Endpoint loopback(uint16_t port) {
  Ipv4Endpoint endpoint = kLoopback;
  endpoint.port = port;
  return endpoint;
}

// A listener on an ephemeral port, a client connected to it and the
// accepted end.
struct Pair {
  TcpSocket listener, client, server;
};

// One thread is enough because the kernel completes the handshake into the listener's backlog:
// connecting first returns without an accept, while accepting first would wait for a client not
// yet created.
Pair connected_pair() {
  Pair pair;
  Result<TcpSocket> listener = listen_tcp(0);
  EXPECT_TRUE(listener.ok()) << listener.error();
  if (!listener.ok()) return pair;
  Result<TcpSocket> client = connect_tcp(loopback(local_port(*listener)), 5);
  EXPECT_TRUE(client.ok()) << client.error();
  Result<TcpSocket> server = accept_tcp(*listener);
  EXPECT_TRUE(server.ok()) << server.error();
  // The sockets move into the pair together or not at all, so a caller that finds server open may
  // use all three.
  if (!client.ok() || !server.ok()) return pair;
  pair.listener = std::move(listener).value();
  pair.client = std::move(client).value();
  pair.server = std::move(server).value();
  return pair;
}

}  // namespace

TEST(Sockets, BytesTravelBothWaysAndTheEndReadsAsZero) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.server.is_open());
  // Every socket stays out of child processes.
  for (const TcpSocket* socket : {&pair.listener, &pair.client, &pair.server}) {
    EXPECT_NE(fcntl(socket->descriptor(), F_GETFD) & FD_CLOEXEC, 0);
  }
  std::string big(1 << 20, 'z');
  // A second thread sends because 1 MiB can exceed what the socket buffers hold; sending it all
  // from this thread could block with nobody reading.
  std::thread sender([&] { EXPECT_TRUE(send_all(pair.client, big).ok()); });
  std::string received;
  char buffer[8192];
  // TCP keeps no message boundaries, so a read may return any amount from 1 to 8192 bytes; the
  // pieces are gathered until the total matches.
  while (received.size() < big.size()) {
    Result<size_t> count = receive_some(pair.server, buffer, sizeof buffer);
    ASSERT_TRUE(count.ok()) << count.error();
    ASSERT_GT(*count, 0u);
    ASSERT_LE(*count, sizeof buffer);
    received.append(buffer, *count);
  }
  sender.join();
  EXPECT_EQ(received, big);

  ASSERT_TRUE(send_all(pair.server, "reply").ok());
  Result<size_t> count = receive_some(pair.client, buffer, sizeof buffer);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(std::string(buffer, *count), "reply");
  pair.server = TcpSocket();  // closes it
  // After the peer closes in order, a read succeeds with a count of 0, which is how a receiver
  // tells the end from an error.
  count = receive_some(pair.client, buffer, sizeof buffer);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(*count, 0u);
}

TEST(Sockets, FailuresCarryTheSystemsCode) {
  // A port nobody listens on: take one from the system and close it.
  uint16_t port = 0;
  {
    Result<TcpSocket> listener = listen_tcp(0);
    ASSERT_TRUE(listener.ok());
    port = local_port(*listener);
  }
  Result<TcpSocket> refused = connect_tcp(loopback(port), 5);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.os_code(), ECONNREFUSED);
  EXPECT_EQ(refused.error(), os_error_text(ECONNREFUSED));

  Result<TcpSocket> listener = listen_tcp(0);
  ASSERT_TRUE(listener.ok());
  Result<TcpSocket> again = listen_tcp(local_port(*listener));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.os_code(), EADDRINUSE);
}

// A write to a peer that has reset the connection fails instead of raising
// SIGPIPE, without any signal mask of the caller's.
TEST(Sockets, WritesToAGonePeerFailWithoutSignal) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.server.is_open());
  // Linger on with zero seconds makes close send a reset instead of the normal end of stream,
  // after which a client could still write.
  linger reset{1, 0};
  setsockopt(pair.server.descriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  pair.server = TcpSocket();
  std::string data(1 << 16, 'x');
  Status sent = ok_status();
  // The first sends may succeed, since they can fill local buffers before the reset is noticed. Up
  // to 100 rounds of 64 KiB, about 6.5 MB, give the failure time to show.
  for (int i = 0; i < 100 && sent.ok(); ++i) sent = send_all(pair.client, data);
  ASSERT_FALSE(sent.ok());
  // The code depends on timing: ECONNRESET reports the reset itself, EPIPE a write after that
  // error was already consumed.
  EXPECT_TRUE(sent.os_code() == EPIPE || sent.os_code() == ECONNRESET) << sent.error();
}

TEST(Sockets, ReadTimeoutEndsAWaitingRead) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.server.is_open());
  ASSERT_TRUE(set_read_timeout(pair.client, 1).ok());
  auto start = std::chrono::steady_clock::now();
  char buffer[16];
  Result<size_t> count = receive_some(pair.client, buffer, sizeof buffer);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.os_code() == EAGAIN || count.os_code() == EWOULDBLOCK) << count.error();
  EXPECT_GE(waited, std::chrono::milliseconds(900));
}

// What a client that keeps its own deadline relies on: nothing waits but
// wait_socket, which tells readiness from a time that ran out.
TEST(Sockets, NonBlockingReadsAndWritesAndTheirWaits) {
  Pair pair = connected_pair();
  ASSERT_TRUE(pair.server.is_open());
  // Just the client stops blocking; the server end keeps waiting in receive_some, which the reader
  // thread below depends on.
  ASSERT_TRUE(set_nonblocking(pair.client).ok());
  char buffer[16];
  Result<size_t> count = receive_some(pair.client, buffer, sizeof buffer);
  ASSERT_FALSE(count.ok());
  EXPECT_TRUE(count.os_code() == EAGAIN || count.os_code() == EWOULDBLOCK) << count.error();

  auto start = std::chrono::steady_clock::now();
  Result<bool> ready = wait_socket(pair.client, SocketReady::Read, 300);
  ASSERT_TRUE(ready.ok()) << ready.error();
  EXPECT_FALSE(*ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(280));

  ASSERT_TRUE(send_all(pair.server, "ping").ok());
  ready = wait_socket(pair.client, SocketReady::Read, 5000);
  ASSERT_TRUE(ready.ok() && *ready);
  count = receive_some(pair.client, buffer, sizeof buffer);
  ASSERT_TRUE(count.ok()) << count.error();
  EXPECT_EQ(std::string(buffer, *count), "ping");

  // Writes take what fits, then wait for room that a reader makes.
  std::string data(1 << 20, 'w');
  size_t written = 0;
  // Nobody reads the server end yet, so the sends fill the connection's buffers until one would
  // block. Each call offers the same data again from its start, as just the byte total matters.
  while (true) {
    Result<size_t> sent = send_some(pair.client, data);
    if (!sent.ok()) {
      EXPECT_TRUE(sent.os_code() == EAGAIN || sent.os_code() == EWOULDBLOCK) << sent.error();
      break;
    }
    written += *sent;
  }
  EXPECT_GT(written, 0u);
  ready = wait_socket(pair.client, SocketReady::Write, 200);
  ASSERT_TRUE(ready.ok());
  EXPECT_FALSE(*ready);
  // Drains the bytes counted above, then stops; a failed or ended read also stops it, so the join
  // doesn't wait for bytes that can't come.
  std::thread reader([&] {
    std::string sink(1 << 20, '\0');
    for (size_t got = 0; got < written;) {
      Result<size_t> n = receive_some(pair.server, sink.data(), sink.size());
      if (!n.ok() || *n == 0) return;
      got += *n;
    }
  });
  ready = wait_socket(pair.client, SocketReady::Write, 5000);
  // Joined before the assertions, because leaving the test with a joinable thread would terminate
  // the program.
  reader.join();
  ASSERT_TRUE(ready.ok());
  EXPECT_TRUE(*ready);
}

TEST(Sockets, OnlyDottedIpv4AddressesParse) {
  std::optional<Ipv4Endpoint> parsed = parse_ipv4("10.0.0.5", 8080);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->address, (std::array<uint8_t, 4>{10, 0, 0, 5}));
  EXPECT_EQ(parsed->port, 8080);
  for (std::string host : {"localhost", "example.com", "10.0.0", "10.0.0.256", "", " 10.0.0.5",
                           "::1", "10.0.0.5:80"}) {
    EXPECT_FALSE(parse_ipv4(host, 80).has_value()) << host;
  }
  // The embedded NUL would hide the junk from a parser that reads the host as a C string and sees
  // just 10.0.0.5.
  EXPECT_FALSE(parse_ipv4(std::string("10.0.0.5") + '\0' + "junk", 80).has_value());
}
