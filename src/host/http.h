// HTTP for running programs: a small built-in HTTP/1.1 client (net.fetch,
// net.post, net.request) and the external curl program (LaunchControl's HTTP
// operations).
//
// Nothing here checks URLs, headers or bodies against the security rules.
// SECURITY HOOK: the VM handlers run the SecurityEngine's check_url on the
// URL, check_payload on any body and (net.request) check_headers on each
// header line *before* calling http_get, http_post, http_request or
// run_curl_request, pass check_url as the check of every redirect target,
// and run check_payload on the response after. The built-in client never
// follows redirects (http_get and http_post do not interpret the status line;
// http_request reports it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

struct ParsedUrl {
  std::string host;  // may be empty
  uint16_t port = 80;
  std::string path;  // always starts with "/"; query and fragment included
  bool tls = false;  // the scheme was "https://"
};

// ---- Limits of the built-in client --------------------------------------------
// Every request of the built-in client keeps to these, so that no server can
// hold a program for long or fill its memory. Time-outs and limits fail the
// request in the form of its other failures ("net: read failed: ...").

// To open the TCP connection.
inline constexpr int kHttpConnectTimeoutSeconds = 10;
// The longest wait for the server's next bytes (TLS handshake included).
inline constexpr int kHttpReadTimeoutSeconds = 10;
// The whole request, from connecting to the last byte of the reply, as the
// curl operations limit theirs ("--max-time 30").
inline constexpr int kHttpRequestTimeLimitSeconds = 30;
// The status line and headers, up to and including the blank line (and a
// reply without a blank line, which is all header section).
inline constexpr size_t kHttpMaxHeaderBytes = size_t{1} << 20;
// The body a reply may have; curl's responses to the LaunchControl
// operations are held to it as well.
inline constexpr size_t kHttpMaxBodyBytes = size_t{256} << 20;

struct HttpLimits {
  int connect_seconds = kHttpConnectTimeoutSeconds;
  int read_seconds = kHttpReadTimeoutSeconds;
  int request_seconds = kHttpRequestTimeLimitSeconds;
  size_t header_bytes = kHttpMaxHeaderBytes;
  size_t body_bytes = kHttpMaxBodyBytes;
};

// Accepts "http://" and "https://" URLs (case-sensitive). Fails with
// "net: unsupported URL scheme in '{}'", "net: invalid port in '{}'" (a
// password in either shown as "***"), or, for a path that would not stay
// one request target, "net: control character in URL path {}" and
// "net: space in URL path {}" (the path quoted and escaped).
Result<ParsedUrl> parse_url(std::string_view url);

// Whether `text` is an HTTP token (a method name): one or more letters,
// digits and "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view text);

// One GET or POST over a fresh connection; the result is the reply after its
// header block, whatever the status code.
Result<std::string> http_get(std::string_view url, const HttpLimits& limits = {});
Result<std::string> http_post(std::string_view url, std::string_view body,
                              const HttpLimits& limits = {});

// Connects to host:port (an IPv4 address; names are not looked up),
// secures the connection with TLS when `tls` is set (the certificate is
// verified against the host through the default trust store, which the
// SSL_CERT_FILE and SSL_CERT_DIR environment variables can replace), writes
// `request`, and reads until the peer closes or the reply is whole (its
// Content-Length of body has arrived), all within `limits`. The result is
// the reply as received (status line, headers, body), valid UTF-8.
// Failures: "Invalid address '{}': ...", "net: connection to {} failed: {}",
// "net: write failed: {}", "net: read failed: {}"; a time-out's reason is
// "timed out: no data for {} s" or "timed out: time limit of {} s reached",
// a limit's "header section larger than {} bytes" or "response body larger
// than {} bytes".
Result<std::string> http_exchange(const std::string& host, uint16_t port, std::string_view request,
                                  bool tls, const HttpLimits& limits = {});

// http_exchange's reply after the first blank line, or the whole reply
// without one.
Result<std::string> http_roundtrip(const std::string& host, uint16_t port, std::string_view request,
                                   bool tls, const HttpLimits& limits = {});

