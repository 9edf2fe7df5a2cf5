// The fs, net and time system calls with real peers: a VM driven call by
// call against sockets this test opens on loopback, and the real Orrinvex
// binary running programs that listen for this test's clients or fetch from
// this test's HTTP server. Every wait is bounded: sockets carry time-outs, a
// watchdog ends the process if an in-process call blocks for good, and the
// child is killed at its deadline.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "builtins.h"
#include "host_call.h"
#include "loopback.h"
#include "platform.h"
#include "vm.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Helpers ------------------------------------------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer rather than a literal.
    // The pointer it returns leads into that buffer, and path_ takes its own copy before `pattern`
    // goes away.
    std::string pattern = (fs::temp_directory_path() / "orx_syscalls_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  // Binary mode keeps every byte as written, which the output comparisons depend on. A file that
  // cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  // The stream flushes and closes when the function returns, so a child started afterwards reads
  // the complete file.
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A TCP socket that child processes do not inherit and that never raises
// SIGPIPE (Linux: per send with MSG_NOSIGNAL; macOS: per socket).
#if defined(MSG_NOSIGNAL)
constexpr int kNoSigpipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigpipe = 0;
#endif
int tcp_socket() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return fd;
  // Without this flag a program started by run_program would hold copies of the test's sockets,
  // and closing one here would no longer end the stream for its peer.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// Ends the process if the scope is still running at its deadline, so that a
// call blocking for good (accept, recv) fails the run instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) {
    thread_ = std::thread([this, limit] {
      // The predicate covers both spurious wake-ups and a destructor that sets done_ before this
      // thread starts to wait. wait_for returns the predicate's last value, so false means the
      // limit passed with the scope still open.
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: a system call blocked past its deadline\n");
        std::abort();
      }
    });
  }
  ~Watchdog() {
    {
      // The lock must be released before the join below: the waiting thread needs the mutex to
      // wake up, and joining while holding it would deadlock.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  // Started in the constructor body, when the mutex, the condition variable and the flag it uses
  // already exist.
  std::thread thread_;
};

// A client socket with a 5 s receive time-out, closed on destruction.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {
    // After five seconds without data recv returns -1, which the read loops below treat like the
    // end of the stream.
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  // The source is left with -1, so that only one of the two objects closes the descriptor.
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Client& operator=(Client&& other) noexcept {
    // The old descriptor moves into `other` and is closed when that object dies. With a temporary
    // on the right, as in `c.client = Client()`, the peer has therefore hung up by the end of the
    // statement.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send_text(std::string_view data) {
    size_t done = 0;
    while (done < data.size()) {
      // send may accept only part of the data, so each round continues at the first byte not yet
      // taken.
      ssize_t n = send(fd_, data.data() + done, data.size() - done, kNoSigpipe);
      // ASSERT leaves only this helper, not the calling test. It also keeps the loop from spinning
      // when send makes no progress.
      ASSERT_GT(n, 0) << os_error_text(errno);
      done += static_cast<size_t>(n);
    }
  }
  // Everything until the peer closes (or the time-out).
  std::string read_to_end() {
    std::string all;
    char buffer[4096];
    while (true) {
      ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }
  // Exactly `size` bytes, or fewer at end of stream or time-out.
  std::string read_exactly(size_t size) {
    std::string all;
    char buffer[4096];
    while (all.size() < size) {
      // The request shrinks to what is still missing, so bytes beyond `size` stay in the socket
      // for the next read.
      ssize_t n = recv(fd_, buffer, std::min(sizeof buffer, size - all.size()), 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

 private:
  int fd_ = -1;
};

sockaddr_in address_of(const char* host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The address structure holds the port in network byte order, while callers pass it in host
  // order.
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// Connects, retrying until the deadline while nothing listens yet.
Client connect_to(const char* host, uint16_t port, std::chrono::seconds limit = 10s) {
  sockaddr_in address = address_of(host, port);
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    // Each attempt takes a new socket, because the state of a socket after a failed connect is not
    // specified.
    int fd = tcp_socket();
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return Client(fd);
    close(fd);
    std::this_thread::sleep_for(20ms);
  }
  // The failure is recorded here, but the function still returns. Callers check ok() before they
  // make a call that would wait for this client.
  ADD_FAILURE() << "nothing listens on " << host << ":" << port;
  return Client();
}

// A TCP port that is free on every interface right now.
uint16_t free_port() {
  int fd = tcp_socket();
  // Binding to port 0 makes the system choose a port, and getsockname then reads the choice back.
  // The socket is closed before returning so that the caller can bind the number itself.
  sockaddr_in address = address_of("0.0.0.0", 0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// ---- In-process calls ------------------------------------------------------------

uint8_t kind_of(SyscallKind kind) {
  return static_cast<uint8_t>(kind);
}

// Pushes the arguments in order and runs one call; "" on success, else the
// error message.
std::string call(VM& vm, SyscallKind kind, std::vector<Value> args = {}) {
  // The last argument ends up on top of the stack. `args` is a copy, so moving out of it leaves
  // the caller's values alone, and the case tables can be passed in directly.
  for (Value& arg : args) vm.push(std::move(arg));
  Status status = vm.call_host(OpTable::Syscall, kind_of(kind));
  return status.ok() ? "" : status.error();
}

// The result a successful call left on top of the stack, popped.
Value result(VM& vm) {
  // ASSERT needs a void function, so an empty stack is recorded as a failure and then answered
  // with a Vacuum value instead of reading past the stack.
  EXPECT_FALSE(vm.stack.empty());
  if (vm.stack.empty()) return Value();
  Value top = vm.stack.back();
  vm.stack.pop_back();
  return top;
}

// The text of a String value; other values give their Debug form in angle
// brackets, so that a wrong result fails a comparison instead of crashing.
std::string text_of(const Value& v) {
  return v.is_string() ? std::string(v.as_string()) : fmt::format("<{}>", debug_value(v));
}

Value num(double x) {
  return Value::number(x);
}
Value str(std::string_view s) {
  return Value::string(s);
}

// A VM listening on a fresh port with one accepted connection from `client`.
struct Connected {
  // The chunk is empty because no bytecode runs here: the tests enter the VM through call_host
  // alone.
  VM vm{Chunk{}};
  uint16_t port = free_port();
  Client client;
  bool ready = false;  // listener 0 and connection 0 exist

  Connected() {
    // The steps run on one thread, so their order matters. Once net.listen has returned, the
    // system completes the client's connection by itself and queues it, and net.accept then finds
    // it waiting.
    EXPECT_EQ(call(vm, SyscallKind::NetListen, {num(port)}), "");
    EXPECT_EQ(debug_value(result(vm)), "Float(0.0)");
    client = connect_to("127.0.0.1", port);
    if (!client.ok()) return;  // accept would wait for good
    EXPECT_EQ(call(vm, SyscallKind::NetAccept, {num(0)}), "");
    // Constructors cannot hand a failed ASSERT to the test, so each test checks this flag before
    // it relies on handle 0.
    ready = debug_value(result(vm)) == "Float(0.0)";
    EXPECT_TRUE(ready);
  }
};

TEST(NetSend, WritesTheTextToThePeer) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  EXPECT_EQ(call(c.vm, SyscallKind::NetSend, {num(0), str("hello over tcp")}), "");
  EXPECT_TRUE(result(c.vm).is_vacuum());
  EXPECT_EQ(c.client.read_exactly(14), "hello over tcp");

  // A megabyte goes out whole.
  std::string big(1 << 20, 'x');
  // A megabyte can exceed what the socket buffers hold, in which case net.send blocks until the
  // peer reads. Reading on the same thread afterwards could then never start, so another thread
  // drains the socket during the call.
  std::thread reader([&] { EXPECT_EQ(c.client.read_exactly(big.size()).size(), big.size()); });
  EXPECT_EQ(call(c.vm, SyscallKind::NetSend, {num(0), str(big)}), "");
  reader.join();
  // A stack of exactly one value shows that both arguments were popped and a single result was
  // pushed.
  EXPECT_TRUE(c.vm.stack.size() == 1 && result(c.vm).is_vacuum());
}

TEST(NetSend, PayloadCheckComesBeforeTheHandleAndFollowsTheMark) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  struct Case {
    Value handle;
    Value data;
    bool external;
    std::string error;
  };
  const std::string blocked = "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'";
  std::vector<Case> cases = {
      {num(0), str("a=1&b=2"), false, blocked},
      {num(9), str("a=1&b=2"), false, blocked},  // blocked although the handle is bad
      {num(9), str("fine"), false, "net.send: invalid connection handle 9"},
      {num(-2), str("fine"), false, ""},  // negative handles are 0
      {str("0"), str("fine"), false, "net.send: expected handle, got String(\"0\")"},
      // Encoded: passes as typed, blocked when it came from outside.
      {num(0), str("a%3d1%26b%3d2"), false, ""},
      {num(0), str("a%3d1%26b%3d2"), true, blocked},
  };
  std::string sent;
  for (Case& test : cases) {
    SCOPED_TRACE(debug_value(test.data));
    // The arguments are pushed by hand instead of through call(), because the mark is set by
    // push_external_string and the cases need the same text with and without it.
    c.vm.push(test.handle);
    if (test.external) {
      c.vm.push_external_string(test.data.as_str());
    } else {
      c.vm.push(test.data);
    }
    Status status = c.vm.call_host(OpTable::Syscall, kind_of(SyscallKind::NetSend));
    EXPECT_EQ(status.ok() ? "" : status.error(), test.error);
    if (test.error.empty()) {
      EXPECT_TRUE(result(c.vm).is_vacuum());
      // Only payloads that passed are expected at the peer. For this table that is "fine" (4
      // bytes) followed by the encoded text (13 bytes), 17 in all.
      sent += test.data.as_string();
    }
    EXPECT_TRUE(c.vm.stack.empty());  // popped values are gone, nothing pushed
  }
  // The encoded payload must arrive with its percent signs: decoding serves the check and does not
  // change what is sent.
  EXPECT_EQ(c.client.read_exactly(sent.size()), sent);
}

TEST(NetSend, ClosedPeerFailsTheCallWithoutSignal) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  c.client = Client();  // the peer hangs up
  std::string error;
  // The first sends can still succeed, because the system takes the data before the peer's reset
  // has come back. The loop repeats for up to 200 rounds, pausing 5 ms each time, until the error
  // shows.
  for (int i = 0; i < 200 && error.empty(); ++i) {
    error = call(c.vm, SyscallKind::NetSend, {num(0), str(std::string(65536, 'z'))});
    if (error.empty()) result(c.vm);
    std::this_thread::sleep_for(5ms);
  }
  // Which of the two errors appears depends on when the reset arrives relative to the send.
  // Reaching this line at all shows that no SIGPIPE ended the process.
  EXPECT_TRUE(error == "net.send: " + os_error_text(EPIPE) ||
              error == "net.send: " + os_error_text(ECONNRESET))
      << error;
}

TEST(NetSend, AfterCloseTheHandleIsInvalid) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  EXPECT_EQ(call(c.vm, SyscallKind::NetClose, {num(0)}), "");
  EXPECT_TRUE(result(c.vm).is_vacuum());
  EXPECT_EQ(c.client.read_to_end(), "");  // the peer sees the end of the stream
  EXPECT_EQ(call(c.vm, SyscallKind::NetSend, {num(0), str("late")}),
            "net.send: invalid connection handle 0");
}

TEST(NetSockets, TablesCloseByConnectionFirstAndNeverReuseSlots) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  ASSERT_EQ(c.vm.net_listeners.size(), 1u);
  ASSERT_EQ(c.vm.net_connections.size(), 1u);
  // Connection 0 and listener 0 both exist: close(0) closes the connection.
  EXPECT_EQ(call(c.vm, SyscallKind::NetClose, {num(0)}), "");
  result(c.vm);
  // Closing empties the slot but leaves it in the table, so the handles of later connections do
  // not shift.
  EXPECT_EQ(c.vm.net_connections[0], nullptr);
  ASSERT_NE(c.vm.net_listeners[0], nullptr);

  // The listener still accepts; the new connection gets a new slot.
  Client second = connect_to("127.0.0.1", c.port);
  ASSERT_TRUE(second.ok());
  // Handle 0.7 must reach listener 0, the only one open. The fraction is dropped; rounding up
  // would give 1, a handle that does not exist yet.
  ASSERT_EQ(call(c.vm, SyscallKind::NetAccept, {num(0.7)}), "");
  // The new connection is 1 although slot 0 is empty, so a program that kept the old handle cannot
  // reach someone else's connection through it.
  EXPECT_EQ(debug_value(result(c.vm)), "Float(1.0)");
  second.send_text("ping");
  ASSERT_EQ(call(c.vm, SyscallKind::NetRecv, {num(1)}), "");
  Value received = result(c.vm);
  EXPECT_EQ(text_of(received), "ping");
  EXPECT_TRUE(received.external());

  // Listener handles count on their own.
  ASSERT_EQ(call(c.vm, SyscallKind::NetListen, {num(0)}), "");
  // Port 0 lets the system choose, so this listener cannot collide with the first. Its handle is 1
  // because one listener came before it, even though two connections have been accepted.
  EXPECT_EQ(debug_value(result(c.vm)), "Float(1.0)");
  // Closing handle 1 closes connection 1, not listener 1; past both tables
  // nothing happens.
  EXPECT_EQ(call(c.vm, SyscallKind::NetClose, {num(1)}), "");
  result(c.vm);
  EXPECT_EQ(c.vm.net_connections[1], nullptr);
  EXPECT_NE(c.vm.net_listeners[1], nullptr);
  // Both tables have two slots, so 2 is the first handle past the end. Unlike net.send, net.close
  // accepts such a handle without an error.
  EXPECT_EQ(call(c.vm, SyscallKind::NetClose, {num(2)}), "");
  result(c.vm);
  EXPECT_NE(c.vm.net_listeners[0], nullptr);
  EXPECT_NE(c.vm.net_listeners[1], nullptr);
}

TEST(NetSockets, RecvReadsAtMostOneBufferAndEmptyAtEnd) {
  Watchdog watchdog(30s);
  Connected c;
  ASSERT_TRUE(c.ready);
  std::string data(20000, 'q');
  c.client.send_text(data);
  // TCP keeps the order of the bytes but not the message boundaries, so the test adds up sizes
  // instead of expecting a certain number of chunks. With at most 8192 bytes each, 20000 bytes
  // take at least three calls.
  size_t total = 0;
  while (total < data.size()) {
    ASSERT_EQ(call(c.vm, SyscallKind::NetRecv, {num(0)}), "");
    Value chunk = result(c.vm);
    ASSERT_TRUE(chunk.is_string());
    // An empty string stands for the end of the stream, so it must not appear while data is
    // outstanding. It would also keep this loop from advancing.
    ASSERT_GT(chunk.as_string().size(), 0u);
    EXPECT_LE(chunk.as_string().size(), 8192u);
    total += chunk.as_string().size();
  }
  EXPECT_EQ(total, data.size());
  // All data has been read by now, so the next net.recv meets the end of the stream and must
  // report it as an empty string, not as an error.
  c.client = Client();
  ASSERT_EQ(call(c.vm, SyscallKind::NetRecv, {num(0)}), "");
  EXPECT_EQ(debug_value(result(c.vm)), "String(\"\")");
}

TEST(NetSockets, DiscardingTheVmClosesItsSockets) {
  Watchdog watchdog(30s);
  uint16_t port;
  Client client;
  {
    Connected c;
    ASSERT_TRUE(c.ready);
    ASSERT_TRUE(c.ready);
    port = c.port;
    // The client is moved out so that it outlives the VM. If it closed together with `c`, there
    // would be no peer left to observe the VM closing its side.
    client = std::move(c.client);
  }
  EXPECT_EQ(client.read_to_end(), "");
  // The port can be bound again at once.
  VM vm{Chunk{}};
  // The VM's side closed first, so the system may still remember the old connection on this port.
  // The bind has to succeed regardless.
  EXPECT_EQ(call(vm, SyscallKind::NetListen, {num(port)}), "");
}

TEST(NetSockets, ListenOnABusyPortFails) {
  int holder = tcp_socket();
  sockaddr_in address = address_of("0.0.0.0", 0);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The holder both binds and listens on all interfaces, so the port counts as busy whichever
  // local address the VM binds.
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  uint16_t port = ntohs(address.sin_port);
  VM vm{Chunk{}};
  EXPECT_EQ(call(vm, SyscallKind::NetListen, {num(port)}),
            fmt::format("net.listen: cannot bind port {}: {}", port, os_error_text(EADDRINUSE)));
  EXPECT_TRUE(vm.stack.empty());
  // A failed bind must not use up a handle: the table stays empty, and the next listener would
  // still be 0.
  EXPECT_TRUE(vm.net_listeners.empty());
  close(holder);
}

TEST(NetSockets, PortsAboveTheRangeListenOn65535) {
  Watchdog watchdog(30s);
  // Skip when something else holds the port.
  int probe = tcp_socket();
  sockaddr_in address = address_of("0.0.0.0", 65535);
  // The probe only binds and never listens, so closing it leaves the port free for the VM to take.
  bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  if (!free) GTEST_SKIP() << "port 65535 is in use";
  VM vm{Chunk{}};
  // 70000 must be clamped to 65535. Cutting it to 16 bits would give 70000 - 65536 = 4464, and the
  // client below would find nothing on 65535.
  ASSERT_EQ(call(vm, SyscallKind::NetListen, {num(70000)}), "");
  Client client = connect_to("127.0.0.1", 65535);
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(call(vm, SyscallKind::NetAccept, {num(0)}), "");
}

// ---- Argument handling of every call ---------------------------------------------

TEST(Syscalls, EmptyStackFailsWithStackUnderflow) {
  // The upper bound is the last kind by value, so a call added after TimeComponents is not covered
  // until the bound moves. TimeNow is left out because it takes no arguments and cannot underflow.
  for (uint8_t kind = 1; kind <= kind_of(SyscallKind::TimeComponents); ++kind) {
    if (kind == kind_of(SyscallKind::TimeNow)) continue;
    SCOPED_TRACE(kSyscalls[kind].name);
    VM vm{Chunk{}};
    Status status = vm.call_host(OpTable::Syscall, kind);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "Stack underflow");
    EXPECT_TRUE(vm.stack.empty());
  }
}

