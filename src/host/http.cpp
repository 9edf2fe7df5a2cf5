#include "http.h"

#include <errno.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform.h"
#include "sockets.h"
#include "text.h"

namespace {

constexpr std::string_view kGetRequest =
    "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nUser-Agent: Orrinvex/0.7\r\n\r\n";
constexpr std::string_view kPostRequest =
    "POST {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\nContent-Length: {}\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: Orrinvex/0.7\r\n\r\n{}";

bool is_control(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

bool has_control(std::string_view text) {
  for (char c : text) {
    if (is_control(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// "0"-"65535", optionally with a leading "+".
bool parse_port(std::string_view text, uint16_t& port) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(value);
  return true;
}

// ---- TLS library -------------------------------------------------------------

// OpenSSL is loaded when a program first makes an HTTPS request: linked into
// the executable, its tables would cost every start of every program some
// hundred pages of relocations.
#define ORX_TLS_FUNCTIONS(X)          \
  X(ERR_clear_error)                  \
  X(ERR_error_string_n)               \
  X(ERR_get_error)                    \
  X(ERR_peek_error)                   \
  X(SSL_CTX_ctrl)                     \
  X(SSL_CTX_free)                     \
  X(SSL_CTX_new)                      \
  X(SSL_CTX_set_default_verify_paths) \
  X(SSL_CTX_set_options)              \
  X(SSL_CTX_set_verify)               \
  X(SSL_connect)                      \
  X(SSL_free)                         \
  X(SSL_get0_param)                   \
  X(SSL_get_error)                    \
  X(SSL_get_verify_result)            \
  X(SSL_new)                          \
  X(SSL_read)                         \
  X(SSL_set_fd)                       \
  X(SSL_shutdown)                     \
  X(SSL_write)                        \
  X(TLS_client_method)                \
  X(X509_VERIFY_PARAM_set1_ip_asc)    \
  X(X509_verify_cert_error_string)

struct TlsApi {
#define ORX_TLS_POINTER(name) decltype(&::name) name = nullptr;
  ORX_TLS_FUNCTIONS(ORX_TLS_POINTER)
#undef ORX_TLS_POINTER
};

// The file names the TLS library of the headers' major version is looked up
// under, most specific first. It brings its crypto library along.
std::vector<std::string> tls_library_names() {
  const std::string major = std::to_string(OPENSSL_VERSION_MAJOR);
  const std::string keg = "openssl@" + major;
  return shared_library_names({.name = "ssl", .major = major, .keg = keg});
}

// Opens the TLS library and resolves every function; nothing when the
// library or one of its functions is missing. The library stays loaded.
std::optional<TlsApi> load_tls() {
  return load_library<TlsApi>(tls_library_names(), [](TlsApi& api, LibraryLookup& lookup) {
#define ORX_TLS_RESOLVE(name) lookup.resolve(api.name, #name);
    ORX_TLS_FUNCTIONS(ORX_TLS_RESOLVE)
#undef ORX_TLS_RESOLVE
  });
}

// The loaded TLS library, or nullptr when it cannot be had. Loaded once, on
// the first call.
const TlsApi* tls_api() {
  static const std::optional<TlsApi> api = load_tls();
  return api ? &*api : nullptr;
}

// ---- Connection -------------------------------------------------------------

// One TCP connection, optionally wrapped in TLS; closed on destruction.
struct Connection {
  TcpSocket socket;             // declared first: closed after the TLS objects are freed
  const TlsApi* tls = nullptr;  // set with the first TLS object
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  bool secured = false;  // the TLS handshake completed

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (ssl != nullptr) {
      if (secured) send_close_notify();
      tls->SSL_free(ssl);
    }
    if (context != nullptr) tls->SSL_CTX_free(context);
  }

 private:
  // Best effort: the reply is complete, and a peer that is gone must not
  // raise SIGPIPE.
  void send_close_notify() {
    SigpipeBlock no_sigpipe;
    tls->ERR_clear_error();
    tls->SSL_shutdown(ssl);
    tls->ERR_clear_error();
  }
};

// The text of the oldest queued OpenSSL error, or `fallback`.
std::string tls_error_text(const TlsApi& tls, std::string_view fallback) {
  unsigned long code = tls.ERR_get_error();
  tls.ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buffer[256];
  tls.ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Text for a failed SSL_* call whose SSL_get_error result is `kind`.
std::string tls_failure(const TlsApi& tls, int kind, int saved_errno) {
  if (kind == SSL_ERROR_SYSCALL) {
    if (tls.ERR_peek_error() != 0) return tls_error_text(tls, "");
    if (saved_errno != 0) return os_error_text(saved_errno);
    return "unexpected end of file";
  }
  return tls_error_text(tls, fmt::format("TLS error {}", kind));
}

// ---- Time limits ------------------------------------------------------------

// The time limits of one request as it runs: no wait for the server lasts
// longer than the read time-out, and the whole request ends by its deadline.
class RequestClock {
 public:
  explicit RequestClock(const HttpLimits& limits)
      : limits_(limits),
        deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(limits.request_seconds)) {
  }

  // Seconds the connection may take to open.
  int connect_seconds() const { return std::min(limits_.connect_seconds, limits_.request_seconds); }

  // Waits until the socket is ready for `what`. Writes wait until the
  // deadline only (a server may take its time to read a large body).
  Status wait(const TcpSocket& socket, SocketReady what) const {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return limit_reached();
    long long read_ms = static_cast<long long>(limits_.read_seconds) * 1000;
    bool read_bound = what == SocketReady::Read && read_ms < left;
    ORX_TRY_LET(ready, wait_socket(socket, what, static_cast<int>(read_bound ? read_ms : left)));
    if (ready) return ok_status();
    if (read_bound) return fail(fmt::format("timed out: no data for {} s", limits_.read_seconds));
    return limit_reached();
  }

 private:
  [[gnu::cold]] Error limit_reached() const {
    return fail(fmt::format("timed out: time limit of {} s reached", limits_.request_seconds));
  }

  const HttpLimits& limits_;
  std::chrono::steady_clock::time_point deadline_;
};

bool would_block(int os_code) {
  return os_code == EAGAIN || os_code == EWOULDBLOCK;
}

// After an SSL_* call on the non-blocking socket returned `rc`: waits when
// the library needs the socket ready first (the call is then made again),
// else the call's failure.
Status tls_retry_or_fail(Connection& connection, const RequestClock& clock, int rc) {
  const TlsApi& tls = *connection.tls;
  int saved_errno = errno;
  int kind = tls.SSL_get_error(connection.ssl, rc);
  if (kind == SSL_ERROR_WANT_READ) return clock.wait(connection.socket, SocketReady::Read);
  if (kind == SSL_ERROR_WANT_WRITE) return clock.wait(connection.socket, SocketReady::Write);
  return fail(tls_failure(tls, kind, saved_errno));
}

// Sets up TLS on the connected socket and runs the handshake, verifying the
// server's certificate against `host`, which is an IPv4 address.
Status start_tls(Connection& connection, const std::string& host, const RequestClock& clock) {
  connection.tls = tls_api();
  if (connection.tls == nullptr) return fail("cannot load the TLS library");
  const TlsApi& tls = *connection.tls;
  tls.ERR_clear_error();
  connection.context = tls.SSL_CTX_new(tls.TLS_client_method());
  if (connection.context == nullptr) return fail(tls_error_text(tls, "cannot create TLS context"));
  SSL_CTX* context = connection.context;
  tls.SSL_CTX_ctrl(context, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  tls.SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // The reply ends when the server closes the connection; servers that skip
  // the TLS close_notify are common, so a bare close counts as the end.
  tls.SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (tls.SSL_CTX_set_default_verify_paths(context) != 1) {
    return fail(tls_error_text(tls, "cannot load the trusted certificates"));
  }
  connection.ssl = tls.SSL_new(context);
  if (connection.ssl == nullptr) return fail(tls_error_text(tls, "cannot create TLS session"));
  SSL* ssl = connection.ssl;
  // An IP address is matched against the certificate's IP entries; it is
  // never sent as a server name.
  if (tls.X509_VERIFY_PARAM_set1_ip_asc(tls.SSL_get0_param(ssl), host.c_str()) != 1 ||
      tls.SSL_set_fd(ssl, connection.socket.descriptor()) != 1) {
    return fail(tls_error_text(tls, "cannot set up TLS session"));
  }
  SigpipeBlock no_sigpipe;
  while (true) {
    tls.ERR_clear_error();
    errno = 0;
    int rc = tls.SSL_connect(ssl);
    if (rc == 1) break;
    long verify = tls.SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      tls.ERR_clear_error();
      return fail(
          fmt::format("certificate verify failed: {}", tls.X509_verify_cert_error_string(verify)));
    }
    ORX_TRY(tls_retry_or_fail(connection, clock, rc));
  }
  connection.secured = true;
  return ok_status();
}

Status write_all(Connection& connection, std::string_view data, const RequestClock& clock) {
  if (connection.ssl == nullptr) {
    while (!data.empty()) {
      Result<size_t> sent = send_some(connection.socket, data);
      if (sent.ok()) {
        data.remove_prefix(*sent);
      } else if (would_block(sent.os_code())) {
        ORX_TRY(clock.wait(connection.socket, SocketReady::Write));
      } else {
        return sent.take_error();
      }
    }
    return ok_status();
  }
  // OpenSSL writes with write(), which cannot be told MSG_NOSIGNAL.
  SigpipeBlock no_sigpipe;
  const TlsApi& tls = *connection.tls;
  size_t done = 0;
  while (done < data.size()) {
    // A write that has to wait is made again with the same bytes.
    size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
    tls.ERR_clear_error();
    errno = 0;
    int rc = tls.SSL_write(connection.ssl, data.data() + done, static_cast<int>(chunk));
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    ORX_TRY(tls_retry_or_fail(connection, clock, rc));
  }
  return ok_status();
}

// One read of at most `size` bytes, waiting for them within the clock's
// limits; 0 at the end of the reply.
Result<size_t> read_some(Connection& connection, const RequestClock& clock, char* buffer,
                         size_t size) {
  while (true) {
    if (connection.ssl == nullptr) {
      Result<size_t> count = receive_some(connection.socket, buffer, size);
      if (count.ok() || !would_block(count.os_code())) return count;
      ORX_TRY(clock.wait(connection.socket, SocketReady::Read));
      continue;
    }
    const TlsApi& tls = *connection.tls;
    tls.ERR_clear_error();
    errno = 0;
    int rc = tls.SSL_read(connection.ssl, buffer, static_cast<int>(size));
    if (rc > 0) return static_cast<size_t>(rc);
    int kind = tls.SSL_get_error(connection.ssl, rc);
    if (kind == SSL_ERROR_ZERO_RETURN) return size_t{0};
    if (kind == SSL_ERROR_SYSCALL && errno == 0 && tls.ERR_peek_error() == 0) return size_t{0};
    ORX_TRY(tls_retry_or_fail(connection, clock, rc));
  }
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The value of the reply's Content-Length header, when `head` (the status
// line and headers) has one that is a plain decimal number.
std::optional<size_t> content_length(std::string_view head) {
  constexpr std::string_view kName = "content-length:";
  size_t line = head.find("\r\n");
  while (line != std::string_view::npos) {
    std::string_view rest = head.substr(line + 2);
    size_t end = rest.find("\r\n");
    std::string_view header = rest.substr(0, end);
    if (starts_with_ignoring_case(header, kName)) {
      std::string_view digits = trim_ascii(header.substr(kName.size()));
      if (digits.empty() || digits.size() > 18) return std::nullopt;
      size_t value = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<size_t>(c - '0');
      }
      return value;
    }
    line = end == std::string_view::npos ? end : line + 2 + end;
  }
  return std::nullopt;
}

// Tells when a reply is whole before the server closes: once the headers
// and as many body bytes as their Content-Length announces have arrived (a
// server that keeps the connection open has then sent everything). Fails
// when the reply grows past the limits.
class ReplyEnd {
 public:
  explicit ReplyEnd(const HttpLimits& limits) : limits_(limits) {}

  Result<bool> reached(const std::string& reply) {
    if (body_start_ == std::string::npos) {
      // The separator may straddle the previous read.
      size_t from = searched_ < 3 ? 0 : searched_ - 3;
      size_t separator = reply.find("\r\n\r\n", from);
      searched_ = reply.size();
      if (separator == std::string::npos) {
        if (reply.size() > limits_.header_bytes) return header_too_large();
        return false;
      }
      if (separator + 4 > limits_.header_bytes) return header_too_large();
      body_start_ = separator + 4;
      length_ = content_length(std::string_view(reply).substr(0, separator));
      // A body announced larger than the limit is not waited for.
      if (length_ && *length_ > limits_.body_bytes) return body_too_large();
    }
    size_t body = reply.size() - body_start_;
    if (length_ && body >= *length_) return true;
    if (body > limits_.body_bytes) return body_too_large();
    return false;
  }

  // The size the reply may reach: whole, or one byte past a limit, which
  // shows that it passed it.
  size_t most() const {
    if (body_start_ == std::string::npos) return limits_.header_bytes + 1;
    return body_start_ + (length_ ? *length_ : limits_.body_bytes + 1);
  }
  bool length_known() const { return length_.has_value(); }

 private:
  [[gnu::cold]] Error header_too_large() const {
    return fail(fmt::format("header section larger than {} bytes", limits_.header_bytes));
  }
  [[gnu::cold]] Error body_too_large() const {
    return fail(fmt::format("response body larger than {} bytes", limits_.body_bytes));
  }

  const HttpLimits& limits_;
  size_t searched_ = 0;
  size_t body_start_ = std::string::npos;
  std::optional<size_t> length_;
};

Result<std::string> read_reply(Connection& connection, const RequestClock& clock,
                               const HttpLimits& limits) {
  std::string reply;
  char buffer[65536];
  ReplyEnd end(limits);
  while (true) {
    ORX_TRY_LET(whole, end.reached(reply));
    if (whole) break;
    // The reply never grows past what its limits allow, nor its buffer
    // much beyond that: a body at the limit takes its size once more while
    // it moves, not three times.
    size_t most = end.most();
    if (end.length_known()) grow_within(reply, most, most);
    size_t room = std::min(sizeof buffer, most - reply.size());
    ORX_TRY_LET(count, read_some(connection, clock, buffer, room));
    if (count == 0) break;
    grow_within(reply, reply.size() + count, most);
    reply.append(buffer, count);
  }
  return reply;
}

// ---- curl ---------------------------------------------------------------------

// What curl appends to its output after each response: a line feed, the
// status code, a space and the redirect target (empty when the response is
// no redirect). A URL never holds a line feed, so the last one in the output
// starts the summary.
constexpr const char* kSummaryFormat = "\\n%{http_code} %{redirect_url}";

struct CurlResponse {
  std::string body;      // raw bytes
  int status = 0;        // 0 when curl saw no HTTP response
  std::string redirect;  // absolute target, or empty
};

// What is kept of curl's output: a body of the limit, and room for the
// transfer summary after it (its redirect target is a header's value).
constexpr size_t kCurlOutputLimit = kHttpMaxBodyBytes + kHttpMaxHeaderBytes;

[[gnu::cold]] Error body_too_large() {
  return fail(fmt::format("network: response body larger than {} bytes", kHttpMaxBodyBytes));
}

// Runs curl with `input` (if any) on its standard input; the standard output
// comes back as raw bytes.
Result<std::string> run_curl_raw(const std::vector<std::string>& args,
                                 const std::optional<std::string>& input = std::nullopt) {
  ProcessSpec spec;
  spec.argv.reserve(args.size() + 1);
  spec.argv.push_back("curl");
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.input = InputMode::Null;
  if (input) {
    spec.input = InputMode::Bytes;
    spec.input_bytes = *input;
  }
  spec.output = OutputMode::Capture;
  spec.error = OutputMode::Capture;
  spec.capture_limit = kCurlOutputLimit;
  auto result = run_process(spec);
  if (!result.ok()) return fail(fmt::format("network: curl unavailable: {}", result.error()));
  if (result->over_limit) return body_too_large();
  if (result->exit_code == 0) return std::move(result->output);
  return fail(fmt::format("network error (curl exit {}): {}", result->exit_code,
                          mask_url_passwords(trim_ascii(lossy_utf8(result->error)))));
}

[[gnu::cold]] Error no_summary() {
  return fail("network: curl gave no transfer summary");
}

// Splits curl's output into the body and the summary of kSummaryFormat.
Result<CurlResponse> split_summary(std::string output) {
  size_t newline = output.rfind('\n');
  if (newline == std::string::npos) return no_summary();
  std::string_view summary = std::string_view(output).substr(newline + 1);
  if (summary.size() < 4 || summary[3] != ' ') return no_summary();
  CurlResponse response;
  for (char c : summary.substr(0, 3)) {
    if (c < '0' || c > '9') return no_summary();
    response.status = response.status * 10 + (c - '0');
  }
  response.redirect = std::string(summary.substr(4));
  if (newline > kHttpMaxBodyBytes) return body_too_large();
  output.resize(newline);
  response.body = std::move(output);
  return response;
}

// The target in the form curl's own following requests it: curl reports
// an absolute Location as the server sent it, but refuses a URL holding a
// space, so spaces become "%20" (in the query "+") and bytes outside ASCII
// are percent-encoded.
std::string encode_target(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  bool in_query = false;
  for (char c : target) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '?') in_query = true;
    if (c == ' ') {
      out += in_query ? "+" : "%20";
    } else if (byte >= 0x80) {
      out += fmt::format("%{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// The request that follows a redirect with `status` to `target`, as curl's
// own following makes it: 301, 302 and 303 drop the body, so a request whose
// method curl chose becomes a GET while an explicit "-X" method stays; other
// codes repeat the request unchanged.
CurlRequest redirected(const CurlRequest& request, int status, std::string target) {
  CurlRequest next = request;
  next.url = std::move(target);
  if (status == 301 || status == 302 || status == 303) {
    next.data.reset();
    next.form.clear();
  }
  return next;
}

// Whole seconds left until `deadline`, rounded up; 0 when it has passed.
long long seconds_left(std::chrono::steady_clock::time_point deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

}  // namespace

Result<ParsedUrl> parse_url(std::string_view url) {
  std::string_view trimmed = trim_ascii(url);
  ParsedUrl parsed;
  std::string_view rest;
  if (trimmed.starts_with("https://")) {
    rest = trimmed.substr(8);
    parsed.port = 443;
    parsed.tls = true;
  } else if (trimmed.starts_with("http://")) {
    rest = trimmed.substr(7);
    parsed.port = 80;
  } else {
    return fail(fmt::format("net: unsupported URL scheme in '{}'", mask_url_passwords(trimmed)));
  }

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    if (!parse_port(authority.substr(colon + 1), parsed.port)) {
      return fail(fmt::format("net: invalid port in '{}'", mask_authority_password(authority)));
    }
    authority = authority.substr(0, colon);
  }
  // The path goes into the request line as one word: a CR or LF would end
  // the line and let the URL add header lines of its own, and a space would
  // end the target, so that the server reads a path the URL check never saw.
  if (has_control(path)) {
    return fail(fmt::format("net: control character in URL path {}", quote_escaped(path)));
  }
  if (path.find(' ') != std::string_view::npos) {
    return fail(fmt::format("net: space in URL path {}", quote_escaped(path)));
  }
  parsed.host = std::string(authority);
  parsed.path = std::string(path);
  return parsed;
}

bool is_http_token(std::string_view text) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (char c : text) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && kSymbols.find(c) == std::string_view::npos) return false;
  }
  return true;
}

Result<std::string> http_get(std::string_view url, const HttpLimits& limits) {
  ORX_TRY_LET(parsed, parse_url(url));
  std::string request = fmt::format(fmt::runtime(kGetRequest), parsed.path, parsed.host);
  return http_roundtrip(parsed.host, parsed.port, request, parsed.tls, limits);
}

Result<std::string> http_post(std::string_view url, std::string_view body,
                              const HttpLimits& limits) {
  ORX_TRY_LET(parsed, parse_url(url));
  std::string request =
      fmt::format(fmt::runtime(kPostRequest), parsed.path, parsed.host, body.size(), body);
  return http_roundtrip(parsed.host, parsed.port, request, parsed.tls, limits);
}

namespace {

[[gnu::cold]] Error not_text() {
  return fail("net: read failed: stream did not contain valid UTF-8");
}

// http_exchange without its text check: the reply's bytes as they came.
Result<std::string> exchange_bytes(const std::string& host, uint16_t port,
                                   std::string_view request, bool tls,
                                   const HttpLimits& limits) {
  RequestClock clock(limits);
  std::string address_text = fmt::format("{}:{}", host, port);
  std::optional<Ipv4Endpoint> endpoint = parse_ipv4(host, port);
  if (!endpoint) {
    return fail(fmt::format("Invalid address '{}': invalid socket address syntax",
                            lossy_utf8(address_text)));
  }
  auto connect_failed = [&](const std::string& why) {
    return fail(fmt::format("net: connection to {} failed: {}", address_text, why));
  };

  Connection connection;
  Result<TcpSocket> connected = connect_tcp(*endpoint, clock.connect_seconds());
  if (!connected.ok()) return connect_failed(connected.error());
  connection.socket = std::move(connected).value();
  // Every wait from here on is the clock's.
  Status nonblocking = set_nonblocking(connection.socket);
  if (!nonblocking.ok()) return connect_failed(nonblocking.error());

  if (tls) {
    Status secured = start_tls(connection, host, clock);
    if (!secured.ok()) return connect_failed(secured.error());
  }
  Status written = write_all(connection, request, clock);
  if (!written.ok()) return fail(fmt::format("net: write failed: {}", written.error()));
  auto reply = read_reply(connection, clock, limits);
  if (!reply.ok()) return fail(fmt::format("net: read failed: {}", reply.error()));
  return std::move(reply).value();
}

}  // namespace

Result<std::string> http_exchange(const std::string& host, uint16_t port, std::string_view request,
                                  bool tls, const HttpLimits& limits) {
  ORX_TRY_LET(reply, exchange_bytes(host, port, request, tls, limits));
  if (!is_valid_utf8(reply)) return not_text();
  return reply;
}

Result<std::string> http_roundtrip(const std::string& host, uint16_t port, std::string_view request,
                                   bool tls, const HttpLimits& limits) {
  ORX_TRY_LET(reply, http_exchange(host, port, request, tls, limits));
  size_t separator = reply.find("\r\n\r\n");
  // In place: a body may be large.
  if (separator != std::string::npos) reply.erase(0, separator + 4);
  return reply;
}

// ---- net.request ----------------------------------------------------------------

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_header(std::string_view name, std::string_view wanted) {
  return name.size() == wanted.size() && starts_with_ignoring_case(name, wanted);
}

// The request text of `request` for `url`, or the first fault of the
// request as the program gave it.
Result<std::string> request_text(const HttpRequest& request, const ParsedUrl& url) {
  if (!is_http_token(request.method)) {
    return fail(fmt::format("net.request: invalid method {}", quote_escaped(request.method)));
  }
  bool own_host = false;
  bool own_agent = false;
  std::string headers;
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name)) {
      return fail(fmt::format("net.request: invalid header name {}", quote_escaped(name)));
    }
    // A line feed or any other control character would end the header line
    // and let the value add lines of its own; a tab is white space.
    for (char c : value) {
      if (c != '\t' && is_control(static_cast<unsigned char>(c))) {
        return fail(fmt::format("net.request: control character in the value of header {}",
                                quote_escaped(name)));
      }
    }
    // The client frames the request itself: a length or coding of the
    // program's own would make the server read another request than the one
    // checked and sent.
    if (is_header(name, "content-length") || is_header(name, "transfer-encoding") ||
        is_header(name, "connection")) {
      return fail(fmt::format("net.request: header {} is set by the client", quote_escaped(name)));
    }
    own_host = own_host || is_header(name, "host");
    own_agent = own_agent || is_header(name, "user-agent");
    headers += fmt::format("{}: {}\r\n", name, trim_ascii(value));
  }
  std::string text = fmt::format("{} {} HTTP/1.1\r\n", request.method, url.path);
  if (!own_host) text += fmt::format("Host: {}\r\n", url.host);
  text += headers;
  bool sends_body = !request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                    request.method == "PATCH";
  if (sends_body) text += fmt::format("Content-Length: {}\r\n", request.body.size());
  text += "Connection: close\r\n";
  if (!own_agent) text += "User-Agent: Orrinvex/0.7\r\n";
  text += "\r\n";
  text += request.body;
  return text;
}

