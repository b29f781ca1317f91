// The OTLP/HTTP client against scripted collectors on loopback: HTTPS with a throw-away CA
// (made with the openssl command at test time), refused certificates, the shapes of answers a
// collector may send and the bounds on them, and the abort of a post stuck on a peer that
// never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/http_answer.h"
#include "plugin/otlp/http_client.h"
#include "tests/support/loopback.h"

namespace lumo::otlp {
namespace {

namespace fs = std::filesystem;
using net::http::kMaxResponseBodyBytes;
using net::http::kMaxResponseHeaderBytes;
using namespace std::chrono_literals;

const bool kNoSigpipe = [] {
  signal(SIGPIPE, SIG_IGN);  // the scripted collectors write to clients that have gone
  return true;
}();

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

using lumo::testing::listen_on_loopback;

// <dir>/<ca>-ca.{pem,key}
bool make_ca(const fs::path& dir, const std::string& ca) {
  const std::string d = dir.string() + "/" + ca;
  return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
            "-ca.key -out " + d + "-ca.pem -days 2 -subj '/CN=Lumo OTLP test CA " + ca +
            "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") == 0;
}

// <dir>/<name>.{pem,key}, signed by <ca>, naming `san`.
bool make_server(const fs::path& dir, const std::string& ca, const std::string& name, const std::string& san) {
  const std::string d = dir.string() + "/";
  std::ofstream(d + name + ".cnf") << "subjectAltName=" << san
                                   << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + name +
            ".key -out " + d + name + ".csr -subj /CN=lumo-otlp-test") == 0 &&
         sh("openssl x509 -req -in " + d + name + ".csr -CA " + d + ca + "-ca.pem -CAkey " + d + ca +
            "-ca.key -CAcreateserial -out " + d + name + ".pem -days 2 -extfile " + d + name + ".cnf") == 0;
}

