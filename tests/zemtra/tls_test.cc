// TLS: a throw-away CA and server certificate made with the openssl command at test time, an
// in-test gRPC server using them, and connections that trust the CA through SSL_CERT_FILE or
// SSL_CERT_DIR. The server certificate names only "localhost", so the server name checked is
// the endpoint's host.
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_store.h"
#include "zemtra/connection.h"

namespace lumo::zemtra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeStore;

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns the raw status of std::system, so callers may only compare it with 0, which means the
// command ran and succeeded.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Makes <dir>/<name>-ca.pem and, signed by it, <dir>/<name>-server.{pem,key} for `san`.
bool make_pki(const fs::path& dir, const std::string& name, const std::string& san) {
  // A path prefix, not a directory: for "good" the CA lands in <dir>/good-ca.pem, so two PKIs can
  // share one directory.
  const std::string d = dir.string() + "/" + name;
  // -nodes leaves the keys unencrypted, so openssl asks for no passphrase and the server can load
  // its key as it is.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (sh("openssl req -x509 " + ec + " -keyout " + d + "-ca.key -out " + d +
         "-ca.pem -days 2 -subj '/CN=Lumo test CA " + name +
         "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") != 0)
    return false;
  if (sh("openssl req " + ec + " -keyout " + d + "-server.key -out " + d +
         "-server.csr -subj /CN=lumo-test-server") != 0)
    return false;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the signing command reads it. The host name comes only from this extension; the request's CN
  // is lumo-test-server.
  std::ofstream(d + "-ext.cnf") << "subjectAltName=" << san
                                << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  return sh("openssl x509 -req -in " + d + "-server.csr -CA " + d + "-ca.pem -CAkey " + d +
            "-ca.key -CAcreateserial -out " + d + "-server.pem -days 2 -extfile " + d +
            "-ext.cnf") == 0;
}

// The certificates are made once for the suite, but each test gets its own FakeStore, started in
// SetUp with the "good" server certificate. A test picks its trust through the environment first
// and then calls open_connection, so the variables must be set before the connection is opened.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/lumo-zemtra-tls-XXXXXX";
    dir_ = new fs::path(mkdtemp(tmpl));
    // Both PKIs use the same server name, so trusting the other CA differs from the passing case
    // only in who signed.
    ok_ = make_pki(*dir_, "good", "DNS:localhost") && make_pki(*dir_, "other", "DNS:localhost");
    fs::create_directories(*dir_ / "certdir");
    // The copy is called ca.pem, not the subject-hash name that OpenSSL's own directory lookup
    // expects, so the SSL_CERT_DIR test needs a loader that reads files whatever their names.
    if (ok_) fs::copy_file(*dir_ / "good-ca.pem", *dir_ / "certdir" / "ca.pem");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // With an error_code, a failed cleanup does not throw.
    fs::remove_all(*dir_, ec);
    delete dir_;
  }

  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
    // Values inherited from the shell would otherwise decide which CA is trusted, above all in the
    // test that sets neither variable.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back(
        {slurp(*dir_ / "good-server.key"), slurp(*dir_ / "good-server.pem")});
    // Set before start(), so the handler is in place when the first call arrives.
    store_.on_exchange = [](const auto&, ::zemtra::v1::AccessToken* t) {
      t->set_access_token("tls-token");
      t->set_expires_in_seconds(3600);
      return grpc::Status::OK;
    };
    port_ = store_.start(grpc::SslServerCredentials(opts));
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a value left here would reach later tests.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  StoreConfig config(const std::string& host) {
    return StoreConfig{"https://" + host + ":" + std::to_string(port_), "acme", "metrics", "reader",
                       "secret"};
  }

  static fs::path* dir_;
  static bool ok_;
  FakeStore store_;
  int port_ = 0;
};

// gRPC's default resolver (c-ares) leaks a few bytes once per process on its first name
// lookup, which LeakSanitizer reports; the system resolver serves these tests equally well.
const bool kNativeResolver = [] {
  // Runs during static initialisation, ahead of the tests' first connection. With overwrite 0, a
  // resolver already chosen in the environment stays.
  setenv("GRPC_DNS_RESOLVER", "native", /*overwrite=*/0);
  return true;
}();

fs::path* TlsTest::dir_ = nullptr;
bool TlsTest::ok_ = false;

TEST_F(TlsTest, TrustsTheCaNamedBySslCertFile) {
  setenv("SSL_CERT_FILE", (*dir_ / "good-ca.pem").c_str(), 1);
  auto conn = open_connection(config("localhost"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  auto token = bearer_token(*conn);
  ASSERT_TRUE(token.has_value()) << token.error().message;
  EXPECT_EQ(*token, "tls-token");
}

TEST_F(TlsTest, TrustsTheCaInSslCertDir) {
  setenv("SSL_CERT_DIR", (*dir_ / "certdir").c_str(), 1);
  auto conn = open_connection(config("localhost"));
  ASSERT_TRUE(conn.has_value()) << conn.error().message;
  EXPECT_EQ(bearer_token(*conn).value_or(""), "tls-token");
}

TEST_F(TlsTest, AnotherCaIsNotTrusted) {
  setenv("SSL_CERT_FILE", (*dir_ / "other-ca.pem").c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = open_connection(config("localhost"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ErrorKind::transport);
  // The refusal must come back promptly, in under 5 seconds, instead of being retried until some
  // long deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST_F(TlsTest, ServerNameIsTheEndpointsHost) {
  // The certificate names localhost only; 127.0.0.1 reaches the same server but is not its name.
  setenv("SSL_CERT_FILE", (*dir_ / "good-ca.pem").c_str(), 1);
  auto conn = open_connection(config("127.0.0.1"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ErrorKind::transport);
}

// Neither variable is set here, so the default roots apply, and a CA generated for this run is not
// among them.
TEST_F(TlsTest, SystemStoreDoesNotTrustTheTestCa) {
  auto conn = open_connection(config("localhost"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind, ErrorKind::transport);
}

TEST_F(TlsTest, UnreadableTrustStoreFailsTheOpen) {
  setenv("SSL_CERT_FILE", (*dir_ / "missing.pem").c_str(), 1);
  auto conn = open_connection(config("localhost"));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message, "TLS trust store could not be loaded");
  // The open must fail before the client credentials are sent; the store is new for each test, so
  // its count starts at zero.
  EXPECT_EQ(store_.exchanges.load(), 0);
}

TEST_F(TlsTest, PlaintextClientCannotTalkToTheTlsServer) {
  // Built by hand because config() always writes an https endpoint.
  auto conn = open_connection(StoreConfig{"http://127.0.0.1:" + std::to_string(port_), "acme",
                                          "metrics", "reader", "secret"});
  EXPECT_FALSE(conn.has_value());
}

}  // namespace
}  // namespace lumo::zemtra
