// HTTP for running programs: a small built-in HTTP/1.1 client (net.fetch,
// net.post) and the external curl program (LaunchControl's HTTP operations).
//
// Nothing here checks URLs, headers or bodies against the security rules.
// SECURITY HOOK: the VM handlers run the SecurityEngine's check_url on the
// URL and check_payload on any body *before* calling http_get, http_post or
// building a curl argument list, and check_payload on the response after.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

struct ParsedUrl {
  std::string host;  // may be empty
  uint16_t port = 80;
  std::string path;  // always starts with "/"; query and fragment included
  bool tls = false;  // the scheme was "https://"
};

// Accepts "http://" and "https://" URLs (case-sensitive). Fails with
// "net: unsupported URL scheme in '{}'", "net: invalid port in '{}'", or, for
// a path holding a control character that would end the request line,
// "net: control character in URL path {}" (the path quoted and escaped).
Result<ParsedUrl> parse_url(std::string_view url);

// One GET or POST over a fresh connection; the result is the reply after its
// header block, whatever the status code.
Result<std::string> http_get(std::string_view url);
Result<std::string> http_post(std::string_view url, std::string_view body);

// Connects to host:port (an IPv4 address; names are not looked up) within
// 10 s, secures the connection with TLS when `tls` is set (the certificate is
// verified against the host through the default trust store, which the
// SSL_CERT_FILE and SSL_CERT_DIR environment variables can replace), writes
// `request`, reads until the peer closes (10 s per read) and returns the
// text after the first blank line, or the whole reply without one.
Result<std::string> http_roundtrip(const std::string& host, uint16_t port, std::string_view request,
                                   bool tls);

// Runs "curl" with exactly `args` (input from /dev/null, both output streams
// captured); returns its standard output as text. Fails with
// "network: curl unavailable: {}" or "network error (curl exit {}): {}".
Result<std::string> run_curl(const std::vector<std::string>& args);

// Argument lists of LaunchControl's HTTP operations. The URL and bodies are
// passed exactly as the program gave them; the URL always comes last, behind
// "--url", and bodies behind "--data-raw".
std::vector<std::string> curl_get_args(const std::string& url);
std::vector<std::string> curl_post_args(const std::string& url, const std::string& body);
std::vector<std::string> curl_put_args(const std::string& url, const std::string& body);
std::vector<std::string> curl_download_args(const std::string& url, const std::string& path);
std::vector<std::string> curl_upload_args(const std::string& url, const std::string& path);
// An empty body adds no body argument. A method holding a control character
// (which curl would send verbatim, adding header lines) fails with
// "LaunchControl.Request: control character in method {}" (quoted, escaped).
Result<std::vector<std::string>> curl_request_args(const std::string& url,
                                                   const std::string& method,
                                                   const std::string& body);
