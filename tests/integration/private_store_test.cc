// A private store: the real plugin against emulators serving TLS with a throw-away CA, as a
// datasource configured with Grafana's TLS members (tlsAuthWithCACert + tlsCACert, tlsAuth +
// tlsClientCert / tlsClientKey, serverName). The plugin runs without SSL_CERT_FILE and
// SSL_CERT_DIR, as in a user's Grafana, so the system store is the default. Endpoints are
// numeric: gRPC's own resolver then asks no name server (its c-ares lookups of a name can
// leave a few bytes behind under the leak checker when a call ends during one).
#include <stdlib.h>

#include <map>
#include <string>

#include "tests/support/plugin_fixture.h"
#include "tests/support/test_pki.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHealthy =
    "Zemtra metric index is accessible with the configured read-only identity";
constexpr const char* kUnhealthy =
    "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana read-only "
    "credentials.";

// The TLS settings of one case. The switches are kept apart from the PEM texts so that a test can
// give a text without its switch, or a switch without a usable text. Tests fill it by position, as
// in Tls{false, "", true, cert, key}, so a new member belongs at the end.
struct Tls {
  bool with_ca = false;
  std::string ca{};
  bool with_client = false;
  std::string cert{};
  std::string key{};
  std::string server_name{};
};

class PrivateStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki;
    ok_ = pki_->ca("ca") && pki_->ca("other-ca") &&
          pki_->issue("ca", "server", "DNS:localhost,IP:127.0.0.1", "serverAuth") &&
          pki_->issue("ca", "internal", "DNS:zemtra.internal", "serverAuth") &&
          pki_->issue("ca", "client", "DNS:grafana", "clientAuth") &&
          pki_->issue("other-ca", "stranger", "DNS:grafana", "clientAuth");
  }
  static void TearDownTestSuite() { delete pki_; }

  void SetUp() override {
    // The skip returns from SetUp before a plugin exists, and TearDown still runs, which is why
    // TearDown tests plugin_ for null.
    if (!ok_) GTEST_SKIP() << "openssl could not make the test certificates";
    // What users run: no trust-store variables, so the system store is the default.
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
    // Started after the variables are cleared, because a process gets its environment when it is
    // launched; clearing them later would not reach the plugin.
    plugin_ = start_plugin();
    ASSERT_TRUE(plugin_);
  }
  void TearDown() override {
    if (plugin_) {
      // The exit status is checked after each test, so a plugin that answered correctly but ended
      // badly still fails the test.
      EXPECT_EQ(plugin_->stop(), 0);
    }
  }

  // An emulator serving TLS with `cert`; with `require_client`, only to clients of our CA.
  static std::unique_ptr<Store> tls_store(const std::string& cert, bool require_client = false) {
    // Certificate and key share a stem: "server" gives server.pem and server.key.
    std::vector<std::string> args{"--seed", "--tls-cert", pki_->path(cert + ".pem"), "--tls-key",
                                  pki_->path(cert + ".key")};
    if (require_client) {
      args.push_back("--tls-client-ca");
      args.push_back(pki_->path("ca.pem"));
    }
    return Store::start(args);
  }

  // Trusts the CA that signed the store's certificate and leaves the client certificate and server
  // name unset. Tests start from this and change one thing at a time.
  Tls own_ca() const { return Tls{true, pki_->read("ca.pem")}; }

  tools::Datasource datasource_of(const Store& store, const std::string& host, const Tls& tls) {
    std::string json = R"({"endpoint":"https://)" + host + ":" +
                       std::to_string(store.process->port()) + R"(","tenant":")" + kTenant +
                       R"(","bucket":")" + kBucket + R"(")";
    if (tls.with_ca) json += R"(,"tlsAuthWithCACert":true)";
    if (tls.with_client) json += R"(,"tlsAuth":true)";
    if (!tls.server_name.empty()) json += R"(,"serverName":")" + tls.server_name + R"(")";
    json += "}";
    // Every case is a datasource of its own, so no case reuses another's connection.
    auto ds = datasource(json, kClientId, store.client_secret, 1, "ds" + std::to_string(++uid_));
    // The PEM texts are added whenever they are present, whatever the switches say. That is how a
    // CA that is pasted but switched off reaches the plugin, and why a switch with an empty text
    // arrives with no secret at all.
    if (!tls.ca.empty()) ds.secure["tlsCACert"] = tls.ca;
    if (!tls.cert.empty()) ds.secure["tlsClientCert"] = tls.cert;
    if (!tls.key.empty()) ds.secure["tlsClientKey"] = tls.key;
    return ds;
  }

  // An unhealthy datasource is reported inside the response, so the gRPC call itself has to
  // succeed in both outcomes; the caller judges status and message.
  pluginv2::CheckHealthResponse health(const tools::Datasource& ds) {
    pluginv2::CheckHealthRequest req;
    tools::fill_context(req.mutable_plugincontext(), ds);
    pluginv2::Diagnostics::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    // With a deadline, a plugin that hangs fails the test instead of blocking it.
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::CheckHealthResponse resp;
    EXPECT_TRUE(stub.CheckHealth(&ctx, req, &resp).ok());
    return resp;
  }

  pluginv2::DataResponse logs(const tools::Datasource& ds) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    tools::Target t;
    t.json = R"({"signal":"logs","limit":3})";
    // The range is the last hour: 3'600'000 ms before now.
    t.from_ms = now - 3'600'000;
    t.to_ms = now;
    auto req = tools::query_request(ds, {t});
    pluginv2::Data::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse resp;
    EXPECT_TRUE(stub.QueryData(&ctx, req, &resp).ok());
    // Looks the answer up under "A", the ref the target carries without being given one here. If
    // it is missing, the default response has status 0, which matches neither 200 nor 502 in
    // expect_readable, so the gap shows up as a failure.
    return resp.responses().count("A") ? resp.responses().at("A") : pluginv2::DataResponse();
  }

  // Health OK and a page of logs, or the fixed failure texts.
  void expect_readable(const tools::Datasource& ds, bool readable, const std::string& what) {
    // Health and query are both tried because each must reach the same verdict about the
    // connection. The label in what tells apart the several calls within one test.
    auto h = health(ds);
    EXPECT_EQ(h.status(), readable ? pluginv2::CheckHealthResponse::OK
                                   : pluginv2::CheckHealthResponse::ERROR)
        << what;
    EXPECT_EQ(h.message(), readable ? kHealthy : kUnhealthy) << what;
    auto r = logs(ds);
    EXPECT_EQ(r.status(), readable ? 200 : 502) << what << ": " << r.error();
    if (readable) {
      EXPECT_EQ(r.frames_size(), 1) << what;
    }
  }

  // Static because SetUpTestSuite has no fixture object to store into.
  inline static TestPki* pki_ = nullptr;
  inline static bool ok_ = false;
  std::unique_ptr<tools::PluginProcess> plugin_;
  // Restarts at 0 for each test, since GoogleTest builds a new fixture object every time. The
  // repeated "ds1" does no harm because each test also has a new plugin process.
  int uid_ = 0;
};

