// System calls: the Syscall instruction's kind selects the call. Kind 0 is
// transmit; kinds 1-17 are the fs, net and time calls below; the proc calls
// (kinds 18-35) are handed to execute_proc_syscall.
//
// Every call pops its arguments (last argument on top), runs the security
// checks that apply, performs the call and pushes exactly one result; or it
// returns an error message and pushes nothing. Text that comes from outside
// (file contents, HTTP replies, socket data) is pushed with the external
// mark. A text argument is checked in its normalised form when it carries
// that mark and as typed otherwise; the operation always uses it as typed.
//
// Sockets live in the VM's two tables: a handle is a slot's position, slots
// are appended and never reused, and a closed slot holds null.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "builtins.h"
#include "files.h"
#include "http.h"
#include "platform.h"
#include "security.h"
#include "sockets.h"
#include "text.h"
#include "timestamp.h"
#include "vm.h"

// An open listening TCP socket of the net calls; closed with its last owner.
struct NetListener {
  TcpSocket socket;
};

// An open connected TCP stream of the net calls; closed with its last owner.
struct NetConnection {
  TcpSocket socket;
};

namespace {

// Largest single read of net.recv.
constexpr size_t kRecvLimit = 8192;

// ---- Arguments ---------------------------------------------------------------

// Pops a Float; anything else fails with `what` ("net.listen: expected port
// number, got {}") filled with the value's Debug form.
Result<double> pop_number(VM& vm, std::string_view what) {
  Result<Value> value = vm.pop();
  if (!value.ok()) return value.take_error();
  if (!value->is_number()) return fail(fmt::format(fmt::runtime(what), debug_value(*value)));
  return value->as_number();
}

// Pops a handle: a Float with its fraction dropped, saturated, NaN and
// negative numbers 0.
Result<size_t> pop_handle(VM& vm, std::string_view what) {
  Result<double> number = pop_number(vm, what);
  if (!number.ok()) return number.take_error();
  return float_to_index(*number);
}

// The check of `list` on the argument's check form: normalised when the
// text carries the external mark, as typed otherwise.
std::optional<std::string> check_argument(const SecurityEngine& engine, RuleList list,
                                          const PoppedString& argument) {
  return engine.check(list, argument.text.view(), argument.external);
}

// Pushes a Boolean result. Built from two constants: from a computed bit,
// GCC loses track of the moved-from temporary and warns (-Warray-bounds)
// about a string it cannot hold.
void push_boolean(VM& vm, bool value) {
  vm.push(value ? Value::boolean(true) : Value::boolean(false));
}

// ---- transmit ----------------------------------------------------------------

// The display form of one value and a line feed on standard output, in one
// write so that lines of concurrent actors never interleave.
Status transmit(VM& vm) {
  Result<Value> value = vm.pop();
  if (!value.ok()) return value.take_error();
  std::string line =
      value->is_string() ? std::string(value->as_string()) : vm.value_to_string(*value);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  vm.push(Value());
  return ok_status();
}

// ---- fs ----------------------------------------------------------------------

Status fs_airlock(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> path = vm.pop_string();
  if (!path.ok()) return path.take_error();
  if (auto block = check_argument(engine, RuleList::Path, *path)) return fail(std::move(*block));
  Result<std::string> content = read_text_file(path->text.str());
  if (!content.ok()) {
    return fail(
        fmt::format("fs.airlock: cannot read '{}': {}", path->text.view(), content.error()));
  }
  if (auto block = engine.check(RuleList::Payload, *content, true)) return fail(std::move(*block));
  vm.push_external_string(Str(*content));
  return ok_status();
}

Status fs_write(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> content = vm.pop_string();
  if (!content.ok()) return content.take_error();
  Result<PoppedString> path = vm.pop_string();
  if (!path.ok()) return path.take_error();
  if (auto block = check_argument(engine, RuleList::Path, *path)) return fail(std::move(*block));
  if (auto block = check_argument(engine, RuleList::WriteContent, *content)) {
    return fail(std::move(*block));
  }
  if (auto block = check_argument(engine, RuleList::Payload, *content)) {
    return fail(std::move(*block));
  }
  Status written = write_file(path->text.str(), content->text.view());
  if (!written.ok()) {
    return fail(fmt::format("fs.write: cannot write '{}': {}", path->text.view(), written.error()));
  }
  vm.push(Value());
  return ok_status();
}

Status fs_exists(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> path = vm.pop_string();
  if (!path.ok()) return path.take_error();
  if (auto block = check_argument(engine, RuleList::Path, *path)) return fail(std::move(*block));
  push_boolean(vm, path_exists(path->text.view()));
  return ok_status();
}

Status fs_delete(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> path = vm.pop_string();
  if (!path.ok()) return path.take_error();
  if (auto block = check_argument(engine, RuleList::Path, *path)) return fail(std::move(*block));
  Status removed = remove_file(path->text.str());
  if (!removed.ok()) {
    return fail(
        fmt::format("fs.delete: cannot delete '{}': {}", path->text.view(), removed.error()));
  }
  vm.push(Value());
  return ok_status();
}

// ---- net: HTTP ---------------------------------------------------------------

// Checks the reply body and pushes it, external. A block comes after the
// request has happened.
Status push_response(VM& vm, const SecurityEngine& engine, Result<std::string> body) {
  if (!body.ok()) return body.take_error();
  if (auto block = engine.check(RuleList::Payload, *body, true)) return fail(std::move(*block));
  vm.push_external_string(Str(*body));
  return ok_status();
}

Status net_fetch(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> url = vm.pop_string();
  if (!url.ok()) return url.take_error();
  if (auto block = check_argument(engine, RuleList::Url, *url)) return fail(std::move(*block));
  return push_response(vm, engine, http_get(url->text.view()));
}

Status net_post(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> body = vm.pop_string();
  if (!body.ok()) return body.take_error();
  Result<PoppedString> url = vm.pop_string();
  if (!url.ok()) return url.take_error();
  if (auto block = check_argument(engine, RuleList::Url, *url)) return fail(std::move(*block));
  if (auto block = check_argument(engine, RuleList::Payload, *body)) {
    return fail(std::move(*block));
  }
  return push_response(vm, engine, http_post(url->text.view(), body->text.view()));
}

// ---- net: sockets ------------------------------------------------------------

// The open slot `handle` of a socket table, or null (past the end, closed).
template <class Socket>
Socket* open_slot(const std::vector<std::shared_ptr<Socket>>& table, size_t handle) {
  return handle < table.size() ? table[handle].get() : nullptr;
}

Status net_listen(VM& vm) {
  Result<double> number = pop_number(vm, "net.listen: expected port number, got {}");
  if (!number.ok()) return number.take_error();
  size_t whole = float_to_index(*number);
  uint16_t port = whole > 65535 ? 65535 : static_cast<uint16_t>(whole);
  Result<TcpSocket> socket = listen_tcp(port);
  if (!socket.ok()) {
    return fail(fmt::format("net.listen: cannot bind port {}: {}", port, socket.error()));
  }
  vm.net_listeners.push_back(std::make_shared<NetListener>(NetListener{std::move(socket).value()}));
  vm.push(Value::number(static_cast<double>(vm.net_listeners.size() - 1)));
  return ok_status();
}

Status net_accept(VM& vm) {
  Result<size_t> handle = pop_handle(vm, "net.accept: expected handle, got {}");
  if (!handle.ok()) return handle.take_error();
  // Blocks this thread; nothing else touches the VM's tables meanwhile.
  NetListener* listener = open_slot(vm.net_listeners, *handle);
  if (listener == nullptr)
    return fail(fmt::format("net.accept: invalid listener handle {}", *handle));
  Result<TcpSocket> socket = accept_tcp(listener->socket);
  if (!socket.ok()) return fail(fmt::format("net.accept: {}", socket.error()));
  vm.net_connections.push_back(
      std::make_shared<NetConnection>(NetConnection{std::move(socket).value()}));
  vm.push(Value::number(static_cast<double>(vm.net_connections.size() - 1)));
  return ok_status();
}

Status net_recv(VM& vm, const SecurityEngine& engine) {
  Result<size_t> handle = pop_handle(vm, "net.recv: expected handle, got {}");
  if (!handle.ok()) return handle.take_error();
  NetConnection* connection = open_slot(vm.net_connections, *handle);
  if (connection == nullptr) {
    return fail(fmt::format("net.recv: invalid connection handle {}", *handle));
  }
  char buffer[kRecvLimit];
  Result<size_t> count = receive_some(connection->socket, buffer, sizeof buffer);
  if (!count.ok()) return fail(fmt::format("net.recv: {}", count.error()));
  std::string text = lossy_utf8(std::string_view(buffer, *count));
  std::string canonical = normalize(text);
  if (auto block = engine.check_payload(canonical)) return fail(std::move(*block));
  if (auto block = engine.check_headers(canonical)) return fail(std::move(*block));
  vm.push_external_string(Str(text));
  return ok_status();
}

Status net_send(VM& vm, const SecurityEngine& engine) {
  Result<PoppedString> data = vm.pop_string();
  if (!data.ok()) return data.take_error();
  Result<size_t> handle = pop_handle(vm, "net.send: expected handle, got {}");
  if (!handle.ok()) return handle.take_error();
  if (auto block = check_argument(engine, RuleList::Payload, *data)) {
    return fail(std::move(*block));
  }
  NetConnection* connection = open_slot(vm.net_connections, *handle);
  if (connection == nullptr) {
    return fail(fmt::format("net.send: invalid connection handle {}", *handle));
  }
  Status sent = send_all(connection->socket, data->text.view());
  if (!sent.ok()) return fail(fmt::format("net.send: {}", sent.error()));
  vm.push(Value());
  return ok_status();
}

// Closes connection `handle` when there is such a slot, else listener
// `handle`; anything else, or a slot already closed, is left as it is.
Status net_close(VM& vm) {
  Result<size_t> handle = pop_handle(vm, "net.close: expected handle, got {}");
  if (!handle.ok()) return handle.take_error();
  if (*handle < vm.net_connections.size()) {
    vm.net_connections[*handle].reset();
  } else if (*handle < vm.net_listeners.size()) {
    vm.net_listeners[*handle].reset();
  }
  vm.push(Value());
  return ok_status();
}

// ---- time --------------------------------------------------------------------

// Seconds since 1970 in whole milliseconds; 0 for a clock before 1970.
double now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (millis < 0) return 0;
  return static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) / 1000.0;
}