TEST(Syscalls, ErrorsPushNothingAndKeepWhatWasNotPopped) {
  struct Case {
    SyscallKind kind;
    std::vector<Value> args;
    std::string error;
  };
  std::vector<Case> cases = {
      {SyscallKind::TimeDiff,
       {str("a"), num(1)},
       "time.diff: expected two Float timestamps, got (String(\"a\"), Float(1.0))"},
      {SyscallKind::TimeFormat,
       {Value::boolean(true), str("%Y")},
       "time.format: expected Float timestamp, got Boolean(true)"},
      {SyscallKind::TimeSleep, {num(-0.5)}, "time.sleep: duration must be >= 0"},
      {SyscallKind::NetListen, {Value()}, "net.listen: expected port number, got Vacuum"},
      {SyscallKind::NetRecv, {num(3)}, "net.recv: invalid connection handle 3"},
      {SyscallKind::NetPost,
       {str("http://8.8.8.8/"), str("' ; '")},
       "RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_quote_pairs'"},
      {SyscallKind::FsWrite, {num(1), str("x")}, "Expected string, got Float(1.0)"},
  };
  for (Case& test : cases) {
    SCOPED_TRACE(test.error);
    VM vm{Chunk{}};
    // This value lies under the arguments and must survive. A call that pops one value too many
    // removes it, and a call that pushes a result despite the error leaves two values.
    vm.push(str("below"));
    EXPECT_EQ(call(vm, test.kind, test.args), test.error);
    ASSERT_EQ(vm.stack.size(), 1u);
    EXPECT_EQ(text_of(vm.stack.back()), "below");
  }
}

