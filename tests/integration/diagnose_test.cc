// lumo-host diagnose names the step that fails, with its cause, for the usual mistakes in a
// data source's settings, and exits 1; a healthy store passes every step and exits 0. Run as
// a user runs it: the real lumo-host, no trust-store variables, the secret from a file.
#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "tests/support/plugin_fixture.h"
#include "tests/support/test_pki.h"

namespace lumo::testing {
namespace {

// Both defaults mean "nothing usable came back": status stays -1 when the pipe could not be
// opened, and is -1 again after a death by signal, so such a run matches neither the 0 nor the 1
// the cases expect.
struct HostRun {
  int status = -1;
  std::string out;
};

// The certificates are made once for the suite and shared through static members, while stores are
// started by the test that needs them. The helpers build on one another: tls_store() turns
// certificate names into flags for store(), and diagnose() turns a store's address into one
// finished run of lumo-host.
class Diagnose : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    // The && chain stops at the first failure, and the two CAs come first because the later calls
    // sign with them. The certificates differ in one respect at a time: "untrusted" has the right
    // names but another CA, "internal" has the right CA but no name or address of this host.
    ok_ = pki_->ca("ca") && pki_->ca("other-ca") &&
          pki_->issue("ca", "server", "DNS:localhost,IP:127.0.0.1", "serverAuth") &&
          pki_->issue("other-ca", "untrusted", "DNS:localhost,IP:127.0.0.1", "serverAuth") &&
          pki_->issue("ca", "internal", "DNS:zemtra.internal", "serverAuth") &&
          pki_->issue("ca", "client", "DNS:grafana", "clientAuth") &&
          pki_->issue_expired("ca", "expired", "DNS:localhost,IP:127.0.0.1");
    // Both secret files end in a newline, and the healthy runs still expect the credentials step
    // to pass with the first one.
    pki_->write("secret", std::string(kClientSecret) + "\n");
    pki_->write("wrong-secret", "not-the-secret\n");
  }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    // The suite setup only records the failure in ok_; the skip is made here, before the body of a
    // test runs.
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
  }

  static std::unique_ptr<Store> store(std::vector<std::string> args) {
    // Two buckets are declared so that the "bucket without data" case can name one that exists but
    // holds no records.
    args.insert(args.end(), {"--seed", "--bucket", kBucket, "--bucket", "empty"});
    return Store::start(args);
  }
  static std::unique_ptr<Store> tls_store(const std::string& cert, bool require_client = false) {
    std::vector<std::string> args{"--tls-cert", pki_->path(cert + ".pem"), "--tls-key",
                                  pki_->path(cert + ".key")};
    // The CA demanded of clients is the one that signed "client", so that certificate satisfies
    // the store.
    if (require_client) args.insert(args.end(), {"--tls-client-ca", pki_->path("ca.pem")});
    return store(args);
  }

  // lumo-host diagnose with the settings of a data source; `extra` are more flags.
  static HostRun diagnose(const std::string& endpoint, const std::string& extra = "",
                      const std::string& tenant = kTenant, const std::string& bucket = kBucket,
                      const std::string& secret_file = "secret") {
    // The two unset variables could otherwise redirect the system trust store that the "untrusted
    // certificate" case relies on. The shell splits this line at spaces, which lets `extra` carry
    // several flags and means that no argument may itself contain a space or a shell character.
    // Standard error is merged in, so the checks for leaked secrets cover it too.
    const std::string cmd = "env -u SSL_CERT_FILE -u SSL_CERT_DIR " LUMO_HOST_EXECUTABLE
                            " --endpoint " + endpoint + " --tenant " + tenant + " --bucket " +
                            bucket + " --client-id " + kClientId + " --client-secret-file " +
                            pki_->path(secret_file) + " " + extra + " diagnose 2>&1";
    HostRun run;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    // The output is read to its end before pclose() waits for the process; a child blocked on a
    // full pipe would never exit.
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    const int st = pclose(p);
    // A normal exit gives the exit code itself, and a shell that cannot find the program reports
    // 127, which also fails the status check.
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return run;
  }

  // The leading space lets the flag be appended to other text.
  static std::string ca() { return " --tls-ca-cert-file " + pki_->path("ca.pem"); }
  // A numeric loopback address is needed twice: plaintext HTTP is refused for a host name, and the
  // "server" certificate lists 127.0.0.1.
  static std::string address(const Store& s) { return "127.0.0.1:" + std::to_string(s.process->port()); }

  inline static TestPki* pki_ = nullptr;
  inline static bool ok_ = false;
};

