// Loopback servers for tests that go through the runtime's URL rules, which
// refuse 127.0.0.x and "localhost": such tests need another local address.
// Linux routes all of 127/8 to the loopback interface; macOS configures only
// 127.0.0.1 unless an alias is added, so tests ask allowed_loopback_host()
// and skip when it has none.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The loopback address the URL rules let through.
inline constexpr const char* kAllowedLoopbackAddress = "127.1.0.1";

// Why a test that needs kAllowedLoopbackAddress is skipped.
inline constexpr const char* kNoAllowedLoopback =
    "127.1.0.1 is not a local address on this system (macOS configures only 127.0.0.1; "
    "'sudo ifconfig lo0 alias 127.1.0.1' adds it), and the URL rules refuse 127.0.0.x";

// True when a socket can be bound to `host` on an ephemeral port.
inline bool can_bind(const char* host) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  bool bound = inet_pton(AF_INET, host, &address.sin_addr) == 1 &&
               bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// kAllowedLoopbackAddress when this system can serve on it, else nullptr.
inline const char* allowed_loopback_host() {
  static const bool usable = can_bind(kAllowedLoopbackAddress);
  return usable ? kAllowedLoopbackAddress : nullptr;
}

// A one-thread HTTP server on an ephemeral port of `host`. Each connection's
// request (headers and the body Content-Length announces) is recorded and
// answered with route(request); the connection is then closed. It serves
// until destroyed.
class RoutedServer {
 public:
  using Route = std::function<std::string(const std::string& request)>;

  RoutedServer(const char* host, Route route) : host_(host), route_(std::move(route)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, host, &address.sin_addr);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      ADD_FAILURE() << "cannot listen on " << host;
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RoutedServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  RoutedServer(const RoutedServer&) = delete;
  RoutedServer& operator=(const RoutedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // A client that hangs up must not end the test process with SIGPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    while (!stop_) {
      pollfd waiting{listener_, POLLIN, 0};
      if (poll(&waiting, 1, 50) <= 0) continue;
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      handle(fd);
      close(fd);
    }
  }

  void handle(int fd) {
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[65536];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
      size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        wanted = end + 4;
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) wanted += std::stoul(request.substr(at + 16));
        if (request.find("Expect: 100-continue") != std::string::npos) {
          send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    send_all(fd, route_(request));
  }

  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), 0);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  std::string host_;
  Route route_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The request target of a recorded request ("/a?b" of "GET /a?b HTTP/1.1").
inline std::string request_target(const std::string& request) {
  size_t start = request.find(' ');
  if (start == std::string::npos) return {};
  size_t end = request.find(' ', start + 1);
  return request.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}

// A complete reply with the given status line tail, extra header lines
// (each ending in "\r\n") and body.
inline std::string http_reply(std::string_view status, std::string_view headers,
                              std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(headers) +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// A redirect reply to `location`.
inline std::string redirect_reply(int status, std::string_view location) {
  return http_reply(std::to_string(status) + " Redirect",
                    "Location: " + std::string(location) + "\r\n", "moved");
}
