// The one TLS client handshake against a raw OpenSSL server on loopback: the server name it
// sends (read from the ClientHello by the server's servername callback) for host names and
// for literal addresses, and the cause it names when the certificate is not accepted.
#include "net/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "net/abort.h"
#include "net/connect.h"
#include "net/lookup.h"
#include "tests/support/loopback.h"

namespace lumo::net {
namespace {

using namespace std::chrono_literals;

using lumo::testing::listen_on_loopback;

// A self-signed certificate for DNS:localhost and IP:127.0.0.1, valid from `from` to `to`
// seconds around now.
struct Identity {
  // Both handles are owned here and freed in the destructor, so pass an Identity by reference: a
  // copy would hold the same raw pointers and free them a second time.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // The arguments are offsets in seconds from the current time: (-3600, 3600) is valid now, with
  // an hour to spare on both sides, while (-7200, -3600) ended an hour ago.
  Identity(long from, long to) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("lumo tls test"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate signs itself, so its own PEM text
    // can serve as the trust root that accepts it.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    // X509_add_ext stores a copy, which is why the extension is freed straight afterwards; -1
    // appends it to the list.
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    // Signing comes last because the signature covers the names, dates, key and extension set
    // above; a later change would make it invalid.
    X509_sign(cert, key, EVP_sha256());
  }
  ~Identity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO and are not terminated by a null, so they are copied by length
    // before BIO_free releases them.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  }
};

// Accepts one TLS connection at a time on 127.0.0.1 and records the server name of each
// ClientHello ("" when none was sent).
class Server {
 public:
  explicit Server(const Identity& id) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and the key, and the destructor
    // gives them back through SSL_CTX_free.
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    SSL_CTX_set_tlsext_servername_callback(ctx_, on_servername);
    // The callback gets this object's address and the thread captures it too, so a Server has to
    // stay where it was built.
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    fd_ = listen_on_loopback(&port_);
    // The thread starts last, when the context is set up and the socket listens. Starting it in
    // the constructor body also means that members declared after thread_, such as stop_ and mu_,
    // are already initialized when serve() uses them.
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // The flag is set before the shutdown wakes the blocked accept(), so the loop sees it on its
    // next check and ends.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // The thread uses fd_ and ctx_ until it ends, so both are released after the join.
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  std::string last_server_name() {
    std::lock_guard lock(mu_);
    return server_name_;
  }
  int hellos() const { return hellos_; }

