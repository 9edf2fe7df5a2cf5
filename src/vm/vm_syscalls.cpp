// System calls of the fs, net and time namespaces, and transmit (the proc
// calls are in vm_proc.cpp). A call reads its arguments from the last to the
// first, has its row's checks run, performs the call and sets one result.
// Text that comes from outside (file contents, HTTP replies, socket data) is
// set with the external mark. A text argument is checked in its normalised
// form when it carries that mark and as typed otherwise; the operation always
// uses it as typed.
//
// Sockets live in the VM's two tables: a handle is a slot's position, slots
// are appended and never reused, and a closed slot holds null.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <thread>

#include "actor_runtime.h"
#include "files.h"
#include "host_call.h"
#include "http.h"
#include "output.h"
#include "sockets.h"
#include "text.h"
#include "timestamp.h"

// An open listening TCP socket of the net calls; closed with its last owner.
struct NetListener {
  TcpSocket socket;
};

// An open connected TCP stream of the net calls; closed with its last owner.
struct NetConnection {
  explicit NetConnection(TcpSocket stream) : socket(std::move(stream)) {}

  TcpSocket socket;
  // The bytes of a character that the last read split, given out with the
  // next read's text.
  Utf8StreamDecoder text;
};

namespace {

// The most bytes of the stream one net.recv gives out.
constexpr size_t kRecvLimit = 8192;


// The open slot `handle` of a socket table, or null (past the end, closed).
template <class Socket>
Socket* open_slot(const std::vector<std::shared_ptr<Socket>>& table, size_t handle) {
  return handle < table.size() ? table[handle].get() : nullptr;
}

// Seconds since 1970 in whole milliseconds; 0 for a clock before 1970.
double now_seconds() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (millis < 0) return 0;
  return static_cast<double>(millis / 1000) + static_cast<double>(millis % 1000) / 1000.0;
}

// A reply body, set once it passes the row's checks of received data (which
// come after the request has happened).
Status set_response(HostCall& call, Result<std::string> body) {
  if (!body.ok()) return body.take_error();
  return call.set_received(Str(*body));
}

}  // namespace

namespace host_ops {

// The display form of one value and a line feed on standard output, in one
// write so that lines of concurrent actors never interleave. Output the
// system refuses is an error of the actor that met it: a program printing on
// into a full disk or a closed pipe stops instead of spinning.
Status sys_transmit(HostCall& call) {
  std::string line = call.display(0);
  ORX_TRY(call.screen());
  line += '\n';
  if (Status written = write_output(line); !written.ok()) {
    return fail(fmt::format("transmit: cannot write standard output: {}", written.error()));
  }
  return ok_status();
}

// ---- fs ----------------------------------------------------------------------

Status fs_airlock(HostCall& call) {
  std::string_view path = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  Result<std::string> content = read_text_file(std::string(path));
  if (!content.ok()) {
    return fail(fmt::format("fs.airlock: cannot read '{}': {}", path, content.error()));
  }
  return call.set_received(Str(*content));
}

Status fs_write(HostCall& call) {
  std::string_view content = call.text(1, kExpectedString);
  std::string_view path = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  Status written = write_file(std::string(path), content);
  if (!written.ok()) {
    return fail(fmt::format("fs.write: cannot write '{}': {}", path, written.error()));
  }
  return ok_status();
}

Status fs_exists(HostCall& call) {
  std::string_view path = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  call.set_boolean(path_exists(path));
  return ok_status();
}

Status fs_delete(HostCall& call) {
  std::string_view path = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  Status removed = remove_file(std::string(path));
  if (!removed.ok()) {
    return fail(fmt::format("fs.delete: cannot delete '{}': {}", path, removed.error()));
  }
  return ok_status();
}

// ---- net: HTTP ---------------------------------------------------------------

Status net_fetch(HostCall& call) {
  std::string_view url = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  return set_response(call, http_get(url));
}

Status net_post(HostCall& call) {
  std::string_view body = call.text(1, kExpectedString);
  std::string_view url = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  return set_response(call, http_post(url, body));
}

// net.request(method, url, headers, body) -> {"body", "headers", "status"}:
// the URL and body were checked as net.post checks them; each header line
// the program gives passes the header rules, as typed (values inside a dict
// carry no mark).
Status net_request(HostCall& call) {
  std::string_view body = call.text(3, kExpectedString);
  const Value& headers_value = call.value(2);
  std::string_view url = call.text(1, kExpectedString);
  std::string_view method = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  const GcObject* headers_object = call.object(headers_value);
  const Dict* headers = headers_object ? std::get_if<Dict>(headers_object) : nullptr;
  if (!headers) {
    return fail(
        fmt::format("net.request: headers must be a dict, got {}", debug_value(headers_value)));
  }
  HttpRequest request{std::string(method), std::string(url), {}, std::string(body)};
  // Sent in key order, as the dict prints.
  std::vector<const StrMap::Entry*> entries;
  for (const StrMap::Entry& entry : headers->entries) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const StrMap::Entry* a, const StrMap::Entry* b) { return a->key < b->key; });
  for (const StrMap::Entry* entry : entries) {
    if (!entry->value.is_string()) {
      return fail(fmt::format("net.request: header {} must be a string, got {}",
                              quote_escaped(entry->key.view()), debug_value(entry->value)));
    }
    std::string line = fmt::format("{}: {}", entry->key.view(), entry->value.as_string());
    ORX_TRY(call.screen_text(RuleList::Header, line, false));
    request.headers.emplace_back(entry->key.str(), std::string(entry->value.as_string()));
  }
  ORX_TRY_LET(response, http_request(request));
  // The body passes the row's checks of received data before anything of
  // the reply reaches the program.
  ORX_TRY(call.screen_received(response.body));

  // Header names in lower case; a name that came more than once has its
  // values joined with ", ", in the order received.
  std::vector<std::pair<std::string, std::string>> joined;
  for (auto& [name, value] : response.headers) {
    auto same = std::find_if(joined.begin(), joined.end(),
                             [&](const auto& header) { return header.first == name; });
    if (same == joined.end()) {
      joined.emplace_back(std::move(name), std::move(value));
    } else {
      same->second += ", ";
      same->second += value;
    }
  }
  std::vector<std::string_view> names;
  for (const auto& [name, value] : joined) {
    names.push_back(name);
    call.keep(Value::string(lossy_utf8(value)));
  }
  call.keep_dict(names);
  call.keep(Value::number(response.status));
  call.keep(Value::string(Str(response.body)));
  static constexpr std::string_view kKeys[] = {"headers", "status", "body"};
  call.keep_dict(kKeys);
  call.set_last_kept();
  return ok_status();
}