Status time_now(VM& vm) {
  vm.push(Value::number(now_seconds()));
  return ok_status();
}

Status time_format(VM& vm) {
  Result<PoppedString> format = vm.pop_string();
  if (!format.ok()) return format.take_error();
  Result<double> timestamp = pop_number(vm, "time.format: expected Float timestamp, got {}");
  if (!timestamp.ok()) return timestamp.take_error();
  vm.push(Value::string(format_timestamp(format->text.view(), *timestamp)));
  return ok_status();
}

Status time_diff(VM& vm) {
  Result<Value> b = vm.pop();
  if (!b.ok()) return b.take_error();
  Result<Value> a = vm.pop();
  if (!a.ok()) return a.take_error();
  if (!a->is_number() || !b->is_number()) {
    return fail(fmt::format("time.diff: expected two Float timestamps, got ({}, {})",
                            debug_value(*a), debug_value(*b)));
  }
  vm.push(Value::number(b->as_number() - a->as_number()));
  return ok_status();
}

Status time_sleep(VM& vm) {
  Result<double> seconds = pop_number(vm, "time.sleep: expected Float seconds, got {}");
  if (!seconds.ok()) return seconds.take_error();
  if (*seconds < 0) return fail("time.sleep: duration must be >= 0");
  size_t millis = float_to_index(*seconds * 1000.0);
  constexpr size_t kLongest = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  if (millis > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(millis < kLongest ? millis : kLongest));
  }
  vm.push(Value());
  return ok_status();
}