[[gnu::cold]] Error malformed(std::string_view what) {
  return fail(fmt::format("net: malformed reply: {}", what));
}

// A body in the chunked transfer coding, decoded; the trailer is dropped.
Result<std::string> unchunk(std::string_view coded) {
  std::string body;
  for (;;) {
    size_t line_end = coded.find("\r\n");
    if (line_end == std::string_view::npos) return malformed("chunked body ends early");
    std::string_view size_text = coded.substr(0, line_end);
    size_text = size_text.substr(0, size_text.find(';'));  // chunk extensions
    size_text = trim_ascii(size_text);
    if (size_text.empty() || size_text.size() > 15) return malformed("bad chunk size");
    size_t size = 0;
    for (char c : size_text) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      if (digit < 0) return malformed("bad chunk size");
      size = size * 16 + static_cast<size_t>(digit);
    }
    coded.remove_prefix(line_end + 2);
    if (size == 0) return body;
    if (coded.size() < size + 2 || coded.substr(size, 2) != "\r\n") {
      return malformed("chunked body ends early");
    }
    body.append(coded.substr(0, size));
    coded.remove_prefix(size + 2);
  }
}

Result<HttpResponse> parse_reply(std::string_view reply, std::string_view method) {
  size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return malformed("no blank line after the headers");
  std::string_view head = reply.substr(0, head_end);
  std::string_view rest = reply.substr(head_end + 4);

  size_t line_end = head.find("\r\n");
  std::string_view status_line = head.substr(0, line_end);
  HttpResponse response;
  // "HTTP/1.x NNN reason"
  if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.") || status_line[8] != ' ' ||
      (status_line.size() > 12 && status_line[12] != ' ')) {
    return malformed(fmt::format("status line {}", quote_escaped(status_line)));
  }
  for (char c : status_line.substr(9, 3)) {
    if (c < '0' || c > '9')
      return malformed(fmt::format("status line {}", quote_escaped(status_line)));
    response.status = response.status * 10 + (c - '0');
  }

  std::optional<size_t> length;
  bool chunked = false;
  std::string_view lines = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!lines.empty()) {
    size_t end = lines.find("\r\n");
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? "" : lines.substr(end + 2);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A folded line continues the value before it.
      if (response.headers.empty()) return malformed("header line starts with white space");
      response.headers.back().second += ' ';
      response.headers.back().second += trim_ascii(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !is_http_token(line.substr(0, colon))) {
      return malformed(fmt::format("header line {}", quote_escaped(line)));
    }
    std::string name = lower_ascii(line.substr(0, colon));
    std::string_view value = trim_ascii(line.substr(colon + 1));
    response.headers.emplace_back(std::move(name), std::string(value));
  }
  for (const auto& [name, value] : response.headers) {
    if (name == "transfer-encoding") {
      std::string codings = lower_ascii(value);
      chunked = std::string_view(codings).ends_with("chunked");
    } else if (name == "content-length" && !length) {
      std::string_view digits = value;
      if (digits.empty() || digits.size() > 18 ||
          digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return malformed(fmt::format("Content-Length {}", quote_escaped(value)));
      }
      size_t n = 0;
      for (char c : digits) n = n * 10 + static_cast<size_t>(c - '0');
      length = n;
    }
  }

  bool bodiless = method == "HEAD" || response.status / 100 == 1 || response.status == 204 ||
                  response.status == 304;
  if (bodiless) {
    // nothing follows the headers
  } else if (chunked) {
    ORX_TRY_LET(body, unchunk(rest));
    response.body = std::move(body);
  } else if (length) {
    if (rest.size() < *length) {
      return malformed(
          fmt::format("the body ended after {} of its {} bytes", rest.size(), *length));
    }
    response.body = std::string(rest.substr(0, *length));
  } else {
    response.body = std::string(rest);
  }
  return response;
}

}  // namespace