TEST(Syscalls, KindsOutsideTheTableFailWithoutTouchingTheStack) {
  // 46 is the lowest number refused and 255 the largest a byte can hold. A new call that takes
  // number 46 has to leave this list.
  for (int kind : {46, 47, 200, 255}) {
    VM vm{Chunk{}};
    vm.push(str("x"));
    Status status = vm.call_host(OpTable::Syscall, static_cast<uint8_t>(kind));
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), fmt::format("Unknown syscall kind {}", kind));
    // The kind is rejected before any argument is popped, so "x" is still there.
    EXPECT_EQ(vm.stack.size(), 1u);
  }
}

TEST(Syscalls, ResultsFromOutsideCarryTheMark) {
  TempDir dir;
  std::string path = (dir.path() / "in.txt").string();
  write_file(path, "content");
  VM vm{Chunk{}};
  ASSERT_EQ(call(vm, SyscallKind::FsAirlock, {str(path)}), "");
  EXPECT_TRUE(vm.stack.back().external());
  result(vm);
  // Results made here are unmarked, even from marked arguments.
  vm.push_external_string(Str("2024-01-01"));
  ASSERT_EQ(vm.call_host(OpTable::Syscall, kind_of(SyscallKind::TimeParse)).ok(), true);
  EXPECT_FALSE(vm.stack.back().external());
  result(vm);
  vm.push_external_string(Str(path));
  ASSERT_EQ(vm.call_host(OpTable::Syscall, kind_of(SyscallKind::FsExists)).ok(), true);
  EXPECT_EQ(debug_value(vm.stack.back()), "Boolean(true)");
  EXPECT_FALSE(vm.stack.back().external());
}