TEST_F(PrivateStore, TheConfiguredCaReplacesTheSystemStore) {
  auto store = tls_store("server");
  ASSERT_TRUE(store);
  // The default Tls sets nothing, so the store's certificate is checked against the system store,
  // which does not know the throw-away CA.
  expect_readable(datasource_of(*store, "127.0.0.1", {}), false, "system store");
  expect_readable(datasource_of(*store, "127.0.0.1", own_ca()), true, "own CA");
  // A CA pasted but not switched on is not used; another CA does not vouch for the store.
  Tls pasted = own_ca();
  // The CA text stays in place and just the switch changes, so the refusal can be put down to the
  // switch.
  pasted.with_ca = false;
  expect_readable(datasource_of(*store, "127.0.0.1", pasted), false, "CA switched off");
  expect_readable(datasource_of(*store, "127.0.0.1", Tls{true, pki_->read("other-ca.pem")}),
                  false, "another CA");
}

TEST_F(PrivateStore, ServerNameChecksACertificateIssuedToAnotherName) {
  auto store = tls_store("internal");  // issued to zemtra.internal only
  ASSERT_TRUE(store);
  expect_readable(datasource_of(*store, "127.0.0.1", own_ca()), false, "address checked");
  Tls named = own_ca();
  named.server_name = "zemtra.internal";
  expect_readable(datasource_of(*store, "127.0.0.1", named), true, "server name");
  // Shows that a configured name is really compared with the certificate and does not merely turn
  // the check off.
  named.server_name = "other.internal";
  expect_readable(datasource_of(*store, "127.0.0.1", named), false, "wrong server name");
}