Result<HttpResponse> http_request(const HttpRequest& request) {
  ORX_TRY_LET(url, parse_url(request.url));
  ORX_TRY_LET(text, request_text(request, url));
  // The text check comes after the transfer coding is undone: a character
  // may be split between two chunks.
  ORX_TRY_LET(reply, exchange_bytes(url.host, url.port, text, url.tls, {}));
  ORX_TRY_LET(response, parse_reply(reply, request.method));
  if (!is_valid_utf8(response.body)) return not_text();
  for (const auto& [name, value] : response.headers) {
    if (!is_valid_utf8(value)) return not_text();
  }
  return response;
}

Result<std::string> run_curl(const std::vector<std::string>& args) {
  ORX_TRY_LET(output, run_curl_raw(args));
  return lossy_utf8(output);
}

CurlRequest curl_get(const std::string& url) {
  CurlRequest request;
  request.url = url;
  return request;
}

CurlRequest curl_post(const std::string& url, const std::string& body) {
  CurlRequest request = curl_get(url);
  request.data = body;
  return request;
}

CurlRequest curl_put(const std::string& url, const std::string& body) {
  CurlRequest request = curl_post(url, body);
  request.method = "PUT";
  return request;
}

CurlRequest curl_download(const std::string& url, const std::string& path) {
  CurlRequest request = curl_get(url);
  request.time_limit = 120;
  request.output = path;
  return request;
}