TEST(TimeNow, IsAWholeNumberOfMillisecondsNearTheSystemClock) {
  VM vm{Chunk{}};
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(call(vm, SyscallKind::TimeNow), "");
    Value value = result(vm);
    ASSERT_TRUE(value.is_number());
    double now = value.as_number();
    double millis = now * 1000.0;
    // The tolerance absorbs the rounding of doubles: near 1.7e9 seconds neighbouring values lie
    // about 0.00024 ms apart. A clock with finer steps would leave fractions of up to 0.5 ms, and
    // 2000 samples make it all but impossible to miss them.
    ASSERT_LT(std::fabs(millis - std::round(millis)), 0.01) << fmt::format("{:.6f}", now);
  }
  double system =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_EQ(call(vm, SyscallKind::TimeNow), "");
  Value value = result(vm);
  ASSERT_TRUE(value.is_number());
  // Five seconds allow for a slow machine, yet a wrong unit or epoch would miss by far more.
  EXPECT_NEAR(value.as_number(), system, 5.0);
}

TEST(TimeSleep, SleepsTheWholeMilliseconds) {
  // Below a millisecond and NaN sleep 0 ms: the watchdog ends a run that
  // reads them as a huge duration.
  Watchdog watchdog(30s);
  VM vm{Chunk{}};
  ASSERT_EQ(call(vm, SyscallKind::TimeSleep, {num(0.0004)}), "");
  ASSERT_EQ(call(vm, SyscallKind::TimeSleep, {num(NAN)}), "");
  // Negative zero is not less than zero, so it passes the check that rejects -0.5.
  ASSERT_EQ(call(vm, SyscallKind::TimeSleep, {num(-0.0)}), "");
  auto start = Clock::now();
  // 0.0309 s is 30.9 ms, of which 30 whole milliseconds are slept. Only a lower bound is checked,
  // because a sleep may run over on a busy machine.
  ASSERT_EQ(call(vm, SyscallKind::TimeSleep, {num(0.0309)}), "");
  EXPECT_GE(Clock::now() - start, 30ms);
  // Each of the four sleeps left one result, and none was popped.
  EXPECT_EQ(vm.stack.size(), 4u);
}

