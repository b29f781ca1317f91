// One store's trouble stays with its own data sources, seen from outside: a stalled store's
// data source gets its share of the plugin's places and is refused beyond it, by name, while
// another data source is served at once; its hung health checks leave the health lane to the
// others; and a burst of health checks of one slow store is queued, not refused.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSeedEnd = 1'760'000'000'000;
// What one data source may have running or waiting at the data gate.
constexpr int kShareInFlight = 192;

class Isolation : public ::testing::Test {
 protected:
  void SetUp() override {
    stalled_ = Store::start({"--seed-end-ms", std::to_string(kSeedEnd)});
    ASSERT_TRUE(stalled_);
    healthy_ = Store::start({"--seed-end-ms", std::to_string(kSeedEnd)});
    ASSERT_TRUE(healthy_);
    plugin_ = start_plugin();
    ASSERT_TRUE(plugin_);
  }
  // Stopping the plugin ends the calls hung on the stalled store; then their threads join.
  void TearDown() override {
    if (plugin_) {
      EXPECT_EQ(plugin_->stop(5000ms), 0);
    }
    for (auto& t : background_) t.join();
  }

  pluginv2::QueryDataRequest query(const Store& store, const std::string& uid) const {
    return tools::query_request(store.datasource(uid),
                                {{"A", R"({"signal":"logs","limit":5})", kSeedEnd - 3'600'000,
                                  kSeedEnd}});
  }
  // A QueryData call; its status, with the status of target A when the call succeeded.
  grpc::Status call(const pluginv2::QueryDataRequest& req, std::chrono::milliseconds limit,
                    int* target_status = nullptr) const {
    pluginv2::Data::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub.QueryData(&ctx, req, &resp);
    if (target_status != nullptr) {
      auto it = resp.responses().find("A");
      *target_status = it == resp.responses().end() ? 0 : it->second.status();
    }
    return st;
  }
  std::pair<grpc::Status, pluginv2::CheckHealthResponse> check(
      const Store& store, const std::string& uid, std::chrono::milliseconds limit) const {
    pluginv2::CheckHealthRequest req;
    tools::fill_context(req.mutable_plugincontext(), store.datasource(uid));
    pluginv2::Diagnostics::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    pluginv2::CheckHealthResponse resp;
    grpc::Status st = stub.CheckHealth(&ctx, req, &resp);
    return {st, resp};
  }
  // Every QueryIndex call of the stalled store waits `delay` (its time limit, by default)
  // from now on.
  void stall(std::uint32_t delay_ms = 60'000) {
    ASSERT_TRUE(stalled_->control->add_fault(emulator::fault(emulator::FaultKind::delay)
                                                 .for_method(emulator::kMethodQueryIndex)
                                                 .for_times(0)
                                                 .with_delay(delay_ms)));
  }
  bool eventually(const std::function<bool()>& f, std::chrono::milliseconds limit = 10s) const {
    for (const auto end = Clock::now() + limit; !f() && Clock::now() < end;) {
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }

  std::unique_ptr<Store> stalled_, healthy_;
  std::unique_ptr<tools::PluginProcess> plugin_;
  // What the calls left hanging saw; they may outlive the test's body, not the fixture.
  std::vector<std::thread> background_;
  std::atomic<int> refused_{0}, answered_{0};
  std::mutex mu_;
  std::string message_;
};

TEST_F(Isolation, AStalledStoresDataSourceIsRefusedBeyondItsShareWhileAnotherIsServed) {
  int status = 0;
  ASSERT_TRUE(call(query(*stalled_, "stalled"), 10s, &status).ok());  // connection open
  ASSERT_EQ(status, 200);
  stall();

  for (int i = 0; i < kShareInFlight + 8; ++i) {
    background_.emplace_back([this] {
      grpc::Status st = call(query(*stalled_, "stalled"), 30s);
      if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
        ++refused_;
        std::lock_guard lock(mu_);
        message_ = st.error_message();
      } else if (st.ok()) {
        ++answered_;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return refused_.load() == 8; })) << refused_.load();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(message_,
              "plugin busy: data source \"stalled\" of organisation 1 has 192 calls in flight, "
              "as many as one data source may have; try again shortly");
  }

  // The other data source's calls run at once in the places left, several side by side.
  std::vector<std::thread> served;
  std::atomic<int> ok{0};
  const auto t0 = Clock::now();
  for (int i = 0; i < 8; ++i) {
    served.emplace_back([&] {
      int target = 0;
      grpc::Status st = call(query(*healthy_, "healthy"), 10s, &target);
      EXPECT_TRUE(st.ok()) << st.error_message();
      if (st.ok() && target == 200) ++ok;
    });
  }
  for (auto& t : served) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(refused_.load(), 8);
  EXPECT_EQ(answered_.load(), 0);  // the stalled store's calls still hang
}

// Even with every place of the data gate taken by the stalled store's data sources, so that
// no health check can fall back on it: the lane keeps room for the others.
TEST_F(Isolation, AnotherDataSourcesHealthCheckAnswersWhileAStalledStoresHang) {
  ASSERT_EQ(check(*stalled_, "stalled", 10s).second.status(), pluginv2::CheckHealthResponse::OK);
  ASSERT_EQ(check(*stalled_, "stalled-2", 10s).second.status(), pluginv2::CheckHealthResponse::OK);
  ASSERT_EQ(check(*healthy_, "healthy", 10s).second.status(), pluginv2::CheckHealthResponse::OK);
  stall();
  for (int i = 0; i < 8; ++i) {
    background_.emplace_back([this] {
      if (check(*stalled_, "stalled", 30s).first.ok()) ++answered_;
    });
  }
  std::this_thread::sleep_for(1s);  // every check is in, and waits on the store
  // Those of its checks beyond the lane's share hold places of the data gate, in its share.
  const auto fill = [this](const std::string& uid, int calls) {
    for (int i = 0; i < calls; ++i) {
      background_.emplace_back([this, uid] {
        grpc::Status st = call(query(*stalled_, uid), 30s);
        if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) ++refused_;
        if (st.ok()) ++answered_;
      });
    }
  };
  fill("stalled", kShareInFlight + 8);
  ASSERT_TRUE(eventually([&] { return refused_.load() == 14; })) << refused_.load();
  fill("stalled-2", 64 + 8);  // the running and waiting places left
  ASSERT_TRUE(eventually([&] { return refused_.load() == 14 + 8; })) << refused_.load();

  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto [st, resp] = check(*healthy_, "healthy", 10s);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK) << resp.message();
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  EXPECT_EQ(answered_.load(), 0);  // the stalled store's calls still hang
}

TEST_F(Isolation, SixtyFourConcurrentHealthChecksOfOneSlowStoreAreAllAnswered) {
  ASSERT_EQ(check(*stalled_, "slow", 10s).second.status(), pluginv2::CheckHealthResponse::OK);
  stall(1'000);
  std::atomic<int> ok{0};
  std::vector<std::thread> checks;
  std::mutex m;
  std::string failure;
  for (int i = 0; i < 64; ++i) {
    checks.emplace_back([&] {
      auto [st, resp] = check(*stalled_, "slow", 20s);
      if (st.ok() && resp.status() == pluginv2::CheckHealthResponse::OK) {
        ++ok;
      } else {
        std::lock_guard lock(m);
        failure = st.ok() ? resp.message() : st.error_message();
      }
    });
  }
  for (auto& t : checks) t.join();
  EXPECT_EQ(ok.load(), 64) << failure;
}

}  // namespace
}  // namespace lumo::testing