// A collector on 127.0.0.1 that reads one request per connection and answers with the bytes
// `answer` returns, then closes. With `hang_handshake` it accepts TCP and never speaks TLS;
// an empty answer means it never answers at all.
class ScriptedCollector {
 public:
  struct Options {
    std::string cert;  // TLS when set
    std::string key;
    bool hang_handshake = false;
    std::function<std::string()> answer = [] { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); };
  };

  explicit ScriptedCollector(Options o) : o_(std::move(o)) {
    if (!o_.cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, o_.cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, o_.key.c_str(), SSL_FILETYPE_PEM);
    }
    listen_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedCollector() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    while (wait_readable(listen_)) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++connections_;
      serve(fd);
      ::close(fd);
    }
  }

  void serve(int fd) {
    if (o_.hang_handshake) {
      while (!stop_) std::this_thread::sleep_for(10ms);
      return;
    }
    SSL* ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* buf, int n) -> int {
      if (!wait_readable(fd)) return -1;
      return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
    };
    std::string request;
    std::size_t want = std::string::npos;
    char buf[16384];
    while (request.size() < want) {
      const int n = read(buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, n);
      const std::size_t end = request.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const std::size_t cl = request.find("Content-Length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request.substr(cl + 16)) : 0);
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    const std::string answer = o_.answer();
    if (answer.empty()) {
      while (!stop_) std::this_thread::sleep_for(10ms);
    } else if (ssl != nullptr) {
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    } else {
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    if (ssl != nullptr) SSL_free(ssl);
    ERR_clear_error();
  }

  Options o_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class OtlpHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/lumo-otlp-tls-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    ok_ = make_ca(*dir_, "good") && make_ca(*dir_, "other") &&
          make_server(*dir_, "good", "localhost", "DNS:localhost") &&
          make_server(*dir_, "good", "loopback-ip", "IP:127.0.0.1") &&
          make_server(*dir_, "good", "elsewhere", "DNS:elsewhere.example") &&
          make_server(*dir_, "other", "stranger", "DNS:localhost,IP:127.0.0.1");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  static std::string file(const std::string& name) { return (*dir_ / name).string(); }
  static ScriptedCollector::Options tls(const std::string& server) {
    ScriptedCollector::Options o;
    o.cert = file(server + ".pem");
    o.key = file(server + ".key");
    return o;
  }
  static ExporterConfig config(const std::string& host, std::uint16_t port) {
    ExporterConfig cfg;
    cfg.url = "https://" + host + ":" + std::to_string(port) + "/v1/traces";
    cfg.timeout = 5000ms;
    return cfg;
  }

  static fs::path* dir_;
  static bool ok_;
};
fs::path* OtlpHttpsTest::dir_ = nullptr;
bool OtlpHttpsTest::ok_ = false;

// The CA named by OTEL_EXPORTER_OTLP_CERTIFICATE, or found through SSL_CERT_FILE /
// SSL_CERT_DIR as the store channel finds it; the request arrives whole.
TEST_F(OtlpHttpsTest, PostsToACollectorTheConfiguredRootsTrust) {
  fs::create_directories(*dir_ / "certdir");
  fs::copy_file(file("good-ca.pem"), *dir_ / "certdir" / "ca.pem", fs::copy_options::overwrite_existing);
  enum class Roots { otlp_certificate, ssl_cert_file, ssl_cert_dir };
  for (Roots roots : {Roots::otlp_certificate, Roots::ssl_cert_file, Roots::ssl_cert_dir}) {
    ScriptedCollector collector(tls("localhost"));
    ExporterConfig cfg = config("localhost", collector.port());
    cfg.headers = {{"api-key", "s3cret"}};
    if (roots == Roots::otlp_certificate) cfg.certificate_file = file("good-ca.pem");
    if (roots == Roots::ssl_cert_file) setenv("SSL_CERT_FILE", file("good-ca.pem").c_str(), 1);
    if (roots == Roots::ssl_cert_dir) setenv("SSL_CERT_DIR", (*dir_ / "certdir").c_str(), 1);
    auto client = HttpClient::create(cfg);
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_TRUE((*client)->post("payload-bytes", Clock::now() + 5s)) << (*client)->last_error();
    ASSERT_EQ(collector.requests().size(), 1u);
    const std::string req = collector.requests()[0];
    EXPECT_TRUE(req.starts_with("POST /v1/traces HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nHost: localhost:" + std::to_string(collector.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\nContent-Type: application/x-protobuf\r\n"), std::string::npos);
    EXPECT_NE(req.find("\r\napi-key: s3cret\r\n"), std::string::npos);
    EXPECT_TRUE(req.ends_with("\r\n\r\npayload-bytes")) << req;
  }
}

TEST_F(OtlpHttpsTest, RefusesCertificatesItCannotTrust) {
  struct Case {
    const char* what;
    const char* server;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"another CA", "stranger", "localhost", "not accepted: unable to get local issuer certificate"},
      {"another name", "elsewhere", "localhost", "not accepted: hostname mismatch"},
      {"a name, not the address", "localhost", "127.0.0.1", "not accepted: IP address mismatch"},
  };
  for (const auto& c : cases) {
    ScriptedCollector collector(tls(c.server));
    ExporterConfig cfg = config(c.host, collector.port());
    cfg.certificate_file = file("good-ca.pem");
    auto client = HttpClient::create(cfg);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_FALSE((*client)->post("x", Clock::now() + 5s)) << c.what;
    EXPECT_NE((*client)->last_error().find(c.error), std::string::npos) << c.what << ": " << (*client)->last_error();
    EXPECT_TRUE(collector.requests().empty()) << c.what;
    EXPECT_EQ(collector.connections(), 1) << c.what << ": a refused certificate is not retried";
  }
  // The address is what a certificate with an IP entry must name.
  ScriptedCollector by_ip(tls("loopback-ip"));
  ExporterConfig cfg = config("127.0.0.1", by_ip.port());
  cfg.certificate_file = file("good-ca.pem");
  auto client = HttpClient::create(cfg);
  ASSERT_TRUE(client.has_value());
  EXPECT_TRUE((*client)->post("x", Clock::now() + 5s)) << (*client)->last_error();
}

TEST_F(OtlpHttpsTest, NoTrustRootsFailsTheClientAndSaysWhy) {
  ExporterConfig cfg = config("localhost", 1);
  cfg.certificate_file = file("missing.pem");
  auto missing = HttpClient::create(cfg);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("missing.pem"), std::string::npos) << missing.error();

  setenv("SSL_CERT_FILE", file("good-ca.key").c_str(), 1);  // a file without certificates
  auto empty = HttpClient::create(config("localhost", 1));
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().find("TLS trust store could not be loaded"), std::string::npos) << empty.error();
  EXPECT_NE(empty.error().find("good-ca.key"), std::string::npos) << empty.error();
}

// A collector that takes the connection and never finishes the handshake, or never answers:
// abort_at from another thread ends the post at once, whatever its own deadline.
TEST_F(OtlpHttpsTest, AbortEndsAPostStuckOnAHungPeer) {
  struct Case {
    const char* what;
    bool tls;
    bool hang_handshake;
  };
  for (const Case& c : {Case{"TLS handshake", true, true}, Case{"TLS answer", true, false},
                        Case{"plain answer", false, false}}) {
    ScriptedCollector::Options o = c.tls ? tls("localhost") : ScriptedCollector::Options{};
    o.hang_handshake = c.hang_handshake;
    o.answer = [] { return std::string(); };
    ScriptedCollector collector(o);
    ExporterConfig cfg = config("localhost", collector.port());
    if (!c.tls) cfg.url = "http://localhost:" + std::to_string(collector.port()) + "/v1/traces";
    cfg.certificate_file = file("good-ca.pem");
    cfg.timeout = 60000ms;
    auto client = HttpClient::create(cfg);
    ASSERT_TRUE(client.has_value()) << client.error();
    HttpClient* raw = client->get();
    // Taken before the aborter starts, so that a slow start of the post cannot hide its wait.
    const auto t0 = Clock::now();
    std::thread aborter([&] {
      std::this_thread::sleep_until(t0 + 200ms);
      raw->abort_at(Clock::now());
    });
    EXPECT_FALSE(raw->post("x", t0 + 60s)) << c.what;
    const auto took = Clock::now() - t0;
    aborter.join();
    EXPECT_GE(took, 200ms) << c.what;
    EXPECT_LT(took, 1s) << c.what;
    EXPECT_NE(raw->last_error().find("aborted"), std::string::npos) << c.what << ": " << raw->last_error();
  }
}

// Answers of every shape a collector may send, and the bounds on them.
TEST(OtlpHttpClient, ReadsEveryAnswerShapeWithinBounds) {
  const std::string big(kMaxResponseBodyBytes + 1, 'b');
  std::string huge_header = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(kMaxResponseHeaderBytes, 'h') + "\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    bool ok;
    long status;
    const char* error;  // part of last_error() when the post fails
  };
  const Case cases[] = {
      {"empty 200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, ""},
      {"sized body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", true, 200, ""},
      {"chunked body with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       true, 200, ""},
      {"body until close", "HTTP/1.1 202 Accepted\r\n\r\nsome bytes", true, 202, ""},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", true, 200, ""},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200, ""},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", true, 204, ""},
      {"permanent refusal", "HTTP/1.1 400 Bad Request\r\nContent-Length: 3\r\n\r\nbad", false, 400, "answered 400"},
      {"oversize by length", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
       false, 0, "exceeds"},
      {"oversize chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400001\r\n" + big, false, 0, "exceeds"},
      {"oversize until close", "HTTP/1.1 200 OK\r\n\r\n" + big, false, 0, "exceeds"},
      {"oversize headers", huge_header, false, 0, "headers exceed"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, 0, "not HTTP"},
      {"status below 100", "HTTP/1.1 000 Nothing\r\nContent-Length: 0\r\n\r\n", false, 0, "not HTTP"},
      {"malformed chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, 0, "chunk"},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, 0, "cut short"},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 0, "Content-Length"},
  };
  for (const auto& c : cases) {
    ScriptedCollector::Options o;
    o.answer = [a = c.answer] { return a; };
    ScriptedCollector collector(o);
    ExporterConfig cfg;
    cfg.url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/v1/metrics";
    cfg.timeout = 5000ms;
    auto client = HttpClient::create(cfg);
    ASSERT_TRUE(client.has_value()) << client.error();
    EXPECT_EQ((*client)->post("x", Clock::now() + 10s), c.ok) << c.what << ": " << (*client)->last_error();
    if (c.status != 0) {
      EXPECT_EQ((*client)->last_status(), c.status) << c.what;
    }
    if (!c.ok) {
      EXPECT_NE((*client)->last_error().find(c.error), std::string::npos) << c.what << ": " << (*client)->last_error();
    }
    EXPECT_EQ(collector.connections(), 1) << c.what << ": only transient failures are retried";
  }
}

// A collector that asks for a wait past the post's deadline is not tried again, however far
// off it names: in seconds, or as a date beyond what the clock's nanoseconds can count.
TEST(OtlpHttpClient, RetryAfterPastTheDeadlineEndsThePost) {
  for (const std::string after : {"99999999999", "Fri, 31 Dec 9999 23:59:59 GMT"}) {
    ScriptedCollector::Options o;
    o.answer = [after] { return "HTTP/1.1 503 Busy\r\nRetry-After: " + after + "\r\nContent-Length: 0\r\n\r\n"; };
    ScriptedCollector collector(o);
    ExporterConfig cfg;
    cfg.url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/v1/metrics";
    auto client = HttpClient::create(cfg);
    ASSERT_TRUE(client.has_value()) << client.error();
    const auto t0 = Clock::now();
    EXPECT_FALSE((*client)->post("x", t0 + 3s)) << after;
    EXPECT_LT(Clock::now() - t0, 1s) << after;
    EXPECT_EQ(collector.connections(), 1) << after;
    EXPECT_EQ((*client)->last_status(), 503) << after;
  }
}

TEST(OtlpHttpClient, RequestLineAndHeaders) {
  ScriptedCollector collector({});
  ExporterConfig cfg;
  cfg.url = "http://user:p%40ss@127.0.0.1:" + std::to_string(collector.port()) + "/prefix/v1/traces?tenant=a";
  cfg.compression = Compression::gzip;
  // A configured header replaces ours; framing headers stay ours.
  cfg.headers = {{"Content-Type", "application/x-protobuf; v=1"}, {"Content-Length", "1"}, {"empty", ""}};
  auto client = HttpClient::create(cfg);
  ASSERT_TRUE(client.has_value()) << client.error();
  ASSERT_TRUE((*client)->post(std::string(1000, 'a'), Clock::now() + 5s)) << (*client)->last_error();
  ASSERT_EQ(collector.requests().size(), 1u);
  const std::string req = collector.requests()[0];
  EXPECT_TRUE(req.starts_with("POST /prefix/v1/traces?tenant=a HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\nContent-Type: application/x-protobuf; v=1\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
  EXPECT_NE(req.find("\r\nAuthorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nempty: \r\n"), std::string::npos);
  EXPECT_EQ(req.find("Content-Length: 1\r\n"), std::string::npos);
  const std::size_t body_at = req.find("\r\n\r\n") + 4;
  const std::string length = "Content-Length: " + std::to_string(req.size() - body_at) + "\r\n";
  EXPECT_NE(req.find(length), std::string::npos) << req.substr(0, body_at);

  for (const char* bad : {"ftp://127.0.0.1/", "http://[::1/", "http://h:99999/", "http://h/a b", "http://:80/"}) {
    ExporterConfig b;
    b.url = bad;
    EXPECT_FALSE(HttpClient::create(b).has_value()) << bad;
  }
}

TEST(OtlpHttpClient, NobodyListeningIsRetriedUntilTheDeadline) {
  int port = 0;
  {
    ScriptedCollector gone({});
    port = gone.port();
  }
  ExporterConfig cfg;
  cfg.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/traces";
  auto client = HttpClient::create(cfg);
  ASSERT_TRUE(client.has_value());
  const auto t0 = Clock::now();
  EXPECT_FALSE((*client)->post("x", t0 + 700ms));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_NE((*client)->last_error().find("Connection refused"), std::string::npos) << (*client)->last_error();
}

// A forwarding proxy on 127.0.0.1: CONNECT opens a tunnel to the named port on loopback,
// an absolute-form request is passed on to the port in its URL; both then relay bytes both
// ways until either side closes. It records the first line of each request it was sent.
class ForwardProxy {
 public:
  explicit ForwardProxy(std::string require_authorization = {}) : auth_(std::move(require_authorization)) {
    listen_ = listen_on_loopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~ForwardProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> first_lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) serve(client);
    }
  }
  void serve(int client) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    }
    const bool tunnel = line.starts_with("CONNECT ");
    const std::size_t colon = line.rfind(':', tunnel ? std::string::npos : line.find('/', 14));
    const int port = colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
    if (!auth_.empty() && head.find("\r\nProxy-Authorization: " + auth_ + "\r\n") == std::string::npos) {
      const std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      ::send(client, no.data(), no.size(), MSG_NOSIGNAL);
      ::close(client);
      return;
    }
    const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      if (tunnel) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      } else {
        ::send(upstream, head.data(), head.size(), MSG_NOSIGNAL);
      }
      relay(client, upstream);
    }
    ::close(upstream);
    ::close(client);
  }
  void relay(int a, int b) {
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
    }
  }

  std::string auth_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