// ---- The real binary ----------------------------------------------------------------

struct ProgramRun {
  // Stays -1 when the child did not exit by itself, for example when a signal ended it.
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs "Orrinvex launch prog.orx" in `dir` as a child; `talk` runs meanwhile
// (the clients). The child is killed if it has not ended by the deadline.
template <class Talk>
ProgramRun run_program(const fs::path& dir, std::string_view source, Talk talk,
                       std::chrono::seconds limit = 30s) {
  write_file(dir / "prog.orx", source);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent is busy in `talk`. The paths are built before the fork because allocating memory in the
  // child is not allowed when other threads exist.
  std::string out_path = (dir / "out.txt").string();
  std::string err_path = (dir / "err.txt").string();
  std::string dir_text = dir.string();
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(dir_text.c_str()) != 0) _exit(126);
    // A program that reads its standard input gets the end of the file at once instead of waiting
    // for the terminal of the test run.
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execl(ORRINVEX_BINARY, ORRINVEX_BINARY, "launch", "prog.orx", static_cast<char*>(nullptr));
    // Reached only if the exec failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent, which would otherwise be run or written twice.
    _exit(127);
  }
  ProgramRun run;
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << os_error_text(errno);
    return run;
  }
  talk();
  // The deadline counts from the end of `talk`, so the time the clients take comes on top of
  // `limit`.
  auto deadline = Clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this blocking wait ends soon. It also reaps the child, which
      // would otherwise remain as a zombie.
      waitpid(pid, &status, 0);
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