// One request of any method (net.request): the program's header lines in
// the order given, and a body.
struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A reply as net.request hands it over: the status code, the headers with
// their names in lower case (in the order received), and the body with any
// chunked transfer coding removed.
struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Sends "METHOD PATH HTTP/1.1", a Host line (unless the program gives one),
// the program's headers, Content-Length when there is a body or the method
// is POST, PUT or PATCH, "Connection: close" and a User-Agent line (unless
// the program gives one), then the body; connects, secures and reads as
// http_roundtrip does. Redirects are not followed. Before anything is sent
// it fails with "net.request: invalid method {}", "net.request: invalid
// header name {}", "net.request: control character in the value of header
// {}" or "net.request: header {} is set by the client" (Content-Length,
// Transfer-Encoding, Connection: the client frames the request); a reply
// that does not read as HTTP/1.x fails with "net: malformed reply: {}".
Result<HttpResponse> http_request(const HttpRequest& request);

// Runs "curl" with exactly `args` (input from /dev/null, both output streams
// captured); returns its standard output as text. Fails with
// "network: curl unavailable: {}", "network error (curl exit {}): {}" (a
// password in a URL of curl's error text shown as "***"), or, when the
// output passes kHttpMaxBodyBytes (curl is stopped then), "network:
// response body larger than {} bytes".
Result<std::string> run_curl(const std::vector<std::string>& args);

// ---- LaunchControl's transfers through curl ---------------------------------
//
// curl is never left to follow redirects by itself: a redirect target it has
// not seen checked could lead a public URL to a loopback, private or metadata
// address. Each transfer asks curl for one response and for the target it
// would redirect to; the caller's check and the scheme test (http and https
// only) run on every target before it is requested.

// One transfer as a LaunchControl HTTP operation describes it. The URL and
// texts are passed exactly as the program gave them.
struct CurlRequest {
  std::string url;
  int time_limit = 30;              // seconds for the whole transfer, redirects included
  std::string method;               // "-X" value; empty leaves the method to curl
  std::optional<std::string> data;  // body, sent on curl's standard input ("--data-binary @-")
  std::string form;                 // "-F" entry, or empty
  std::string output;               // "-o" file, or empty for the body on standard output
};

CurlRequest curl_get(const std::string& url);
CurlRequest curl_post(const std::string& url, const std::string& body);
CurlRequest curl_put(const std::string& url, const std::string& body);
CurlRequest curl_download(const std::string& url, const std::string& path);
CurlRequest curl_upload(const std::string& url, const std::string& path);
// An empty body sends no body, and an empty method leaves it to curl. curl
// sends the method verbatim as the first word of the request line, so a
// method that is not an HTTP token fails: "LaunchControl.Request: control
// character in method {}" (one that would add header lines) or
// "LaunchControl.Request: method {} is not an HTTP token" (quoted, escaped).
Result<CurlRequest> curl_request(const std::string& url, const std::string& method,
                                 const std::string& body);

// The argument list of one request of the transfer, with `max_time` as the
// time limit: "-q" (no curl configuration file), "-sS", "--max-time" and the
// limit, "--proto" "=http,https", "-w" and the summary format that appends a
// line feed, the status code, a space and the redirect target to the output;
// then "-X" and the method, "--data-binary" and "@-" (the body goes to
// curl's standard input, so that any size fits and no other user sees it in
// the process list), "-F" and the form entry, "-o" and the file, each when
// present; then "--url" and the URL.
std::vector<std::string> curl_args(const CurlRequest& request, std::string_view max_time);
// The same with the transfer's own time limit (the first request).
std::vector<std::string> curl_args(const CurlRequest& request);

// At most this many redirects are followed in one transfer.
inline constexpr int kMaxCurlRedirects = 20;

// Checks a redirect target before it is requested; its failure message ends
// the transfer unchanged.
using RedirectCheck = std::function<Status(std::string_view url)>;

// Runs the transfer and returns the final response body (empty for a
// download, whose body goes to the file: each response is written there, so
// a download that ends at a refused redirect leaves that redirect's body in
// the file). Redirects are followed the way
// curl's own following does it: a 301, 302 or 303 drops the body (and a
// request without "-X" becomes a GET); any other redirect repeats the request
// unchanged at the target. Targets are checked and requested in the form
// curl's own following requests them (spaces and bytes outside ASCII
// percent-encoded). Later requests get the time that remains of the
// transfer's limit, rounded up to whole seconds. Besides run_curl's
// failures: the check's message; "network: redirect to unsupported scheme in
// '{}'"; "network: more than {} redirects from '{}'" (limit, first URL; a
// password in either URL shown as "***");
// "network: time limit of {} s reached while following redirects";
// "network: curl gave no transfer summary" for output without the summary.
Result<std::string> run_curl_request(const CurlRequest& request, const RedirectCheck& check);