CurlRequest curl_upload(const std::string& url, const std::string& path) {
  // curl's form syntax reads ",", ";" and '"' in a file name as separators
  // (more files, or field options such as another file name or type); such
  // a name is given in curl's quoted form, where only '"' and '\' are escaped.
  std::string form;
  if (path.find_first_of(",;\"\\") == std::string::npos) {
    form = fmt::format("file=@{}", path);
  } else {
    form = "file=@\"";
    for (char c : path) {
      if (c == '"' || c == '\\') form += '\\';
      form += c;
    }
    form += '"';
  }
  CurlRequest request = curl_get(url);
  request.time_limit = 120;
  request.form = std::move(form);
  return request;
}

Result<CurlRequest> curl_request(const std::string& url, const std::string& method,
                                 const std::string& body) {
  // The method is the first word of the request line curl sends: anything
  // but a token would let it change the line ("GET /other HTTP/1.1") or add
  // header lines.
  if (has_control(method)) {
    return fail(fmt::format("LaunchControl.Request: control character in method {}",
                            quote_escaped(method)));
  }
  if (!method.empty() && !is_http_token(method)) {
    return fail(fmt::format("LaunchControl.Request: method {} is not an HTTP token",
                            quote_escaped(method)));
  }
  CurlRequest request = curl_get(url);
  request.method = method;
  if (!body.empty()) request.data = body;
  return request;
}