TEST(ProgramSockets, ListenAcceptRecvAndCloseAgainstRealClients) {
  TempDir dir;
  uint16_t port = free_port();
  // fmt fills in the single pair of braces with the port and turns each doubled brace into one, so
  // the program sees ordinary blocks. Its accepts run in the order of `messages` below.
  std::string source = fmt::format(R"(// Serves seven clients, one message each.
l = net.listen({})
c = net.accept(l)
transmit(c)
transmit(net.recv(c))
transmit(len(net.recv(c)))
// Connection 0 and listener 0 both exist: this closes the connection.
net.close(0)
explore {{ net.recv(c) }} divert (e) {{ transmit(e) }}
transmit(net.close(c))

c = net.accept(l)
transmit(c)
explore {{ net.recv(c) }} divert (e) {{ transmit(e) }}
c = net.accept(l)
explore {{ net.recv(c) }} divert (e) {{ transmit(e) }}

// Received text is pushed as it came, marked as external.
c = net.accept(l)
p = net.recv(c)
transmit(p)
explore {{ fs.airlock(p) }} divert (e) {{ transmit(e) }}
c = net.accept(l)
transmit(net.recv(c))

c = net.accept(l)
total = 0
biggest = 0
chunk = net.recv(c)
orbit len(chunk) > 0 {{
  total = total + len(chunk)
  biggest = math.max(biggest, len(chunk))
  chunk = net.recv(c)
}}
transmit(total)
transmit(biggest <= 8192)

// Closing listener 0 closes connection 0 instead: the listener still serves.
net.close(l)
c = net.accept(l)
transmit(c)
transmit(net.recv(c))
)",
                                   port);
  // One message per connection, in accept order. The lone byte e9 is not valid UTF-8 and is
  // printed as the replacement character, the three bytes ef bf bd. The 30000 bytes exceed one
  // receive buffer, so the program has to loop. "bye" arrives on the seventh connection, handle 6.
  std::vector<std::string> messages = {
      "Hello%20World",
      "Host: 127.0.0.1\r\nAccept: text/plain\r\n",
      "GET /?a=1&b=2 HTTP/1.1",
      "%2e%2e/secret.txt",
      "caf\xe9!",
      std::string(30000, 'a'),
      "bye",
  };
  ProgramRun run = run_program(dir.path(), source, [&] {
    for (const std::string& message : messages) {
      // The child may still be starting, so the first connect_to retries until it listens. Later
      // clients need not wait for an accept, as the system queues them in order.
      Client client = connect_to("127.0.0.1", port);
      if (!client.ok()) return;
      client.send_text(message);
      // Closing at once ends the stream after the message; the program still
      // reads what was sent first.
    }
  });
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, fmt::format("[v] Source Loaded ({} bytes)\n", source.size()) +
                         "0\n"
                         "Hello%20World\n"
                         "0\n"
                         "net.recv: invalid connection handle 0\n"
                         "Vacuum\n"
                         "1\n"
                         "RASP BLOCKED [Ssrf]: header matched rule 'host_header'\n"
                         "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'\n"
                         "%2e%2e/secret.txt\n"
                         "RASP BLOCKED [PathTraversal]: '../secret.txt' matched rule "
                         "'path_traversal_dotdot'\n"
                         "caf\xef\xbf\xbd!\n"
                         "30000\n"
                         "true\n"
                         "6\n"
                         "bye\n");
}

