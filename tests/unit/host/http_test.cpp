// The HTTP client and curl runner against real servers on loopback: a small
// threaded server in this file (plain TCP, or TLS with a certificate from a
// CA that the test makes with the OpenSSL library), and the real curl.
#include "http.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "platform.h"
#include "spawn_check.h"
#include "text.h"

namespace fs = std::filesystem;

namespace {

// 127.0.0.x is refused by the runtime's URL rules, so the tests use another
// loopback address where the system routes one (Linux routes all of 127/8).
#if defined(__APPLE__)
const char* const kHost = "127.0.0.1";
#else
const char* const kHost = "127.1.0.1";
#endif

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// How the server answers each connection.
enum class Behaviour {
  Reply,       // read the request, send `reply`, close
  Stall,       // read the request, then send nothing until stopped
  CloseEarly,  // close without reading, right after the TLS handshake if any
  Silent,      // neither read nor send (no TLS handshake either) until stopped
  Stream,      // read the request, send `reply`, then what `feed` gives until it gives nothing
};

// The pieces a Stream server sends after its reply, one per call (it may
// wait first); nothing ends the stream.
using Feed = std::function<std::optional<std::string>()>;

// A one-thread HTTP test server on an ephemeral loopback port. It serves
// connections until destroyed, records every request it read, and never runs
// longer than its owner keeps it.
class TestServer {
 public:
  explicit TestServer(std::string reply, Behaviour behaviour = Behaviour::Reply,
                      SSL_CTX* tls = nullptr, Feed feed = {})
      : reply_(std::move(reply)), behaviour_(behaviour), tls_(tls), feed_(std::move(feed)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, kHost, &address.sin_addr);
    address.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << kHost;
      return;
    }
    socklen_t length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~TestServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return fmt::format("{}://{}:{}{}", tls_ ? "https" : "http", kHost, port_, path);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    // A peer that hangs up must not end the test process with SIGPIPE.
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
    if (behaviour_ == Behaviour::Silent) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;
    }
    timeval timeout{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {  // the client refused the certificate
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    if (behaviour_ == Behaviour::CloseEarly) {
      // Half-close first, so the client sees end of file, then close with
      // its data unread: the reset that follows fails the client's blocked
      // write with EPIPE, which raises SIGPIPE unless the writer prevents it.
      if (ssl) SSL_free(ssl);
      shutdown(fd, SHUT_WR);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return;
    }
    auto receive = [&](char* buffer, int size) -> int {
      return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(recv(fd, buffer, size, 0));
    };
    // False once the client has gone.
    auto transmit = [&](std::string_view data) {
      while (!data.empty()) {
        int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                    : static_cast<int>(send(fd, data.data(), data.size(), MSG_NOSIGNAL));
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    };

    // Headers, then as many body bytes as Content-Length announces.
    std::string request;
    char buffer[65536];
    size_t wanted = std::string::npos;
    while (wanted == std::string::npos || request.size() < wanted) {
      int n = receive(buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, n);
      size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        wanted = end + 4;
        size_t at = request.find("Content-Length: ");
        if (at != std::string::npos && at < end) wanted += std::stoul(request.substr(at + 16));
        if (request.find("Expect: 100-continue") != std::string::npos) {
          transmit("HTTP/1.1 100 Continue\r\n\r\n");
        }
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (behaviour_ == Behaviour::Stall) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else if (transmit(reply_) && behaviour_ == Behaviour::Stream) {
      while (!stop_) {
        std::optional<std::string> piece = feed_();
        if (!piece || !transmit(*piece)) break;
      }
    }
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  std::string reply_;
  Behaviour behaviour_;
  SSL_CTX* tls_;
  Feed feed_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string ok_reply(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     body.size(), body);
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value)
      : name_(std::move(name)), old_(env_get(name_)) {
    EXPECT_TRUE(env_set(name_, value).ok());
  }
  ~ScopedEnv() {
    if (old_) {
      (void)env_set(name_, *old_);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A redirect check that lets every target through.
Status allow_all(std::string_view) {
  return ok_status();
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orx_http_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// ---- parse_url ----------------------------------------------------------------

TEST(HttpUrl, ParsesSchemesPortsAndPaths) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* path;
    bool tls;
  };
  const Case cases[] = {
      {"http://10.0.0.1", "10.0.0.1", 80, "/", false},
      {"https://10.0.0.1", "10.0.0.1", 443, "/", true},
      {"  http://10.0.0.5:8080/a/b?q=1#frag \n", "10.0.0.5", 8080, "/a/b?q=1#frag", false},
      {"http://10.0.0.1:+8080/", "10.0.0.1", 8080, "/", false},
      {"http://10.0.0.1:0/", "10.0.0.1", 0, "/", false},
      {"http://10.0.0.1:65535/x", "10.0.0.1", 65535, "/x", false},
      {"http:///x", "", 80, "/x", false},
      {"http://h/a:b/c", "h", 80, "/a:b/c", false},
      {"http://a b/", "a b", 80, "/", false},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_TRUE(parsed.ok()) << c.url << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.url;
    EXPECT_EQ(parsed->port, c.port) << c.url;
    EXPECT_EQ(parsed->path, c.path) << c.url;
    EXPECT_EQ(parsed->tls, c.tls) << c.url;
  }
}

TEST(HttpUrl, RejectsWithExactMessages) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"ftp://10.0.0.1/", "net: unsupported URL scheme in 'ftp://10.0.0.1/'"},
      {"HTTP://10.0.0.1/", "net: unsupported URL scheme in 'HTTP://10.0.0.1/'"},
      {"  10.0.0.1/ ", "net: unsupported URL scheme in '10.0.0.1/'"},
      {"http://10.0.0.1:abc/x", "net: invalid port in '10.0.0.1:abc'"},
      {"http://10.0.0.1:/x", "net: invalid port in '10.0.0.1:'"},
      {"http://10.0.0.1:70000/", "net: invalid port in '10.0.0.1:70000'"},
      {"http://10.0.0.1:-1/", "net: invalid port in '10.0.0.1:-1'"},
      {"http://10.0.0.1:1:2/", "net: invalid port in '10.0.0.1:1:2'"},
      {"http://10.0.0.1:+/", "net: invalid port in '10.0.0.1:+'"},
      // Control characters would end the request line and add header lines.
      {"http://10.0.0.1/a\r\nX-Injected: 1",
       "net: control character in URL path \"/a\\r\\nX-Injected: 1\""},
      {"http://10.0.0.1/a\nb", "net: control character in URL path \"/a\\nb\""},
      {"http://10.0.0.1/a\x01", "net: control character in URL path \"/a\\u{1}\""},
      {"http://10.0.0.1/a\x7F", "net: control character in URL path \"/a\\u{7f}\""},
      // A space would end the request target: the server would read a path the
      // URL check never saw ("GET /a /b HTTP/1.1").
      {"http://10.0.0.1/a b", "net: space in URL path \"/a b\""},
      {"http://10.0.0.1/a HTTP/1.1\r\nX: 1",
       "net: control character in URL path \"/a HTTP/1.1\\r\\nX: 1\""},
      {"http://10.0.0.1/?q=a b", "net: space in URL path \"/?q=a b\""},
      // A password in the URL is never shown.
      {"ftp://user:secret@10.0.0.1/", "net: unsupported URL scheme in 'ftp://user:***@10.0.0.1/'"},
      {"http://user:secret@10.0.0.1/", "net: invalid port in 'user:***@10.0.0.1'"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_url(c.url);
    ASSERT_FALSE(parsed.ok()) << c.url;
    EXPECT_EQ(parsed.error(), c.message) << c.url;
  }
}

// ---- Built-in client over plain TCP ---------------------------------------------

TEST(HttpClient, GetSendsTheExactRequestAndReturnsTheBody) {
  TestServer server(ok_reply("hello \xC3\xA9"));
  auto body = http_get(fmt::format("http://{}:{}", kHost, server.port()));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "hello \xC3\xA9");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                                     "User-Agent: Orrinvex/0.7\r\n\r\n",
                                     kHost));
}