 private:
  static int on_servername(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<Server*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // The name is stored before the counter goes up. A test that sees a higher count and then
    // calls last_server_name() therefore reads the name of that hello or of a later one.
    std::lock_guard lock(self->mu_);
    self->server_name_ = name != nullptr ? name : "";
    ++self->hellos_;
    // Any name, or none, lets the handshake go on, so a refusal in these tests comes from the
    // client's checks.
    return SSL_TLSEXT_ERR_OK;
  }
  void serve() {
    const SigpipeGuard quiet;  // clients that refuse the certificate hang up mid-handshake
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept goes back to the loop condition, which is also how the shutdown in the
      // destructor ends the thread.
      if (c < 0) continue;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
      SSL_free(ssl);
      // OpenSSL keeps its error queue per thread; clearing it stops a refused handshake from
      // leaving errors behind for the next client.
      ERR_clear_error();
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  // The starting text differs from "", so a server that has seen no hello cannot be mistaken for
  // one that got a hello without a name.
  std::string server_name_ = "(no hello)";
  std::atomic<int> hellos_{0};
};

// Connects to the server and shakes hands for `name`, trusting `roots`.
lumo::expected<Ssl, TlsFailure> handshake(const Server& server, const std::string& name,
                                          const std::string& roots) {
  const SigpipeGuard quiet;
  SslContext ctx = new_client_context();
  add_trust_roots(ctx.get(), roots);
  const AbortSignal never;
  const Waiter waiter(never, Clock::now() + 5s);
  auto addresses = lookup_host("127.0.0.1", server.port(), Clock::now() + 1s);
  EXPECT_TRUE(addresses.has_value());
  auto socket = connect_tcp(addresses->front(), waiter);
  EXPECT_TRUE(socket.has_value());
  return tls_connect(ctx.get(), socket->fd(), name, waiter);
}

TEST(Tls, SendsHostNamesButNeverAnAddressAsServerName) {
  const Identity id(-3600, 3600);
  Server server(id);
  struct Case {
    const char* name;
    const char* sent;  // "" for none
  } cases[] = {
      {"localhost", "localhost"},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"2001:db8::7", ""},
  };
  for (const auto& c : cases) {
    const int before = server.hellos();
    auto ssl = handshake(server, c.name, id.pem());
    // The count is raised on the server's thread, so the test polls for up to 100 times 10 ms, one
    // second, before it reads the name.
    for (int i = 0; i < 100 && server.hellos() == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(server.hellos(), before) << c.name;
    EXPECT_EQ(server.last_server_name(), c.sent) << c.name;
    // The certificate holds localhost and 127.0.0.1: only those two pass the name check.
    const bool held = std::string(c.name) == "localhost" || std::string(c.name) == "127.0.0.1";
    EXPECT_EQ(ssl.has_value(), held) << c.name;
    if (!held && !ssl) {
      EXPECT_EQ(ssl.error().cause, TlsCause::name_mismatch) << c.name;
    }
  }
}

TEST(Tls, NamesTheCauseOfARefusedCertificate) {
  const Identity good(-3600, 3600);
  const Identity expired(-7200, -3600);
  // Same subject, names and dates as `good` but another key, so the first case below can fail on
  // trust alone.
  const Identity stranger(-3600, 3600);
  Server good_server(good);
  Server expired_server(expired);
  struct Case {
    const char* what;
    const Server& server;
    std::string name;
    std::string roots;
    TlsCause cause;
  } cases[] = {
      {"not signed by the roots", good_server, "localhost", stranger.pem(), TlsCause::untrusted},
      {"issued to other names", good_server, "other.test", good.pem(), TlsCause::name_mismatch},
      {"an address it does not hold", good_server, "127.0.0.2", good.pem(), TlsCause::name_mismatch},
      {"expired", expired_server, "localhost", expired.pem(), TlsCause::expired},
  };
  // Each case breaks one thing: the name cases trust the server's own certificate, and the expired
  // one is trusted and asked for by a name it holds.
  for (const auto& c : cases) {
    auto ssl = handshake(c.server, c.name, c.roots);
    ASSERT_FALSE(ssl.has_value()) << c.what;
    EXPECT_EQ(ssl.error().cause, c.cause) << c.what;
    EXPECT_NE(ssl.error().verify, X509_V_OK) << c.what;
    EXPECT_TRUE(ssl.error().peer.seen) << c.what << ": the refused certificate is described";
    EXPECT_EQ(ssl.error().peer.names, "localhost, 127.0.0.1") << c.what;
  }
}

// A port that answers, but not with TLS, and one that closes at once.
TEST(Tls, NamesAPeerThatIsNoTlsServer) {
  for (const bool talk : {true, false}) {
    std::uint16_t port = 0;
    const int fd = listen_on_loopback(&port);
    std::thread peer([&] {
      const SigpipeGuard quiet;
      const int c = ::accept(fd, nullptr, nullptr);
      char buf[512];
      if (talk) {
        (void)!::read(c, buf, sizeof buf);
        // The array ends with a null byte that is not part of the answer, hence the length less
        // one.
        const char answer[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(c, answer, sizeof answer - 1);
      }
      ::close(c);
    });
    SslContext ctx = new_client_context();
    const AbortSignal never;
    const Waiter waiter(never, Clock::now() + 5s);
    auto addresses = lookup_host("127.0.0.1", port, Clock::now() + 1s);
    auto socket = connect_tcp(addresses->front(), waiter);
    ASSERT_TRUE(socket.has_value());
    auto ssl = tls_connect(ctx.get(), socket->fd(), "localhost", waiter);
    peer.join();
    ::close(fd);
    ASSERT_FALSE(ssl.has_value());
    EXPECT_EQ(ssl.error().cause, talk ? TlsCause::not_tls : TlsCause::closed) << ssl.error().reason;
  }
}

// A peer that accepts the connection and never answers: the wait ends at the attempt's end,
// or at once when the abort signal is pulled in from another thread.
TEST(Tls, SilentPeerEndsAtTheDeadlineOrTheAbort) {
  std::uint16_t port = 0;
  // Nothing in this test calls accept(): the kernel completes the connection from the listen
  // queue, so connect_tcp succeeds and the client's hello stays unanswered.
  const int fd = listen_on_loopback(&port);
  auto addresses = lookup_host("127.0.0.1", port, Clock::now() + 1s);
  SslContext ctx = new_client_context();
  for (const bool abort_it : {false, true}) {
    AbortSignal abort;
    const auto t0 = Clock::now();
    // With the abort, the deadline of 30 s lies far beyond the 2 s limit checked below, so the
    // signal has to be what ends the wait.
    const Waiter waiter(abort, t0 + (abort_it ? 30s : 200ms));
    auto socket = connect_tcp(addresses->front(), waiter);
    ASSERT_TRUE(socket.has_value());
    // The thread is started in both rounds and returns at once when there is nothing to abort, so
    // the join below needs no condition.
    std::thread aborter([&] {
      if (!abort_it) return;
      std::this_thread::sleep_for(100ms);
      abort.abort();
    });
    auto ssl = tls_connect(ctx.get(), socket->fd(), "localhost", waiter);
    aborter.join();
    ASSERT_FALSE(ssl.has_value());
    EXPECT_EQ(ssl.error().cause, TlsCause::wait_ended);
    EXPECT_EQ(ssl.error().wait, abort_it ? Waiter::Result::aborted : Waiter::Result::timed_out);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  ::close(fd);
}

}  // namespace
}  // namespace lumo::net