Status time_parse(VM& vm) {
  Result<PoppedString> text = vm.pop_string();
  if (!text.ok()) return text.take_error();
  std::optional<double> timestamp = parse_iso8601(text->text.view());
  if (!timestamp) {
    return fail(fmt::format(
        "time.parse: cannot parse '{}' \u2014 expected YYYY-MM-DD[T ]HH:MM:SS or YYYY-MM-DD",
        text->text.view()));
  }
  vm.push(Value::number(*timestamp));
  return ok_status();
}

Status time_components(VM& vm) {
  Result<double> timestamp = pop_number(vm, "time.components: expected Float timestamp, got {}");
  if (!timestamp.ok()) return timestamp.take_error();
  int64_t whole = timestamp_whole_seconds(*timestamp);
  UtcFields f = timestamp_to_utc(whole);
  vm.push(
      Value::string(fmt::format("{},{},{},{},{},{},{},{},{},{},{}", f.year, f.month, f.day, f.hour,
                                f.minute, f.second, f.weekday, kWeekdayNames[f.weekday],
                                kMonthNames[f.month - 1], whole, timestamp_millis(*timestamp))));
  return ok_status();
}

[[gnu::cold]] Error unknown_kind(uint8_t kind) {
  return fail(fmt::format("Unknown syscall kind {}", kind));
}

}  // namespace