TEST(HttpClient, PostSendsLengthTypeAndBody) {
  TestServer server(ok_reply("posted"));
  auto body = http_post(server.url("/submit?x=1"), "a=1");
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "posted");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            fmt::format("POST /submit?x=1 HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n"
                        "Content-Length: 3\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                        "User-Agent: Orrinvex/0.7\r\n\r\na=1",
                        kHost));
}

TEST(HttpClient, ReplyHandling) {
  struct Case {
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      // Any status is a success; the body is whatever follows the blank line.
      {"HTTP/1.1 404 Not Found\r\n\r\nmissing", "missing"},
      {"no blank line at all\r\njust text", "no blank line at all\r\njust text"},
      {"HTTP/1.1 200 OK\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\n\r\nbody with\r\n\r\ninner blank line",
       "body with\r\n\r\ninner blank line"},
      // Chunked replies keep their chunk-size lines.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "3\r\nabc\r\n0\r\n\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    TestServer server(c.reply);
    auto body = http_get(server.url());
    ASSERT_TRUE(body.ok()) << body.error();
    EXPECT_EQ(*body, c.body);
  }
  // A large reply arrives whole.
  std::string big(3 << 20, 'x');
  TestServer server(ok_reply(big));
  auto body = http_get(server.url());
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(body->size(), big.size());
}

TEST(HttpClient, InvalidUtf8ReplyIsAReadFailure) {
  TestServer server("HTTP/1.1 200 OK\r\n\r\n\xFF\xFE");
  auto body = http_get(server.url());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "net: read failed: stream did not contain valid UTF-8");
}