std::vector<std::string> curl_args(const CurlRequest& request, std::string_view max_time) {
  // "-q" must come first: curl reads no configuration file, which could
  // otherwise turn on redirect following or other protocols behind our back.
  std::vector<std::string> args = {"-q",      "-sS",         "--max-time", std::string(max_time),
                                   "--proto", "=http,https", "-w",         kSummaryFormat};
  if (!request.method.empty()) args.insert(args.end(), {"-X", request.method});
  // "--data-binary @-" sends the bytes as they are, with the same request
  // headers as "--data-raw" (curl reads the whole input before sending).
  if (request.data) args.insert(args.end(), {"--data-binary", "@-"});
  if (!request.form.empty()) args.insert(args.end(), {"-F", request.form});
  if (!request.output.empty()) args.insert(args.end(), {"-o", request.output});
  args.insert(args.end(), {"--url", request.url});
  return args;
}

std::vector<std::string> curl_args(const CurlRequest& request) {
  return curl_args(request, std::to_string(request.time_limit));
}

Result<std::string> run_curl_request(const CurlRequest& first, const RedirectCheck& check) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(first.time_limit);
  CurlRequest request = first;
  std::string max_time = std::to_string(first.time_limit);
  for (int redirects = 0;; ++redirects) {
    ORX_TRY_LET(output, run_curl_raw(curl_args(request, max_time), request.data));
    ORX_TRY_LET(response, split_summary(std::move(output)));
    if (response.redirect.empty()) return lossy_utf8(response.body);

    std::string target = encode_target(response.redirect);
    if (redirects == kMaxCurlRedirects) {
      return fail(fmt::format("network: more than {} redirects from '{}'", kMaxCurlRedirects,
                              mask_url_passwords(lossy_utf8(first.url))));
    }
    ORX_TRY(check(target));
    if (!starts_with_ignoring_case(target, "http://") &&
        !starts_with_ignoring_case(target, "https://")) {
      return fail(fmt::format("network: redirect to unsupported scheme in '{}'",
                              mask_url_passwords(lossy_utf8(target))));
    }
    long long left = seconds_left(deadline);
    if (left == 0) {
      return fail(fmt::format("network: time limit of {} s reached while following redirects",
                              first.time_limit));
    }
    max_time = std::to_string(left);
    request = redirected(request, response.status, std::move(target));
  }
}
