// The datasource connection cache seen from outside: real health checks through the plugin
// against the emulator, counting the credential exchanges each new connection needs.
#include "emulator/control.h"
#include "emulator/process.h"
#include "tests/integration/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHealthy =
    "Zemtra metric index is accessible with the configured read-only identity";
constexpr const char* kUnhealthy =
    "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana read-only "
    "credentials.";

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    auto emu = emulator::EmulatorProcess::start({"--client", "grafana:right-secret", "--seed",
                                                 "--seed-end-ms", "1760000000000"});
    ASSERT_TRUE(emu) << emu.error();
    emulator_ = std::move(*emu);
    control_ = emulator::Control::connect(emulator_->address());
    plugin_ = start_plugin();
    ASSERT_TRUE(plugin_);
  }
  void TearDown() override {
    if (plugin_) EXPECT_EQ(plugin_->stop(), 0);
  }

  std::string settings(const std::string& tenant = "demo") const {
    return R"({"endpoint":")" + emulator_->http_endpoint() + R"(","tenant":")" + tenant +
           R"(","bucket":"telemetry"})";
  }

  pluginv2::CheckHealthResponse health(const std::string& json_data, const std::string& secret,
                                       std::int64_t org, const std::string& uid,
                                       std::int64_t updated) {
    pluginv2::CheckHealthRequest req;
    fill_datasource(req.mutable_plugincontext(), json_data, "grafana", secret, org, uid, updated);
    pluginv2::Diagnostics::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pluginv2::CheckHealthResponse resp;
    EXPECT_TRUE(stub.CheckHealth(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.jsondetails(), "");
    return resp;
  }

  std::uint64_t exchanges() {
    auto s = control_->stats();
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s->exchanges : 0;
  }

  std::unique_ptr<emulator::EmulatorProcess> emulator_;
  std::unique_ptr<emulator::Control> control_;
  std::unique_ptr<tools::PluginProcess> plugin_;
};

TEST_F(Connections, UnchangedDatasourceReusesItsConnectionAndToken) {
  auto first = health(settings(), "right-secret", 1, "ds", 10);
  EXPECT_EQ(first.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(first.message(), kHealthy);
  auto second = health(settings(), "right-secret", 1, "ds", 10);
  EXPECT_EQ(second.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(exchanges(), 1u);
  // A new fingerprint opens a new connection, whose token cache starts empty.
  EXPECT_EQ(health(settings(), "right-secret", 1, "ds", 11).status(),
            pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Connections, FailuresShowOnlyTheFixedText) {
  struct Case {
    std::string json;
    std::string secret;
  } cases[] = {
      {settings(), "wrong-secret"},                                  // refused exchange
      {settings(""), "right-secret"},                                // missing tenant
      {R"({"endpoint":"ftp://127.0.0.1:1","tenant":"demo"})", "right-secret"},  // refused scheme
      {R"({"endpoint":"http://127.0.0.1:1","tenant":"demo"})", "right-secret"}, // nobody there
      {settings("other-tenant"), "right-secret"},                    // tenant the store refuses
  };
  int uid = 0;
  for (const auto& c : cases) {
    auto r = health(c.json, c.secret, 1, "case" + std::to_string(uid++), 1);
    EXPECT_EQ(r.status(), pluginv2::CheckHealthResponse::ERROR) << c.json;
    EXPECT_EQ(r.message(), kUnhealthy);
    EXPECT_EQ(r.message().find(c.secret), std::string::npos);
  }
}

TEST_F(Connections, ThirtyThirdDatasourceEvictsTheSmallestKey) {
  // Keys (org, uid): org 1 "a00".."a31" fill the cache; (1,"a00") is the smallest.
  auto uid = [](int i) { return std::string("a") + (i < 10 ? "0" : "") + std::to_string(i); };
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(health(settings(), "right-secret", 1, uid(i), 1).status(),
              pluginv2::CheckHealthResponse::OK);
  }
  ASSERT_EQ(exchanges(), 32u);
  // Using the smallest entry again does not protect it.
  health(settings(), "right-secret", 1, uid(0), 1);
  ASSERT_EQ(exchanges(), 32u);
  health(settings(), "right-secret", 2, "b", 1);
  ASSERT_EQ(exchanges(), 33u);
  // (1,"a01") is still cached; (1,"a00") was evicted and needs a new connection.
  health(settings(), "right-secret", 1, uid(1), 1);
  EXPECT_EQ(exchanges(), 33u);
  health(settings(), "right-secret", 1, uid(0), 1);
  EXPECT_EQ(exchanges(), 34u);
}

}  // namespace
}  // namespace lumo::testing