TEST(HttpClient, AddressAndConnectionFailures) {
  auto named = http_get("http://example.invalid/");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), "Invalid address 'example.invalid:80': invalid socket address syntax");
  for (const char* url : {"http:///", "http://10.0.0.01/", "http://1.2.3/", "http://256.1.1.1/"}) {
    auto result = http_get(url);
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_TRUE(result.error().starts_with("Invalid address '")) << result.error();
  }

  // A port nobody listens on: a server that has come and gone.
  uint16_t port;
  { port = TestServer("").port(); }
  auto refused = http_get(fmt::format("http://{}:{}/", kHost, port));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fmt::format("net: connection to {}:{} failed: Connection refused "
                                         "(os error {})",
                                         kHost, port, ECONNREFUSED));
}

TEST(HttpClient, PeerResetDuringALargeWriteIsAWriteFailureNotACrash) {
  // SIGPIPE keeps its default action here: a write that raised it would end
  // the test process.
  TestServer server("", Behaviour::CloseEarly);
  auto body = http_post(server.url(), std::string(16 << 20, 'a'));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().starts_with("net: write failed: ") ||
              body.error().starts_with("net: read failed: "))
      << body.error();
}

TEST(HttpClient, SilentServerTimesOutAfterTenSeconds) {
  TestServer server("", Behaviour::Stall);
  auto started = std::chrono::steady_clock::now();
  auto body = http_get(server.url());
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "net: read failed: timed out: no data for 10 s");
  EXPECT_GE(waited, std::chrono::seconds(9));
}

// ---- Limits of the built-in client (shortened here; the program tests run the real ones) ----

// A piece of `size` bytes of `fill`, after `pause`.
Feed pieces(size_t size, char fill, std::chrono::milliseconds pause = {}) {
  return [=]() -> std::optional<std::string> {
    std::this_thread::sleep_for(pause);
    return std::string(size, fill);
  };
}

Feed endless_header_lines() {
  return
      []() -> std::optional<std::string> { return "X-Filler: " + std::string(100, 'f') + "\r\n"; };
}

Feed endless_chunks() {
  return
      []() -> std::optional<std::string> { return "1000\r\n" + std::string(4096, 'c') + "\r\n"; };
}

TEST(HttpLimits, RepliesPastTheLimitsFailAsReadFailures) {
  HttpLimits limits;
  limits.header_bytes = 4096;
  limits.body_bytes = 1 << 20;
  const std::string body_limit = "net: read failed: response body larger than 1048576 bytes";
  const std::string header_limit = "net: read failed: header section larger than 4096 bytes";
  struct Case {
    const char* name;
    std::string reply;
    Feed feed;
    std::string error;  // empty: the reply arrives
  };
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  const Case cases[] = {
      {"endless body", head, pieces(65536, 'x'), body_limit},
      {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       endless_chunks(), body_limit},
      {"header section without end", "HTTP/1.1 200 OK\r\n", endless_header_lines(), header_limit},
      {"no blank line at all", "", pieces(1000, 'h'), header_limit},
      // Refused as soon as the headers announce it.
      {"announced body", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n",
       pieces(1, 'x', std::chrono::milliseconds(50)), body_limit},
      // At the limits exactly, the reply is whole.
      {"body at the limit", ok_reply(std::string(1 << 20, 'b')), nullptr, ""},
      {"header at the limit",
       "HTTP/1.1 200 OK\r\nX: " + std::string(4096 - 24, 'h') + "\r\n\r\n" +
           std::string(1 << 20, 'b'),
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.reply, c.feed ? Behaviour::Stream : Behaviour::Reply, nullptr, c.feed);
    auto started = std::chrono::steady_clock::now();
    auto body = http_get(server.url(), limits);
    if (c.error.empty()) {
      ASSERT_TRUE(body.ok()) << body.error();
      EXPECT_EQ(body->size(), size_t{1} << 20);
    } else {
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(body.error(), c.error);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
  }
}

TEST(HttpLimits, TimeOutsAreReportedAsTimeOuts) {
  HttpLimits limits;
  limits.read_seconds = 1;
  limits.request_seconds = 2;
  struct Case {
    const char* name;
    Behaviour behaviour;
    Feed feed;
    bool post;  // a body far larger than the socket buffers
    std::string error;
  };
  const Case cases[] = {
      // A byte at a time, each well within the read time-out.
      {"trickle", Behaviour::Stream, pieces(1, 't', std::chrono::milliseconds(200)), false,
       "net: read failed: timed out: time limit of 2 s reached"},
      {"stall", Behaviour::Stall, nullptr, false, "net: read failed: timed out: no data for 1 s"},
      {"unread body", Behaviour::Silent, nullptr, true,
       "net: write failed: timed out: time limit of 2 s reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server("HTTP/1.1 200 OK\r\n\r\n", c.behaviour, nullptr, c.feed);
    auto started = std::chrono::steady_clock::now();
    auto body = c.post ? http_post(server.url(), std::string(64 << 20, 'p'), limits)
                       : http_get(server.url(), limits);
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), c.error);
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(3500));
  }
}