// ---- net: sockets ------------------------------------------------------------

Status net_listen(HostCall& call) {
  double number = call.number(0, "net.listen: expected port number, got {}");
  ORX_TRY(call.screen());
  size_t whole = float_to_index(number);
  uint16_t port = whole > 65535 ? 65535 : static_cast<uint16_t>(whole);
  Result<TcpSocket> socket = listen_tcp(port);
  if (!socket.ok()) {
    return fail(fmt::format("net.listen: cannot bind port {}: {}", port, socket.error()));
  }
  auto& listeners = call.listeners();
  listeners.push_back(std::make_shared<NetListener>(NetListener{std::move(socket).value()}));
  call.set_number(static_cast<double>(listeners.size() - 1));
  return ok_status();
}

// A spawned actor must not block its worker thread until the socket has
// something to read: when its runtime says so, the call waits (true), and
// the next run makes it again, once the socket is readable.
bool must_wait_for(HostCall& call, const TcpSocket& socket) {
  ActorRuntime* runtime = call.runtime();
  if (!runtime || runtime->await_readable(socket.descriptor()) == CallWait::None) return false;
  call.wait(RunOutcome::AwaitingSocket);
  return true;
}

Status net_accept(HostCall& call) {
  size_t handle = call.index(0, "net.accept: expected handle, got {}");
  ORX_TRY(call.screen());
  // Blocks this thread; nothing else touches the VM's tables meanwhile.
  NetListener* listener = open_slot(call.listeners(), handle);
  if (listener == nullptr) {
    return fail(fmt::format("net.accept: invalid listener handle {}", handle));
  }
  if (must_wait_for(call, listener->socket)) return ok_status();
  Result<TcpSocket> socket = accept_tcp(listener->socket);
  if (!socket.ok()) return fail(fmt::format("net.accept: {}", socket.error()));
  auto& connections = call.connections();
  connections.push_back(std::make_shared<NetConnection>(NetConnection{std::move(socket).value()}));
  call.set_number(static_cast<double>(connections.size() - 1));
  return ok_status();
}

Status net_recv(HostCall& call) {
  size_t handle = call.index(0, "net.recv: expected handle, got {}");
  ORX_TRY(call.screen());
  NetConnection* connection = open_slot(call.connections(), handle);
  if (connection == nullptr) {
    return fail(fmt::format("net.recv: invalid connection handle {}", handle));
  }
  // A call gives out at most kRecvLimit bytes of the stream, a character
  // the last read split included. A read that brings only the start of a
  // character gives no text: "" is the end of the stream, so the next read
  // is waited for. At the end, an unfinished character left is given out as
  // U+FFFD. A spawned actor waits for each read parked (see must_wait_for);
  // the bytes of a split character stay with the connection meanwhile.
  char buffer[kRecvLimit];
  std::string text;
  do {
    if (must_wait_for(call, connection->socket)) return ok_status();
    size_t room = sizeof buffer - connection->text.kept();
    Result<size_t> count = receive_some(connection->socket, buffer, room);
    if (!count.ok()) return fail(fmt::format("net.recv: {}", count.error()));
    if (*count == 0) {
      text = connection->text.finish();
      break;
    }
    text = connection->text.next(std::string_view(buffer, *count));
  } while (text.empty());
  return call.set_received(Str(text));
}

