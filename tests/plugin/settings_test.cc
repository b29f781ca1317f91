/*
 * Checks how the data source configuration is decoded: decode_settings reads the JSON settings and
 * can refuse them, while decode_secrets picks known names from a map and returns its result
 * directly. Unknown names are ignored by both, but known settings must have the right JSON type.
 */
#include "plugin/settings.h"

#include <gtest/gtest.h>

namespace lumo::plugin {
namespace {

TEST(Settings, DefaultsAndUnknownKeys) {
  // The bucket is the only one of these three with a default that is not empty, and it applies
  // only when the key is absent.
  for (const char* text : {"", "{}", R"({"other":{"x":1}})"}) {
    auto s = decode_settings(text);
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(s->endpoint, "");
    EXPECT_EQ(s->tenant, "");
    EXPECT_EQ(s->bucket, "metrics");
  }
  auto s = decode_settings(R"({"endpoint":"https://z:443","tenant":"t","bucket":""})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->endpoint, "https://z:443");
  EXPECT_EQ(s->tenant, "t");
  EXPECT_EQ(s->bucket, "");  // an explicit empty bucket is kept, and refused when connecting
}

TEST(Settings, TlsMembersAsGrafanaWritesThem) {
  // What Grafana's data source page and provisioning store for a TLS data source, beside
  // members of its own that the plugin does not read.
  auto s = decode_settings(
      R"({"endpoint":"https://10.0.0.5:8443","tenant":"t","tlsAuth":true,)"
      R"("tlsAuthWithCACert":true,"serverName":"zemtra.internal","tlsSkipVerify":false,)"
      R"("httpMethod":"POST","keepCookies":[],"oauthPassThru":false,"timeout":null})");
  // Members that are not read may hold any type, here a list and a null, without causing a
  // refusal.
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->tls_auth);
  EXPECT_TRUE(s->tls_auth_with_ca_cert);
  EXPECT_EQ(s->server_name, "zemtra.internal");
  auto off = decode_settings(R"({"tlsAuth":false,"tlsAuthWithCACert":false})");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->tls_auth);
  EXPECT_FALSE(off->tls_auth_with_ca_cert);
  EXPECT_EQ(off->server_name, "");
}

TEST(Secrets, TlsTexts) {
  auto s = decode_secrets({{"tlsCACert", "ca"}, {"tlsClientCert", "cert"}, {"tlsClientKey", "key"}});
  EXPECT_EQ(s.tls_ca_cert, "ca");
  EXPECT_EQ(s.tls_client_cert, "cert");
  EXPECT_EQ(s.tls_client_key, "key");
}

TEST(Settings, Refused) {
  // There is no conversion between types: the text "true" and the number 1 are not accepted as
  // booleans, nor is null. Duplicate names are refused even inside a member that is otherwise
  // ignored.
  for (const char* text : {R"({"tenant":5})", R"({"tenant":null})", R"({"tenant":"a","tenant":"b"})",
                           R"({"x":{"a":1,"a":2}})", "[]", "{", R"({"tlsAuth":"true"})",
                           R"({"tlsAuthWithCACert":1})", R"({"tlsAuth":null})",
                           R"({"serverName":false})", R"({"tlsAuth":true,"tlsAuth":false})"}) {
    EXPECT_FALSE(decode_settings(text)) << text;
  }
}

TEST(Secrets, KnownNamesOnly) {
  auto s = decode_secrets({{"clientId", "id"}, {"clientSecret", "sec"}, {"other", "x"}});
  EXPECT_EQ(s.client_id, "id");
  EXPECT_EQ(s.client_secret, "sec");
  // Missing secrets are not an error at this stage; the fields are simply empty.
  auto empty = decode_secrets({});
  EXPECT_EQ(empty.client_id, "");
  EXPECT_EQ(empty.client_secret, "");
}

}  // namespace
}  // namespace lumo::plugin