// ---- Built-in client over TLS ---------------------------------------------------

// A test CA and server certificates, made with the OpenSSL library the test
// links (the openssl command is LibreSSL on macOS, with other options), and
// the server contexts that use them.
class HttpsTest : public ::testing::Test {
 protected:
  // A P-256 key and a certificate for it valid for two days, signed by
  // `issuer` (self-signed without one), with the given extensions; written
  // to NAME.key and NAME.crt. False when any step fails.
  struct Issuer {
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
  };
  static bool make_certificate(const fs::path& dir, const std::string& name,
                               const std::string& common_name,
                               const std::vector<std::pair<int, std::string>>& extensions,
                               Issuer issuer, Issuer* made = nullptr) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    bool ok = key && certificate && X509_set_version(certificate, 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(certificate), ++serial_) &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -60) &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), 2 * 24 * 3600) &&
              X509_NAME_add_entry_by_txt(
                  X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                  reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) &&
              X509_set_issuer_name(
                  certificate,
                  X509_get_subject_name(issuer.certificate ? issuer.certificate : certificate)) &&
              X509_set_pubkey(certificate, key);
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer.certificate ? issuer.certificate : certificate, certificate,
                   nullptr, nullptr, 0);
    for (const auto& [nid, value] : extensions) {
      X509_EXTENSION* extension =
          ok ? X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()) : nullptr;
      ok = extension && X509_add_ext(certificate, extension, -1);
      X509_EXTENSION_free(extension);
    }
    ok = ok && X509_sign(certificate, issuer.key ? issuer.key : key, EVP_sha256()) > 0;
    for (auto [file, write_key] :
         {std::pair{dir / (name + ".key"), true}, std::pair{dir / (name + ".crt"), false}}) {
      BIO* out = ok ? BIO_new_file(file.c_str(), "w") : nullptr;
      ok = out &&
           (write_key ? PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr)
                      : PEM_write_bio_X509(out, certificate));
      BIO_free(out);
    }
    if (!ok)
      ADD_FAILURE() << "making " << name
                    << " failed: " << ERR_error_string(ERR_get_error(), nullptr);
    if (ok && made) {
      *made = {certificate, key};
    } else {
      X509_free(certificate);
      EVP_PKEY_free(key);
    }
    return ok;
  }

  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const fs::path& d = dir_->path();
    Issuer ca;
    ready_ = make_certificate(d, "ca", "Orrinvex Test CA",
                              {{NID_basic_constraints, "critical,CA:TRUE"},
                               {NID_key_usage, "critical,keyCertSign,cRLSign"},
                               {NID_subject_key_identifier, "hash"}},
                              {}, &ca);
    // Server certificates signed by the CA: one for the test address, one for
    // another address.
    for (const auto& [name, ip] :
         {std::pair{"good", std::string(kHost)}, std::pair{"wrongip", std::string("127.9.9.9")}}) {
      ready_ = ready_ && make_certificate(d, name, "test server",
                                          {{NID_subject_alt_name, "IP:" + ip},
                                           {NID_basic_constraints, "CA:FALSE"},
                                           {NID_ext_key_usage, "serverAuth"},
                                           {NID_authority_key_identifier, "keyid:always"}},
                                          ca);
    }
    // A certificate for the right address that no trusted CA signed.
    ready_ = ready_ && make_certificate(d, "untrusted", "untrusted",
                                        {{NID_subject_alt_name, std::string("IP:") + kHost}}, {});
    X509_free(ca.certificate);
    EVP_PKEY_free(ca.key);
  }

  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "test certificates could not be made";
  }
  void TearDown() override {
    for (SSL_CTX* context : contexts_) SSL_CTX_free(context);
  }

  SSL_CTX* server_context(const std::string& name) {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    const fs::path& d = dir_->path();
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(context, (d / (name + ".crt")).c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context, (d / (name + ".key")).c_str(), SSL_FILETYPE_PEM),
              1);
    contexts_.push_back(context);
    return context;
  }
  static std::string ca_file() { return (dir_->path() / "ca.crt").string(); }

  static inline TempDir* dir_ = nullptr;
  static inline bool ready_ = true;
  static inline long serial_ = 0;
  std::vector<SSL_CTX*> contexts_;
};

TEST_F(HttpsTest, GetAndPostOverVerifiedTls) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file());
  TestServer server(ok_reply("secret body"), Behaviour::Reply, server_context("good"));
  auto body = http_get(server.url("/s"));
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "secret body");

  auto posted = http_post(server.url("/p"), "k=v");
  ASSERT_TRUE(posted.ok()) << posted.error();
  EXPECT_EQ(*posted, "secret body");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("GET /s HTTP/1.1\r\nHost: ")) << requests[0];
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\nk=v")) << requests[1];
}