// 127.0.0.x is refused by the URL rules, so the server listens on another
// loopback address, where the system has one (see loopback.h).
const char* const kHttpHost = allowed_loopback_host();

// Serves one reply per connection, in order, recording each request
// (headers and the body Content-Length announces).
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = tcp_socket();
    sockaddr_in address = address_of(kHttpHost, 0);
    // On failure port_ stays 0 and no thread is started, which the test checks through port().
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // The order matters: the flag ends the polling, the join waits for the thread, and only then
    // is the listener closed, when nothing uses the descriptor any more.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    // The serving thread may still be appending, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (const std::string& reply : replies_) {
      int fd = -1;
      while (!stop_ && fd < 0) {
        // Polling for 50 ms at a time lets the thread notice stop_. A plain accept would block for
        // good, and with it the destructor's join, if the program made fewer requests than there
        // are replies.
        pollfd waiting{listener_, POLLIN, 0};
        if (poll(&waiting, 1, 50) > 0) fd = accept(listener_, nullptr, nullptr);
      }
      if (fd < 0) return;
      // Takes over the descriptor, adds the receive time-out and closes the connection at the end
      // of the round. That close is what ends the replies that announce no length.
      Client connection(fd);
      std::string request;
      char buffer[4096];
      size_t wanted = std::string::npos;
      while (wanted == std::string::npos || request.size() < wanted) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (wanted == std::string::npos && end != std::string::npos) {
          // The size to wait for is known only once the blank line has arrived: the headers with
          // their 4 closing bytes, plus the announced body. For "name=orx" that adds 8; without a
          // Content-Length the request ends with its headers.
          wanted = end + 4;
          size_t at = request.find("Content-Length: ");
          // The position must lie before the blank line, so the same words inside a body are not
          // taken for a header. 16 is the length of "Content-Length: ", and stoul stops at the
          // carriage return.
          if (at != std::string::npos && at < end) wanted += std::stoul(request.substr(at + 16));
        }
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the reply goes out, so once the program has read a reply, its request is
        // already in the list.
        requests_.push_back(request);
      }
      connection.send_text(reply);
    }
  }

  std::vector<std::string> replies_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

