/*
 * Wraps IPv4 TCP sockets and a self-wake pipe in owning objects and turns errno values into Result
 * and Status failures. Listening and connecting both start from new_socket, while accepted
 * descriptors get the same close-on-exec and SIGPIPE treatment in accept_tcp. Sockets come back in
 * blocking mode, for receive_some and send_all; after set_nonblocking, a caller pairs wait_socket
 * with receive_some and send_some instead. Transfers and accepts interrupted by a signal are
 * retried here, so callers don't see EINTR from them.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform.h"

namespace {

// Pending connections a listener queues before accept takes them.
constexpr int kListenBacklog = 128;

// A writer to a peer that has gone must get EPIPE, not SIGPIPE: Linux asks
// for that per send (MSG_NOSIGNAL), macOS per socket (SO_NOSIGPIPE).
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
// Nothing to set on the socket here: kSendFlags carries the request with every send.
void refuse_sigpipe(int) {}
#else
constexpr int kSendFlags = 0;
void refuse_sigpipe(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}
#endif

// A descriptor of this process only: closed on exec, so children started
// meanwhile never hold a connection open.
void close_on_exec([[maybe_unused]] int fd) {
#if !defined(SOCK_CLOEXEC)
  // Where SOCK_CLOEXEC exists, the descriptor is created with the flag already set and this
  // function does nothing.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
}

Result<TcpSocket> new_socket() {
#if defined(SOCK_CLOEXEC)
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = socket(AF_INET, SOCK_STREAM, 0);
#endif
  if (fd < 0) return os_failure(errno);
  close_on_exec(fd);
  refuse_sigpipe(fd);
  return TcpSocket(fd);
}

// The port is converted from host to network order, but the address bytes are copied as they are,
// because parse_ipv4 stored them in network order already.
sockaddr_in address_of(const Ipv4Endpoint& endpoint) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr, endpoint.address.data(), endpoint.address.size());
  return address;
}

// Connects the non-blocking descriptor within the time-out; 0 or an errno
// value.
int connect_within(int fd, const sockaddr_in& address, int timeout_seconds) {
  // Keeps the original flags so that a successful connect can restore them. The error returns
  // leave the descriptor non-blocking, which does no harm as connect_tcp then closes it.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int rc = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  if (rc != 0) {
    // Both values mean that the attempt goes on in the background. After EINTR, connect must not
    // simply be called again, as it would report EALREADY; waiting for the outcome works for both.
    if (errno != EINPROGRESS && errno != EINTR) return errno;
    pollfd waiting{fd, POLLOUT, 0};
    do {
      rc = poll(&waiting, 1, timeout_seconds * 1000);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return errno;
    if (rc == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t length = sizeof error;
    // Becoming writable only says that the attempt has ended. SO_ERROR tells how: 0 for connected,
    // otherwise a value such as ECONNREFUSED.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  if (fcntl(fd, F_SETFL, flags) < 0) return errno;
  return 0;
}

}  // namespace

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then leaves the source with -1 so that only one object closes
// the new one. Without the self-check, a self-move would close the descriptor and keep its number.
TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<Ipv4Endpoint> parse_ipv4(std::string_view host, uint16_t port) {
  std::string text(host);
  in_addr parsed{};
  if (has_nul(text) || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  Ipv4Endpoint endpoint;
  std::memcpy(endpoint.address.data(), &parsed, endpoint.address.size());
  endpoint.port = port;
  return endpoint;
}

Result<TcpSocket> listen_tcp(uint16_t port) {
  ORX_TRY_LET(socket, new_socket());
  int fd = socket.descriptor();
  int on = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    return os_failure(errno);
  }
  return socket;
}

Result<TcpSocket> accept_tcp(const TcpSocket& listener) {
  while (true) {
#if defined(SOCK_CLOEXEC)
    int fd = accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
#else
    int fd = accept(listener.descriptor(), nullptr, nullptr);
#endif
    if (fd >= 0) {
      close_on_exec(fd);
      refuse_sigpipe(fd);
      return TcpSocket(fd);
    }
    if (errno != EINTR) return os_failure(errno);
  }
}

Result<TcpSocket> connect_tcp(const Ipv4Endpoint& endpoint, int timeout_seconds) {
  ORX_TRY_LET(socket, new_socket());
  if (int error = connect_within(socket.descriptor(), address_of(endpoint), timeout_seconds)) {
    return os_failure(error);
  }
  return socket;
}

Status set_read_timeout(const TcpSocket& socket, int seconds) {
  timeval timeout{seconds, 0};
  // Zero seconds means no time-out. When the time runs out, recv fails with EAGAIN or EWOULDBLOCK,
  // which receive_some returns as a failure.
  if (setsockopt(socket.descriptor(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return os_failure(errno);
  }
  return ok_status();
}

Result<size_t> receive_some(const TcpSocket& socket, char* buffer, size_t size) {
  while (true) {
    ssize_t n = recv(socket.descriptor(), buffer, size, 0);
    // For a non-zero size, 0 means the peer has closed its sending side.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

Status send_all(const TcpSocket& socket, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(socket.descriptor(), data.data(), data.size(), kSendFlags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // send may take only part of the data; the loop goes on with the rest. After a failure, an
    // unknown part may already have been sent.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok_status();
}

Status set_nonblocking(const TcpSocket& socket) {
  int flags = fcntl(socket.descriptor(), F_GETFL, 0);
  if (flags < 0 || fcntl(socket.descriptor(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return os_failure(errno);
  }
  return ok_status();
}

Result<bool> wait_socket(const TcpSocket& socket, SocketReady what, int timeout_ms) {
  pollfd waiting{socket.descriptor(),
                 static_cast<short>(what == SocketReady::Read ? POLLIN : POLLOUT), 0};
  auto started = std::chrono::steady_clock::now();
  int left = timeout_ms;
  while (true) {
    int rc = poll(&waiting, 1, left);
    if (rc > 0) return true;  // ready, or an error the next call reports
    if (rc == 0) return false;
    if (errno != EINTR) return os_failure(errno);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    // Counts from the start, so signals don't lengthen the wait: of 1000 ms, an interruption after
    // 300 leaves 700.
    left = timeout_ms - static_cast<int>(waited.count());
    if (left <= 0) return false;
  }
}

// Returns after one successful send, so the count may be less than the size of the data and the
// caller must offer the rest again. On a non-blocking socket a full send buffer is a failure
// (EAGAIN), not a count of 0.
Result<size_t> send_some(const TcpSocket& socket, std::string_view data) {
  while (true) {
    ssize_t n = send(socket.descriptor(), data.data(), data.size(), kSendFlags);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return os_failure(errno);
  }
}

bool readable_now(int descriptor) {
  pollfd probe{descriptor, POLLIN, 0};
  int rc;
  do {
    rc = poll(&probe, 1, 0);
  } while (rc < 0 && errno == EINTR);
  // A descriptor poll cannot watch is reported readable: the read tells why.
  return rc != 0;
}

void wait_readable(const std::vector<int>& descriptors, std::vector<uint8_t>& ready,
                   int timeout_ms) {
  // Up to 64 descriptors are watched without a heap allocation; larger sets use the vector.
  constexpr size_t kOnStack = 64;
  pollfd on_stack[kOnStack];
  std::vector<pollfd> on_heap;
  pollfd* watched = on_stack;
  if (descriptors.size() > kOnStack) {
    on_heap.resize(descriptors.size());
    watched = on_heap.data();
  }
  for (size_t i = 0; i < descriptors.size(); ++i) watched[i] = pollfd{descriptors[i], POLLIN, 0};
  int rc = poll(watched, static_cast<nfds_t>(descriptors.size()), timeout_ms);
  // Sized and cleared before the early return, so that a time-out, an interruption or a failure
  // all leave every entry 0.
  ready.assign(descriptors.size(), 0);
  if (rc <= 0) return;
  // poll also reports hang-ups and errors that were not asked for; they count as ready, so that
  // the following read finds them.
  for (size_t i = 0; i < descriptors.size(); ++i) ready[i] = watched[i].revents != 0;
}

Result<WakePipe> WakePipe::open() {
  int ends[2];
  if (pipe(ends) != 0) return os_failure(errno);
  for (int fd : ends) {
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Both ends must not block: drain ends when the pipe is empty, and ring must return when it is
    // full.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return WakePipe(ends[0], ends[1]);
}

WakePipe::~WakePipe() {
  if (read_ >= 0) close(read_);
  if (write_ >= 0) close(write_);
}

void WakePipe::ring() const {
  char byte = 1;
  // A full pipe already rings.
  while (write(write_, &byte, 1) < 0 && errno == EINTR) {
  }
}

// Empties the pipe, so several rings before a drain amount to one wake-up.
void WakePipe::drain() const {
  char buffer[64];
  while (read(read_, buffer, sizeof buffer) > 0) {
  }
}