TEST_F(HttpsTest, CertificateProblemsFailTheConnection) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file());
  struct Case {
    const char* certificate;
    const char* reason;
  };
  const Case cases[] = {
      {"wrongip", "IP address mismatch"},
      {"untrusted", "self-signed certificate"},
  };
  for (const Case& c : cases) {
    TestServer server(ok_reply("must not be read"), Behaviour::Reply,
                      server_context(c.certificate));
    auto body = http_get(server.url());
    ASSERT_FALSE(body.ok()) << c.certificate;
    EXPECT_EQ(body.error(), fmt::format("net: connection to {}:{} failed: certificate verify "
                                        "failed: {}",
                                        kHost, server.port(), c.reason));
    EXPECT_TRUE(server.requests().empty()) << c.certificate;
  }
}

TEST_F(HttpsTest, TlsToAPlainServerFailsTheHandshake) {
  TestServer server("HTTP/1.1 200 OK\r\n\r\nplain");
  auto body = http_get(fmt::format("https://{}:{}/", kHost, server.port()));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().starts_with(
      fmt::format("net: connection to {}:{} failed: ", kHost, server.port())))
      << body.error();
}

TEST_F(HttpsTest, PeerResetDuringATlsWriteIsAWriteFailureNotACrash) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file());
  // OpenSSL writes with write(): without care, the closed connection would
  // raise SIGPIPE, whose default action ends the test process.
  TestServer server("", Behaviour::CloseEarly, server_context("good"));
  auto body = http_post(server.url(), std::string(32 << 20, 'a'));
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().starts_with("net: write failed: ") ||
              body.error().starts_with("net: read failed: "))
      << body.error();
}

TEST_F(HttpsTest, TlsStallsAreTimeOuts) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file());
  HttpLimits limits;
  limits.read_seconds = 1;
  limits.request_seconds = 2;
  // No answer to the client's hello.
  TestServer silent("", Behaviour::Silent);
  auto body = http_get(fmt::format("https://{}:{}/", kHost, silent.port()), limits);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), fmt::format("net: connection to {}:{} failed: timed out: no data for 1 s",
                                      kHost, silent.port()));
  // A byte of the reply at a time, each in a record of its own.
  TestServer trickle("HTTP/1.1 200 OK\r\n\r\n", Behaviour::Stream, server_context("good"),
                     pieces(1, 't', std::chrono::milliseconds(200)));
  auto started = std::chrono::steady_clock::now();
  body = http_get(trickle.url(), limits);
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), "net: read failed: timed out: time limit of 2 s reached");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
  // Within the limits, a reply in many pieces still arrives whole.
  int left = 20;
  TestServer pieced("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n", Behaviour::Stream,
                    server_context("good"), [&left]() -> std::optional<std::string> {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                      if (left-- == 0) return std::nullopt;
                      return "z";
                    });
  body = http_get(pieced.url(), limits);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, std::string(20, 'z'));
}

TEST_F(HttpsTest, CurlUsesTheSameTrustSettings) {
  ScopedEnv trust("SSL_CERT_FILE", ca_file());
  ScopedEnv curl_trust("CURL_CA_BUNDLE", ca_file());
  TestServer server(ok_reply("via curl"), Behaviour::Reply, server_context("good"));
  auto body = run_curl_request(curl_get(server.url("/c")), allow_all);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "via curl");
}

// ---- curl ---------------------------------------------------------------------------

TEST(Curl, ArgumentLists) {
  using Args = std::vector<std::string>;
  const Args common = {"-q",      "-sS",         "--max-time", "30",
                       "--proto", "=http,https", "-w",         "\\n%{http_code} %{redirect_url}"};
  auto with = [](Args head, std::string_view limit, const Args& tail) {
    head[3] = std::string(limit);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  EXPECT_EQ(curl_args(curl_get("http://h/")), with(common, "30", {"--url", "http://h/"}));
  EXPECT_EQ(curl_args(curl_post("-u", "@/etc/passwd")),
            with(common, "30", {"--data-binary", "@-", "--url", "-u"}));
  EXPECT_EQ(curl_post("-u", "@/etc/passwd").data, "@/etc/passwd");  // goes on standard input
  EXPECT_EQ(curl_args(curl_put("u", "b")),
            with(common, "30", {"-X", "PUT", "--data-binary", "@-", "--url", "u"}));
  EXPECT_EQ(curl_args(curl_download("u", "out.bin")),
            with(common, "120", {"-o", "out.bin", "--url", "u"}));
  EXPECT_EQ(curl_args(curl_upload("u", "dir/a.txt")),
            with(common, "120", {"-F", "file=@dir/a.txt", "--url", "u"}));
  // Names that curl's form syntax would split are quoted.
  EXPECT_EQ(curl_upload("u", "a,b;type=x\"q\\.txt").form, "file=@\"a,b;type=x\\\"q\\\\.txt\"");
  auto request = curl_request("u", "patch", "");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(curl_args(*request), with(common, "30", {"-X", "patch", "--url", "u"}));
  request = curl_request("u", "DELETE", "x=1");
  ASSERT_TRUE(request.ok());
  EXPECT_EQ(curl_args(*request),
            with(common, "30", {"-X", "DELETE", "--data-binary", "@-", "--url", "u"}));
  // Later requests of a transfer carry the time that is left.
  EXPECT_EQ(curl_args(curl_get("v"), "7"), with(common, "7", {"--url", "v"}));
  request = curl_request("u", "GET\r\nX-Injected: 1", "");
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error(),
            "LaunchControl.Request: control character in method \"GET\\r\\nX-Injected: 1\"");
  // The method is the first word of the request line: only a token stays one.
  for (const char* method :
       {"GET /evil HTTP/1.1", "GET ", "G:T", "G/T", "M\xc3\xa9THODE", "(GET)"}) {
    request = curl_request("u", method, "");
    ASSERT_FALSE(request.ok()) << method;
    EXPECT_EQ(request.error(), fmt::format("LaunchControl.Request: method {} is not an HTTP token",
                                           quote_escaped(method)));
  }
  for (const char* method : {"PROPFIND", "x-custom.1", "!#$%&'*+-.^_`|~"}) {
    EXPECT_TRUE(curl_request("u", method, "").ok()) << method;
  }
}