TEST_F(OtlpHttpsTest, HttpsGoesThroughTheProxysTunnel) {
  ScriptedCollector collector(tls("localhost"));
  ForwardProxy proxy("Basic dTpwdw==");
  ExporterConfig cfg = config("localhost", collector.port());
  cfg.certificate_file = file("good-ca.pem");
  cfg.proxy = "http://u:pw@127.0.0.1:" + proxy.url().substr(proxy.url().rfind(':') + 1);
  auto client = HttpClient::create(cfg);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE((*client)->post("through", Clock::now() + 5s)) << (*client)->last_error();
  EXPECT_EQ(proxy.first_lines(), std::vector<std::string>{"CONNECT localhost:" + std::to_string(collector.port()) + " HTTP/1.1"});
  ASSERT_EQ(collector.requests().size(), 1u);
  EXPECT_TRUE(collector.requests()[0].starts_with("POST /v1/traces HTTP/1.1\r\n"));
  EXPECT_EQ(collector.requests()[0].find("Proxy-Authorization"), std::string::npos) << "stays with the proxy";

  cfg.proxy = proxy.url();  // no credentials: the proxy refuses
  auto refused = HttpClient::create(cfg);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE((*refused)->post("x", Clock::now() + 5s));
  EXPECT_NE((*refused)->last_error().find("the proxy refused the tunnel with 407"), std::string::npos)
      << (*refused)->last_error();
}

TEST(OtlpProxy, PlainHttpGoesInAbsoluteForm) {
  ScriptedCollector collector({});
  ForwardProxy proxy;
  ExporterConfig cfg;
  cfg.url = "http://127.0.0.1:" + std::to_string(collector.port()) + "/v1/metrics";
  cfg.proxy = proxy.url();
  auto client = HttpClient::create(cfg);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_TRUE((*client)->post("x", Clock::now() + 5s)) << (*client)->last_error();
  EXPECT_EQ(proxy.first_lines(),
            std::vector<std::string>{"POST http://127.0.0.1:" + std::to_string(collector.port()) + "/v1/metrics HTTP/1.1"});

  for (const char* bad : {"socks5://p:1080", "https://p:443"}) {
    cfg.proxy = bad;
    EXPECT_FALSE(HttpClient::create(cfg).has_value()) << bad;
  }
}

}  // namespace
}  // namespace lumo::otlp