// Each mistake fails at its own step and names the cause; the line is printed so the table
// of what users read stays in the test log.
TEST_F(Diagnose, NamesTheFailingStep) {
  auto plain = store({});
  auto tls = tls_store("server");
  auto untrusted = tls_store("untrusted");
  auto internal = tls_store("internal");
  auto mutual = tls_store("server", /*require_client=*/true);
  auto expired = tls_store("expired");
  // The cases below dereference these pointers, so the test has to stop here if one store did not
  // start.
  ASSERT_TRUE(plain && tls && untrusted && internal && mutual && expired);
  // The runs happen while this array is initialized, one after another, so the stores must be up
  // by now and the loop below merely judges finished results.
  struct Case {
    const char* what;
    HostRun run;
    const char* step;   // the step named by the summary; null: every step passes
    const char* cause;  // a part of the summary line
  } cases[] = {
      {"healthy store", diagnose("http://" + address(*plain)), nullptr, "all steps passed"},
      {"healthy private store", diagnose("https://" + address(*tls), ca()), nullptr,
       "all steps passed"},
      {"closed port", diagnose("http://127.0.0.1:1"), "tcp", "Connection refused"},
      {"http:// to a host name",
       diagnose("http://localhost:" + std::to_string(plain->process->port())), "endpoint",
       "plaintext HTTP is allowed only for a numeric loopback address"},
      {"untrusted certificate", diagnose("https://" + address(*untrusted)), "tls",
       "untrusted certificate: the store's certificate (issuer /CN=Lumo test CA other-ca) is not "
       "signed by the system trust store"},
      {"private CA not configured", diagnose("https://" + address(*tls)), "tls",
       "set tlsAuthWithCACert and tlsCACert"},
      {"wrong server name",
       diagnose("https://" + address(*internal), ca() + " --server-name other.internal"), "tls",
       "name mismatch: the store's certificate is issued to zemtra.internal, not to other.internal"},
      {"https:// to a plaintext port", diagnose("https://" + address(*plain)), "tls",
       "not TLS: the port answers, but not with TLS"},
      {"expired certificate", diagnose("https://" + address(*expired), ca()), "tls",
       "expired: the store's certificate expired on Jan  2 00:00:00 2020 GMT"},
      {"server name mends it",
       diagnose("https://" + address(*internal), ca() + " --server-name zemtra.internal"),
       nullptr, "all steps passed"},
      {"client certificate required", diagnose("https://" + address(*mutual), ca()), "tls",
       "requires a client certificate (set tlsAuth, tlsClientCert and tlsClientKey)"},
      {"client certificate presented",
       diagnose("https://" + address(*mutual), ca() + " --tls-client-cert-file " +
                                                 pki_->path("client.pem") +
                                                 " --tls-client-key-file " +
                                                 pki_->path("client.key")),
       nullptr, "all steps passed"},
      {"wrong secret", diagnose("http://" + address(*plain), "", kTenant, kBucket, "wrong-secret"),
       "credentials", "Unauthenticated"},
      {"wrong tenant", diagnose("http://" + address(*plain), "", "other-tenant"), "lumo_logs_v2",
       "PermissionDenied"},
      {"bucket without data", diagnose("http://" + address(*plain), "", kTenant, "empty"), "data",
       "no index holds a record of the last hour in tenant demo, bucket empty"},
      {"unusable CA", diagnose("https://" + address(*tls), " --tls-ca-cert-file " + pki_->path("secret")),
       "settings", "the CA certificate is not a valid PEM certificate"},
  };
  for (const auto& c : cases) {
    // The trailing colon and space make the step name match whole: "tcp" requires "failed at step
    // tcp: ".
    const std::string summary =
        c.step ? std::string("failed at step ") + c.step + ": " : std::string("all steps passed");
    // The search leaves out the step name, so a failure at an unexpected step still gives a line
    // to print and compare.
    const auto at = c.run.out.find(c.step ? "failed at step " : "all steps passed");
    // If no newline follows, the length is far too large and substr() stops at the end of the
    // output.
    const std::string line =
        at == std::string::npos ? "" : c.run.out.substr(at, c.run.out.find('\n', at) - at);
    std::printf("%-30s exit %d  %s\n", c.what, c.run.status, line.c_str());
    EXPECT_EQ(c.run.status, c.step ? 1 : 0) << c.what << "\n" << c.run.out;
    // rfind() with position 0 tests for a prefix. An empty line, from a run without a summary,
    // fails here.
    EXPECT_EQ(line.rfind(summary, 0), 0u) << c.what << "\n" << c.run.out;
    EXPECT_NE(line.find(c.cause), std::string::npos) << c.what << "\n" << c.run.out;
    // Nothing secret is printed, whatever failed.
    EXPECT_EQ(c.run.out.find(kClientSecret), std::string::npos) << c.what;
    // This is the content of the wrong-secret file, which the store rejects.
    EXPECT_EQ(c.run.out.find("not-the-secret"), std::string::npos) << c.what;
    // PEM blocks open with this word, so neither a certificate nor a key may be echoed.
    EXPECT_EQ(c.run.out.find("BEGIN"), std::string::npos) << c.what;
  }
}

}  // namespace
}  // namespace lumo::testing