TEST(Curl, OperationsAgainstARealServer) {
  TempDir dir;
  TestServer server(ok_reply("reply body"));

  auto got = run_curl_request(curl_get(server.url("/get")), allow_all);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, "reply body");

  // The body goes out verbatim; a leading "@" names no file.
  auto posted = run_curl_request(curl_post(server.url("/post"), "@/etc/hostname"), allow_all);
  ASSERT_TRUE(posted.ok()) << posted.error();

  auto put = run_curl_request(curl_put(server.url("/put"), "a=1&b=2"), allow_all);
  ASSERT_TRUE(put.ok()) << put.error();

  auto request = curl_request(server.url("/req"), "patch", "");
  ASSERT_TRUE(request.ok());
  ASSERT_TRUE(run_curl_request(*request, allow_all).ok());

  fs::path target = dir.path() / "downloaded.txt";
  auto downloaded = run_curl_request(curl_download(server.url("/dl"), target.string()), allow_all);
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_EQ(*downloaded, "");
  EXPECT_EQ(read_file(target), "reply body");

  fs::path source = dir.path() / "a,b;type=evil.txt";
  write_file(source, "FILE CONTENT");
  auto uploaded = run_curl_request(curl_upload(server.url("/up"), source.string()), allow_all);
  ASSERT_TRUE(uploaded.ok()) << uploaded.error();
  EXPECT_EQ(*uploaded, "reply body");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_TRUE(requests[0].starts_with("GET /get HTTP/1.1\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("POST /post HTTP/1.1\r\n")) << requests[1];
  EXPECT_NE(requests[1].find("application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_TRUE(requests[1].ends_with("\r\n\r\n@/etc/hostname")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("PUT /put HTTP/1.1\r\n")) << requests[2];
  EXPECT_TRUE(requests[2].ends_with("\r\n\r\na=1&b=2")) << requests[2];
  EXPECT_TRUE(requests[3].starts_with("patch /req HTTP/1.1\r\n")) << requests[3];
  EXPECT_TRUE(requests[4].starts_with("GET /dl HTTP/1.1\r\n")) << requests[4];
  // One file part, named after the whole file name, with the file's content.
  const std::string& upload = requests[5];
  EXPECT_TRUE(upload.starts_with("POST /up HTTP/1.1\r\n")) << upload;
  EXPECT_NE(upload.find("name=\"file\"; filename=\"a,b;type=evil.txt\""), std::string::npos)
      << upload;
  EXPECT_NE(upload.find("\r\n\r\nFILE CONTENT\r\n"), std::string::npos) << upload;
  EXPECT_EQ(upload.find("evil\r\n"), std::string::npos) << upload;
}

TEST(Curl, FailuresCarryExitCodeAndTrimmedErrorText) {
  uint16_t port;
  { port = TestServer("").port(); }
  auto refused = run_curl_request(curl_get(fmt::format("http://{}:{}/", kHost, port)), allow_all);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("network error (curl exit 7): curl: (7) "))
      << refused.error();
  EXPECT_FALSE(refused.error().ends_with("\n"));

  // A URL beginning with "-" is a URL, not an option.
  auto dash = run_curl_request(curl_get("-V"), allow_all);
  ASSERT_FALSE(dash.ok());
  EXPECT_TRUE(dash.error().starts_with("network error (curl exit ")) << dash.error();
}

TEST(Curl, StandInProgramsOnThePath) {
  TempDir dir;
  // A stand-in curl that fails like a name-resolution failure, and one that
  // prints invalid UTF-8.
  fs::path failing = dir.path() / "failing";
  fs::path lossy = dir.path() / "lossy";
  fs::path empty = dir.path() / "empty";
  fs::create_directories(failing);
  fs::create_directories(lossy);
  fs::create_directories(empty);
  write_file(failing / "curl",
             "#!/bin/sh\nprintf 'partial'\nprintf 'curl: (6) Could not resolve host: x\\n' >&2\n"
             "exit 6\n");
  write_file(lossy / "curl", "#!/bin/sh\nprintf 'a\\377b'\n");
  fs::permissions(failing / "curl", fs::perms::owner_all);
  fs::permissions(lossy / "curl", fs::perms::owner_all);

  {
    ScopedEnv path("PATH", failing.string() + ":/usr/bin:/bin");
    auto result = run_curl({"x"});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "network error (curl exit 6): curl: (6) Could not resolve host: x");
  }
  {
    ScopedEnv path("PATH", lossy.string());
    auto result = run_curl({});
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result,
              "a\xEF\xBF\xBD"
              "b");
  }
  if (spawn_reports_exec_failure()) {
    ScopedEnv path("PATH", empty.string());
    auto result = run_curl_request(curl_get("http://10.0.0.1/"), allow_all);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "network: curl unavailable: No such file or directory (os error 2)");
  }
}