TEST_F(PrivateStore, MutualTls) {
  auto store = tls_store("server", /*require_client=*/true);
  ASSERT_TRUE(store);
  Tls mutual = own_ca();
  mutual.with_client = true;
  mutual.cert = pki_->read("client.pem");
  mutual.key = pki_->read("client.key");
  expect_readable(datasource_of(*store, "127.0.0.1", mutual), true, "client certificate");
  // The server is still trusted through its CA, so the missing client certificate is the one
  // difference from the case before.
  expect_readable(datasource_of(*store, "127.0.0.1", own_ca()), false, "no client certificate");
  // Certificate and key are replaced together so that they still match. Otherwise the plugin would
  // refuse the pair itself, as in the last case of the next test, and the store would never judge
  // the issuer.
  Tls stranger = mutual;
  stranger.cert = pki_->read("stranger.pem");
  stranger.key = pki_->read("stranger.key");
  expect_readable(datasource_of(*store, "127.0.0.1", stranger), false, "certificate of another CA");
}

TEST_F(PrivateStore, UnusablePemIsNamedBySaveAndTestAndByEveryTarget) {
  auto store = tls_store("server", /*require_client=*/true);
  ASSERT_TRUE(store);
  const std::string cert = pki_->read("client.pem");
  const std::string key = pki_->read("client.key");
  // Each case spoils one part and expects the message that names it. The first two cover a CA text
  // with a bad body and an empty one. The last uses a certificate and a key that are each valid
  // PEM but come from different pairs, so it is the match between them that is refused.
  struct Case {
    Tls tls;
    const char* message;
  } cases[] = {
      {Tls{true, "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"},
       "Zemtra TLS settings: the CA certificate is not a valid PEM certificate"},
      {Tls{true, "", false}, "Zemtra TLS settings: the CA certificate is not a valid PEM certificate"},
      {Tls{false, "", true, "garbage", key},
       "Zemtra TLS settings: the client certificate is not a valid PEM certificate"},
      {Tls{false, "", true, cert, "garbage"},
       "Zemtra TLS settings: the client key is not a valid unencrypted PEM private key"},
      {Tls{false, "", true, cert, pki_->read("stranger.key")},
       "Zemtra TLS settings: the client key does not belong to the client certificate"},
  };
  for (const auto& c : cases) {
    auto ds = datasource_of(*store, "127.0.0.1", c.tls);
    auto h = health(ds);
    EXPECT_EQ(h.status(), pluginv2::CheckHealthResponse::ERROR) << c.message;
    // These texts replace the general kUnhealthy message, so the user learns which setting to
    // correct.
    EXPECT_EQ(h.message(), c.message);
    EXPECT_EQ(h.jsondetails(), "");
    auto r = logs(ds);
    EXPECT_EQ(r.status(), 502);
    EXPECT_EQ(r.error(), c.message);
    // The editor's routes name it too.
    pluginv2::CallResourceRequest call;
    tools::fill_context(call.mutable_plugincontext(), ds);
    call.set_path("metrics");
    call.set_method("GET");
    call.set_url("metrics");
    pluginv2::Resource::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    auto reader = stub.CallResource(&ctx, call);
    pluginv2::CallResourceResponse msg;
    std::string body;
    int code = 0;
    // The answer is a stream: the code is taken from the first message that has a non-zero one,
    // and the body is joined from all messages, since it may arrive in pieces.
    while (reader->Read(&msg)) {
      if (code == 0) code = msg.code();
      body += msg.body();
    }
    // The 502 travels as the resource's own code while the gRPC stream ends normally, so the two
    // are checked separately.
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(code, 502);
    EXPECT_EQ(body, c.message);
  }
}

}  // namespace
}  // namespace lumo::testing