Status VM::execute_syscall(uint8_t kind) {
  // Printing checks nothing and is the one call nearly every program makes,
  // so it does not wait for the rule table to compile (about 0.1 s of CPU).
  if (kind == static_cast<uint8_t>(SyscallKind::Transmit)) return transmit(*this);
  // Every other call makes sure the engine exists, checks or not.
  const SecurityEngine& engine = SecurityEngine::global();
  switch (static_cast<SyscallKind>(kind)) {
    case SyscallKind::Transmit:
      return transmit(*this);
    case SyscallKind::FsAirlock:
      return fs_airlock(*this, engine);
    case SyscallKind::FsWrite:
      return fs_write(*this, engine);
    case SyscallKind::FsExists:
      return fs_exists(*this, engine);
    case SyscallKind::FsDelete:
      return fs_delete(*this, engine);
    case SyscallKind::NetFetch:
      return net_fetch(*this, engine);
    case SyscallKind::NetPost:
      return net_post(*this, engine);
    case SyscallKind::NetListen:
      return net_listen(*this);
    case SyscallKind::NetAccept:
      return net_accept(*this);
    case SyscallKind::NetRecv:
      return net_recv(*this, engine);
    case SyscallKind::NetSend:
      return net_send(*this, engine);
    case SyscallKind::NetClose:
      return net_close(*this);
    case SyscallKind::TimeNow:
      return time_now(*this);
    case SyscallKind::TimeFormat:
      return time_format(*this);
    case SyscallKind::TimeDiff:
      return time_diff(*this);
    case SyscallKind::TimeSleep:
      return time_sleep(*this);
    case SyscallKind::TimeParse:
      return time_parse(*this);
    case SyscallKind::TimeComponents:
      return time_components(*this);
    case SyscallKind::ProcCpuCount:
    case SyscallKind::ProcThread:
    case SyscallKind::ProcThreadJoin:
    case SyscallKind::ProcThreadPool:
    case SyscallKind::ProcPoolSubmit:
    case SyscallKind::ProcPoolAwait:
    case SyscallKind::ProcPoolShutdown:
    case SyscallKind::ProcParallelMap:
    case SyscallKind::ProcParallelFor:
    case SyscallKind::ProcMutexNew:
    case SyscallKind::ProcMutexLock:
    case SyscallKind::ProcMutexUnlock:
    case SyscallKind::ProcAtomicNew:
    case SyscallKind::ProcAtomicGet:
    case SyscallKind::ProcAtomicSet:
    case SyscallKind::ProcAtomicAdd:
    case SyscallKind::ProcBarrierNew:
    case SyscallKind::ProcBarrierWait:
      return execute_proc_syscall(kind);
  }
  // Only a damaged program blob holds another kind.
  return unknown_kind(kind);
}