// ---- Redirects of curl transfers ------------------------------------------------------

namespace {

// Records every redirect target it is asked about and refuses those that
// hold "forbidden".
struct RecordingCheck {
  std::vector<std::string> seen;
  RedirectCheck check() {
    return [this](std::string_view url) -> Status {
      seen.emplace_back(url);
      if (url.find("forbidden") != std::string_view::npos) {
        return fail(fmt::format("refused: {}", url));
      }
      return ok_status();
    };
  }
};

// "/NNN-..." answers with redirect status NNN to "/seen"; "/seen" and "/end"
// answer 200; the rest is spelled out.
std::string redirect_routes(const std::string& request, const std::string& self) {
  std::string target = request_target(request);
  if (target == "/start") return redirect_reply(302, "/middle");
  if (target == "/middle") return redirect_reply(301, self + "/end");
  if (target == "/end" || target == "/seen") return http_reply("200 OK", "", "the end");
  if (target == "/to-forbidden") return redirect_reply(302, self + "/forbidden");
  if (target == "/to-ftp") return redirect_reply(302, "ftp://10.0.0.1/x");
  if (target == "/to-file") return redirect_reply(307, "file:///etc/passwd");
  if (target == "/loop") return redirect_reply(302, "/loop");
  if (target == "/spaced") return redirect_reply(302, self + "/sp ace/caf\xC3\xA9?q=a b");
  if (target == "/sp%20ace/caf%c3%a9?q=a+b") return http_reply("200 OK", "", "encoded");
  if (target.size() > 4 && target[0] == '/' && target[4] == '-') {
    return redirect_reply(std::stoi(target.substr(1, 3)), "/seen");
  }
  return http_reply("404 Not Found", "", "no route");
}

}  // namespace

TEST(CurlRedirects, ChainsAreFollowedAndEveryTargetIsChecked) {
  RoutedServer* self = nullptr;
  RoutedServer server(
      kHost, [&](const std::string& request) { return redirect_routes(request, self->url("")); });
  self = &server;
  RecordingCheck check;
  auto body = run_curl_request(curl_get(server.url("/start")), check.check());
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "the end");
  EXPECT_EQ(check.seen, (std::vector<std::string>{server.url("/middle"), server.url("/end")}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[2].starts_with("GET /end HTTP/1.1\r\n")) << requests[2];

  // An absolute target is requested the way curl's own following encodes it.
  auto spaced = run_curl_request(curl_get(server.url("/spaced")), check.check());
  ASSERT_TRUE(spaced.ok()) << spaced.error();
  EXPECT_EQ(*spaced, "encoded");
  ASSERT_EQ(check.seen.size(), 3u);
  EXPECT_EQ(check.seen[2], server.url("/sp%20ace/caf%c3%a9?q=a+b"));

  // A download through redirects holds the final body only.
  TempDir dir;
  fs::path target = dir.path() / "got.txt";
  auto downloaded =
      run_curl_request(curl_download(server.url("/302-dl"), target.string()), check.check());
  ASSERT_TRUE(downloaded.ok()) << downloaded.error();
  EXPECT_EQ(read_file(target), "the end");
}