// The data's check comes before the handle is looked at.
Status net_send(HostCall& call) {
  std::string_view data = call.text(1, kExpectedString);
  size_t handle = call.index(0, "net.send: expected handle, got {}");
  ORX_TRY(call.screen());
  NetConnection* connection = open_slot(call.connections(), handle);
  if (connection == nullptr) {
    return fail(fmt::format("net.send: invalid connection handle {}", handle));
  }
  Status sent = send_all(connection->socket, data);
  if (!sent.ok()) return fail(fmt::format("net.send: {}", sent.error()));
  return ok_status();
}

// A connection to a numeric IPv4 address (names are not looked up, as with
// the built-in HTTP client, so the host checked is the host reached), in
// the table net.accept fills: net.recv, net.send and net.close take it.
Status net_connect(HostCall& call) {
  double number = call.number(1, "net.connect: expected port number, got {}");
  std::string_view host = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  if (!(number >= 1 && number <= 65535) || number != std::trunc(number)) {
    return fail(fmt::format("net.connect: invalid port {}", float_display(number)));
  }
  auto port = static_cast<uint16_t>(number);
  std::optional<Ipv4Endpoint> endpoint = parse_ipv4(host, port);
  if (!endpoint) {
    return fail(fmt::format("net.connect: invalid address {} (a numeric IPv4 address is needed)",
                            quote_escaped(host)));
  }
  // As long as the built-in HTTP client waits to connect.
  Result<TcpSocket> socket = connect_tcp(*endpoint, kHttpConnectTimeoutSeconds);
  if (!socket.ok()) {
    return fail(
        fmt::format("net.connect: connection to {}:{} failed: {}", host, port, socket.error()));
  }
  auto& connections = call.connections();
  connections.push_back(std::make_shared<NetConnection>(NetConnection{std::move(socket).value()}));
  call.set_number(static_cast<double>(connections.size() - 1));
  return ok_status();
}

// Closes connection `handle` when there is such a slot, else listener
// `handle`; anything else, or a slot already closed, is left as it is.
Status net_close(HostCall& call) {
  size_t handle = call.index(0, "net.close: expected handle, got {}");
  ORX_TRY(call.screen());
  if (handle < call.connections().size()) {
    call.connections()[handle].reset();
  } else if (handle < call.listeners().size()) {
    call.listeners()[handle].reset();
  }
  return ok_status();
}

// ---- time --------------------------------------------------------------------

Status time_now(HostCall& call) {
  call.set_number(now_seconds());
  return ok_status();
}

Status time_format(HostCall& call) {
  std::string_view format = call.text(1, kExpectedString);
  double timestamp = call.number(0, "time.format: expected Float timestamp, got {}");
  ORX_TRY(call.screen());
  call.set_text(format_timestamp(format, timestamp));
  return ok_status();
}

Status time_diff(HostCall& call) {
  const Value& b = call.value(1);
  const Value& a = call.value(0);
  ORX_TRY(call.screen());
  if (!a.is_number() || !b.is_number()) {
    return fail(fmt::format("time.diff: expected two Float timestamps, got ({}, {})",
                            debug_value(a), debug_value(b)));
  }
  call.set_number(b.as_number() - a.as_number());
  return ok_status();
}

Status time_sleep(HostCall& call) {
  double seconds = call.number(0, "time.sleep: expected Float seconds, got {}");
  ORX_TRY(call.screen());
  if (seconds < 0) return fail("time.sleep: duration must be >= 0");
  size_t millis = float_to_index(seconds * 1000.0);
  constexpr size_t kLongest = static_cast<size_t>(std::numeric_limits<int64_t>::max());
  if (millis > 0) {
    millis = millis < kLongest ? millis : kLongest;
    if (ActorRuntime* runtime = call.runtime()) {
      // A spawned actor waits parked: the next run makes the call again,
      // which returns once the time is up.
      if (runtime->sleep_for(millis) == CallWait::MustWait) call.wait(RunOutcome::Sleeping);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(millis));
    }
  }
  return ok_status();
}

Status time_parse(HostCall& call) {
  std::string_view text = call.text(0, kExpectedString);
  ORX_TRY(call.screen());
  std::optional<double> timestamp = parse_iso8601(text);
  if (!timestamp) {
    return fail(fmt::format(
        "time.parse: cannot parse '{}' \u2014 expected YYYY-MM-DD[T ]HH:MM:SS or YYYY-MM-DD",
        text));
  }
  call.set_number(*timestamp);
  return ok_status();
}

Status time_components(HostCall& call) {
  double timestamp = call.number(0, "time.components: expected Float timestamp, got {}");
  ORX_TRY(call.screen());
  int64_t whole = timestamp_whole_seconds(timestamp);
  UtcFields f = timestamp_to_utc(whole);
  call.set_text(fmt::format("{},{},{},{},{},{},{},{},{},{},{}", f.year, f.month, f.day, f.hour,
                            f.minute, f.second, f.weekday, kWeekdayNames[f.weekday],
                            kMonthNames[f.month - 1], whole, timestamp_millis(timestamp)));
  return ok_status();
}

}  // namespace host_ops
