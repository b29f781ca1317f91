// The datasource connection cache seen from outside: real health checks through the plugin
// against the emulator, counting the credential exchanges each new connection needs.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHealthy =
    "Zemtra metric index is accessible with the configured read-only identity";
constexpr const char* kUnhealthy =
    "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana read-only "
    "credentials.";

class Connections : public WithStore {
 protected:
  void SetUp() override {
    store_ = Store::start({"--seed", "--seed-end-ms", "1760000000000"}, "right-secret");
    ASSERT_TRUE(store_);
    plugin_ = start_plugin();
    ASSERT_TRUE(plugin_);
  }
  void TearDown() override {
    if (plugin_) {
      EXPECT_EQ(plugin_->stop(), 0);
    }
  }

  pluginv2::CheckHealthResponse health(const std::string& json_data, const std::string& secret,
                                       std::int64_t org, const std::string& uid,
                                       std::int64_t updated) {
    pluginv2::CheckHealthRequest req;
    tools::fill_context(req.mutable_plugincontext(),
                        datasource(json_data, "grafana", secret, org, uid, updated));
    pluginv2::Diagnostics::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pluginv2::CheckHealthResponse resp;
    EXPECT_TRUE(stub.CheckHealth(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.jsondetails(), "");
    return resp;
  }

};

TEST_F(Connections, UnchangedDatasourceReusesItsConnectionAndToken) {
  auto first = health(store_->settings(), "right-secret", 1, "ds", 10);
  EXPECT_EQ(first.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(first.message(), kHealthy);
  auto second = health(store_->settings(), "right-secret", 1, "ds", 10);
  EXPECT_EQ(second.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(exchanges(), 1u);
  // A new fingerprint opens a new connection; the identity's token, still valid, goes with it.
  EXPECT_EQ(health(store_->settings(), "right-secret", 1, "ds", 11).status(),
            pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(Connections, FailuresShowOnlyTheFixedText) {
  struct Case {
    std::string json;
    std::string secret;
  } cases[] = {
      {store_->settings(), "wrong-secret"},                                      // refused exchange
      {store_->settings(""), "right-secret"},                                    // missing tenant
      {R"({"endpoint":"ftp://127.0.0.1:1","tenant":"demo"})", "right-secret"},   // refused scheme
      {R"({"endpoint":"http://127.0.0.1:1","tenant":"demo"})", "right-secret"},  // nobody there
      {store_->settings("other-tenant"), "right-secret"},  // tenant the store refuses
  };
  int uid = 0;
  for (const auto& c : cases) {
    auto r = health(c.json, c.secret, 1, "case" + std::to_string(uid++), 1);
    EXPECT_EQ(r.status(), pluginv2::CheckHealthResponse::ERROR) << c.json;
    EXPECT_EQ(r.message(), kUnhealthy);
    EXPECT_EQ(r.message().find(c.secret), std::string::npos);
  }
}

TEST_F(Connections, DatasourcesBeyondTheCacheReuseTheirIdentitysToken) {
  // Forty datasources of one store identity, more than the 32 cached connections, used round
  // robin: every one of them is evicted and reopened, and none needs an exchange of its own.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(
          health(store_->settings(), "right-secret", 1, "ds" + std::to_string(i), 1).status(),
          pluginv2::CheckHealthResponse::OK);
    }
  }
  EXPECT_EQ(exchanges(), 1u);
}

TEST_F(Connections, ConcurrentFirstCallsOpenOneConnection) {
  std::vector<std::thread> calls;
  std::atomic<int> healthy{0};
  for (int i = 0; i < 16; ++i) {
    calls.emplace_back([&] {
      if (health(store_->settings(), "right-secret", 7, "fresh", 1).status() ==
          pluginv2::CheckHealthResponse::OK) {
        ++healthy;
      }
    });
  }
  for (auto& t : calls) t.join();
  EXPECT_EQ(healthy.load(), 16);
  EXPECT_EQ(exchanges(), 1u);
}

}  // namespace
}  // namespace lumo::testing