TEST(CurlRedirects, MethodAndBodyFollowCurlsRules) {
  RoutedServer* self = nullptr;
  RoutedServer server(
      kHost, [&](const std::string& request) { return redirect_routes(request, self->url("")); });
  self = &server;
  TempDir dir;
  fs::path file = dir.path() / "up.txt";
  write_file(file, "UPLOADED");
  struct Case {
    CurlRequest request;
    const char* follow_up;  // start of the second request
    bool body_again;        // the second request carries the body again
  };
  const Case cases[] = {
      {curl_post(server.url("/301-post"), "a=1"), "GET /seen HTTP/1.1", false},
      {curl_post(server.url("/302-post"), "a=1"), "GET /seen HTTP/1.1", false},
      {curl_post(server.url("/303-post"), "a=1"), "GET /seen HTTP/1.1", false},
      {curl_put(server.url("/302-put"), "a=1"), "PUT /seen HTTP/1.1", false},
      {curl_request(server.url("/303-patch"), "PATCH", "a=1").value(), "PATCH /seen HTTP/1.1",
       false},
      {curl_upload(server.url("/302-up"), file.string()), "GET /seen HTTP/1.1", false},
      {curl_post(server.url("/307-post"), "a=1"), "POST /seen HTTP/1.1", true},
      {curl_put(server.url("/308-put"), "a=1"), "PUT /seen HTTP/1.1", true},
      {curl_request(server.url("/307-delete"), "DELETE", "").value(), "DELETE /seen HTTP/1.1",
       false},
      {curl_upload(server.url("/308-up"), file.string()), "POST /seen HTTP/1.1", true},
  };
  for (const Case& c : cases) {
    size_t before = server.requests().size();
    auto body = run_curl_request(c.request, allow_all);
    ASSERT_TRUE(body.ok()) << c.request.url << ": " << body.error();
    EXPECT_EQ(*body, "the end") << c.request.url;
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 2) << c.request.url;
    const std::string& second = requests.back();
    EXPECT_TRUE(second.starts_with(c.follow_up)) << c.request.url << "\n" << second;
    bool has_body =
        second.find("a=1") != std::string::npos || second.find("UPLOADED") != std::string::npos;
    EXPECT_EQ(has_body, c.body_again) << c.request.url << "\n" << second;
  }
}

TEST(CurlRedirects, RefusedTargetsAreNeverRequested) {
  RoutedServer* self = nullptr;
  RoutedServer server(
      kHost, [&](const std::string& request) { return redirect_routes(request, self->url("")); });
  self = &server;
  struct Case {
    const char* path;
    std::string message;
  };
  const Case cases[] = {
      {"/to-forbidden", "refused: " + server.url("/forbidden")},
      {"/to-ftp", "network: redirect to unsupported scheme in 'ftp://10.0.0.1/x'"},
      {"/to-file", "network: redirect to unsupported scheme in 'file:///etc/passwd'"},
  };
  for (const Case& c : cases) {
    RecordingCheck check;
    size_t before = server.requests().size();
    auto body = run_curl_request(curl_get(server.url(c.path)), check.check());
    ASSERT_FALSE(body.ok()) << c.path;
    EXPECT_EQ(body.error(), c.message);
    // The check runs on the target before the scheme test.
    EXPECT_EQ(check.seen.size(), 1u) << c.path;
    EXPECT_EQ(server.requests().size(), before + 1) << c.path;
  }

  // A redirect loop ends after the limit: the first request and 20 more.
  size_t before = server.requests().size();
  auto looped = run_curl_request(curl_get(server.url("/loop")), allow_all);
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error(),
            fmt::format("network: more than 20 redirects from '{}'", server.url("/loop")));
  EXPECT_EQ(server.requests().size(), before + 1 + kMaxCurlRedirects);
}

TEST(CurlRedirects, StandInCurlShowsEachRequestAndTheTimeLeft) {
  TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  fs::path log = dir.path() / "calls.log";
  // Logs its arguments and standard input; the first URL it sees redirects
  // (after a pause when the URL says so), later ones answer.
  write_file(bin / "curl", fmt::format(R"sh(#!/bin/sh
printf '%s|' "$@" >> '{}'
printf 'in=%s|\n' "$(cat)" >> '{}'
for last; do :; done
case "$last" in
  *slow*) sleep 1.5; printf 'moved\n302 http://next.test/b' ;;
  *first*) printf 'moved\n303 http://next.test/b' ;;
  *plain*) printf 'no summary at all' ;;
  *) printf 'final\n200 ' ;;
esac
)sh",
                                       log.string(), log.string()));
  fs::permissions(bin / "curl", fs::perms::owner_all);
  ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  auto body = run_curl_request(curl_post("http://first.test/a", "k=v"), allow_all);
  ASSERT_TRUE(body.ok()) << body.error();
  EXPECT_EQ(*body, "final");
  EXPECT_EQ(read_file(log),
            "-q|-sS|--max-time|30|--proto|=http,https|-w|\\n%{http_code} %{redirect_url}|"
            "--data-binary|@-|--url|http://first.test/a|in=k=v|\n"
            "-q|-sS|--max-time|30|--proto|=http,https|-w|\\n%{http_code} %{redirect_url}|"
            "--url|http://next.test/b|in=|\n");

  auto plain = run_curl_request(curl_get("http://plain.test/"), allow_all);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "network: curl gave no transfer summary");

  // The whole transfer shares one time limit.
  CurlRequest slow = curl_get("http://slow.test/");
  slow.time_limit = 1;
  auto timed_out = run_curl_request(slow, allow_all);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "network: time limit of 1 s reached while following redirects");
}