TEST(ProgramHttp, FetchAndPostThroughTheBuiltInClient) {
  if (kHttpHost == nullptr) GTEST_SKIP() << kNoAllowedLoopback;
  // Five replies serve six calls, because the blocked post never connects and uses none up. A 404
  // still yields its body, and a reply without a header block is returned whole.
  HttpServer server({
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello body",
      "HTTP/1.1 404 Not Found\r\n\r\nmissing",
      "HTTP/1.1 200 OK\r\n\r\n<script>alert(1)</script>",
      "HTTP/1.1 200 OK\r\n\r\n%2e%2e/x",
      "no header block at all",
  });
  ASSERT_NE(server.port(), 0) << "cannot listen on " << kHttpHost;
  TempDir dir;
  std::string base = fmt::format("http://{}:{}", kHttpHost, server.port());
  std::string source = fmt::format(R"(base = "{}"
// A blocked body is never sent.
explore {{ net.post(base + "/blocked", "a=1&b=2") }} divert (e) {{ transmit(e) }}
transmit(net.fetch(base + "/hello?x=1"))
transmit(net.post(base + "/submit", "name=orx"))
// A blocked reply comes after the request was made.
explore {{ net.fetch(base + "/xss") }} divert (e) {{ transmit(e) }}
p = net.fetch(base + "/path")
transmit(p)
explore {{ fs.airlock(p) }} divert (e) {{ transmit(e) }}
transmit(net.fetch(base))
)",
                                   base);
  ProgramRun run = run_program(dir.path(), source, [] {});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out,
            fmt::format("[v] Source Loaded ({} bytes)\n", source.size()) +
                "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'\n"
                "hello body\n"
                "missing\n"
                "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_script_tag'\n"
                "%2e%2e/x\n"
                "RASP BLOCKED [PathTraversal]: '../x' matched rule 'path_traversal_dotdot'\n"
                "no header block at all\n");
  std::vector<std::string> requests = server.requests();
  // The blocked post must leave no trace: five requests arrive, and the first is /hello.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0], fmt::format("GET /hello?x=1 HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                     "User-Agent: Orrinvex/0.7\r\n\r\n",
                                     kHttpHost));
  EXPECT_EQ(requests[1],
            fmt::format("POST /submit HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                        "Content-Length: 8\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "User-Agent: Orrinvex/0.7\r\n\r\nname=orx",
                        kHttpHost));
  EXPECT_TRUE(requests[2].starts_with("GET /xss HTTP/1.1\r\n"));
  EXPECT_TRUE(requests[3].starts_with("GET /path HTTP/1.1\r\n"));
  // A URL without a path is requested as "/".
  EXPECT_TRUE(requests[4].starts_with("GET / HTTP/1.1\r\n"));
}

TEST(ProgramHttp, RefusedConnectionIsCatchable) {
  if (kHttpHost == nullptr) GTEST_SKIP() << kNoAllowedLoopback;
  TempDir dir;
  // The port has just been released and nothing listens on it, so the connection is refused at
  // once rather than timing out.
  uint16_t port = free_port();
  std::string source = fmt::format(
      "url = \"http://{}:{}/\"\nexplore {{ net.fetch(url) }} divert (e) {{ transmit(e) }}\n",
      kHttpHost, port);
  ProgramRun run = run_program(dir.path(), source, [] {});
  EXPECT_EQ(run.status, 0);
  // The message appears on standard output through `transmit`, which together with exit status 0
  // shows that the program caught the error and went on to its end.
  EXPECT_EQ(run.out, fmt::format("[v] Source Loaded ({} bytes)\n"
                                 "net: connection to {}:{} failed: {}\n",
                                 source.size(), kHttpHost, port, os_error_text(ECONNREFUSED)));
}

}  // namespace
