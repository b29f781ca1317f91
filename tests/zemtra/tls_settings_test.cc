// The TLS settings of a private store are checked before any channel uses them: each broken
// PEM is named by its own text, and nothing of the PEM reaches the message.
#include "zemtra/tls_settings.h"

#include <gtest/gtest.h>

#include "tests/support/test_pki.h"

namespace lumo::zemtra {
namespace {

using testing::TestPki;

// The tests share one set of openssl-made PEM files, built once for the suite because each needs a
// separate process. ok_ records whether all of them were made, and SetUp skips every test when it
// is false.
class TlsSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    // Order matters in this chain: the CA must exist before it signs, and the encrypted key is
    // converted from client.key. The first failure stops the chain and leaves ok_ false.
    ok_ = pki_->ca("ca") && pki_->ca("other-ca") &&
          pki_->issue("ca", "client", "DNS:grafana", "clientAuth") &&
          pki_->issue("ca", "client2", "DNS:grafana", "clientAuth") &&
          std::system(("openssl pkey -in " + pki_->path("client.key") + " -aes256 -passout pass:x -out " +
                       pki_->path("encrypted.key") + " >/dev/null 2>&1").c_str()) == 0;
  }
  static void TearDownTestSuite() { delete pki_; }
  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
  }
  static std::string pem(const std::string& f) { return pki_->read(f); }

  inline static TestPki* pki_ = nullptr;
  inline static bool ok_ = false;
};

TEST_F(TlsSettingsTest, EachBrokenSettingIsNamed) {
  const std::string ca = pem("ca.pem");
  const std::string cert = pem("client.pem");
  const std::string key = pem("client.key");
  // Half the text has lost its END line. Placed after a whole certificate, it catches a check that
  // stops at the first good block.
  const std::string truncated = ca.substr(0, ca.size() / 2);
  // In the table {} leaves a setting unset, which is accepted, while std::string() is a CA that is
  // set but empty and is refused. The NUL case passes its length, 3, since the literal alone would
  // end at "a" and look like a valid name.
  struct Case {
    const char* what;
    TlsSettings tls;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"defaults", {}, ""},
      {"own CA", {ca, {}, {}, ""}, ""},
      {"two CAs", {ca + pem("other-ca.pem"), {}, {}, ""}, ""},
      {"mutual TLS", {ca, cert, key, "zemtra.internal"}, ""},
      {"switched-on CA left empty", {std::string(), {}, {}, ""}, kTlsCaInvalid},
      {"CA not PEM", {std::string("hello"), {}, {}, ""}, kTlsCaInvalid},
      {"CA with a broken second block", {ca + truncated, {}, {}, ""}, kTlsCaInvalid},
      {"a key pasted as the CA", {key, {}, {}, ""}, kTlsCaInvalid},
      {"client certificate not PEM", {{}, std::string("x"), key, ""}, kTlsClientCertInvalid},
      {"client key not PEM", {{}, cert, std::string("x"), ""}, kTlsClientKeyInvalid},
      {"client key missing", {{}, cert, {}, ""}, kTlsClientKeyInvalid},
      {"encrypted client key", {{}, cert, pem("encrypted.key"), ""}, kTlsClientKeyInvalid},
      {"key of another certificate", {{}, cert, pem("client2.key"), ""}, kTlsClientKeyMismatch},
      {"server name with a blank", {{}, {}, {}, "zemtra internal"}, kTlsServerNameInvalid},
      {"server name with a NUL", {{}, {}, {}, std::string("a\0b", 3)}, kTlsServerNameInvalid},
  };
  for (const auto& c : cases) {
    auto r = check_tls_settings(c.tls);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << (r ? "" : r.error().message);
      continue;
    }
    // ASSERT rather than EXPECT, because the checks below read r.error(), which exists only on
    // failure.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, c.message) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid_input) << c.what;
    EXPECT_EQ(r.error().cause, "") << c.what;  // nothing of the PEM is kept
    EXPECT_TRUE(is_tls_settings_error(r.error())) << c.what;
  }
  EXPECT_FALSE(is_tls_settings_error(invalid_input("Zemtra endpoint has no host")));
  // The text alone is not enough: a transport failure carrying the very same message must not
  // count as a settings error.
  EXPECT_FALSE(is_tls_settings_error(transport_failure(kTlsCaInvalid)));
}

}  // namespace
}  // namespace lumo::zemtra
