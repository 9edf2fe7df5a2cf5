// IPv4 TCP sockets: listening, accepting, connecting with a time-out,
// reading and writing. Failures carry the system's error as os_failure gives
// it. Every socket is closed on exec, and a write to a peer that has gone
// fails with EPIPE instead of raising SIGPIPE.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// An open socket, closed when its owner drops it.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int descriptor) : fd_(descriptor) {}
  TcpSocket(TcpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  bool is_open() const { return fd_ >= 0; }
  // The system's descriptor, for libraries that take one (TLS).
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// A numeric IPv4 address and a port.
struct Ipv4Endpoint {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
};

// Reads `host` as a dotted IPv4 address ("10.0.0.5"); names are not looked
// up, so anything else is nothing.
std::optional<Ipv4Endpoint> parse_ipv4(std::string_view host, uint16_t port);

// A blocking listener on every IPv4 interface ("0.0.0.0:port"), with address
// reuse on so that a port in TIME_WAIT can be bound again at once.
Result<TcpSocket> listen_tcp(uint16_t port);

// Waits for the next connection on `listener` (blocking the thread).
Result<TcpSocket> accept_tcp(const TcpSocket& listener);

// Connects within `timeout_seconds`; a connection not made in time fails
// with ETIMEDOUT. The socket is blocking afterwards.
Result<TcpSocket> connect_tcp(const Ipv4Endpoint& endpoint, int timeout_seconds);

// Makes each later read fail with EAGAIN once it has waited `seconds`.
Status set_read_timeout(const TcpSocket& socket, int seconds);

// One read of at most `size` bytes: blocks until a byte arrives or the peer
// closes (0 bytes).
Result<size_t> receive_some(const TcpSocket& socket, char* buffer, size_t size);

// Writes all of `data`.
Status send_all(const TcpSocket& socket, std::string_view data);

// ---- Waiting with time limits -------------------------------------------------
// A client that keeps its own deadline makes its socket non-blocking and
// waits for it: a read or write that cannot go ahead at once then fails
// with EAGAIN (Error::os_code) instead of waiting.

Status set_nonblocking(const TcpSocket& socket);

enum class SocketReady : uint8_t { Read, Write };

// Waits at most `timeout_ms` until the socket can be read (data or the
// peer's close) or written; false when the time ran out first.
Result<bool> wait_socket(const TcpSocket& socket, SocketReady what, int timeout_ms);

// One write of as much of `data` as the socket takes at once.
Result<size_t> send_some(const TcpSocket& socket, std::string_view data);

// Whether a read of `descriptor` would not block now: a connection to
// accept, data, the peer's close, or an error.
bool readable_now(int descriptor);

// Waits at most `timeout_ms` (-1: without limit) until some descriptor of
// `descriptors` is readable as readable_now says; `ready` gets one entry per
// descriptor, 1 for those. A signal ends the wait early. Allocates nothing
// for up to 64 descriptors (beyond what `ready` needs).
void wait_readable(const std::vector<int>& descriptors, std::vector<uint8_t>& ready,
                   int timeout_ms);

// A pipe that makes a wait_readable on its descriptor return when another
// thread rings it. Ringing never blocks; rings before a drain count as one.
class WakePipe {
 public:
  static Result<WakePipe> open();
  WakePipe(WakePipe&& other) noexcept
      : read_(std::exchange(other.read_, -1)), write_(std::exchange(other.write_, -1)) {}
  WakePipe& operator=(WakePipe&&) = delete;
  WakePipe(const WakePipe&) = delete;
  ~WakePipe();

  int descriptor() const { return read_; }
  void ring() const;
  // Empties the pipe, so that the next wait blocks until the next ring.
  void drain() const;

 private:
  WakePipe(int read_end, int write_end) : read_(read_end), write_(write_end) {}
  int read_ = -1;
  int write_ = -1;
};
