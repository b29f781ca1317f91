// What operating the plugin puts it through, seen from outside: the store forgetting its
// tokens (expiry, restart), Grafana giving up on calls, stopping with store calls hanging,
// oversized requests, and a standard error that stays Grafana's log of our own events.
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kSeedEnd = 1'760'000'000'000;
constexpr const char* kLogTarget = R"({"signal":"logs","limit":5})";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Operations : public WithStore {
 protected:
  void start_emulator(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--seed-end-ms", std::to_string(kSeedEnd)};
    args.insert(args.end(), extra.begin(), extra.end());
    store_ = Store::start(args, "op-secret");
    ASSERT_TRUE(store_);
  }
  void start(tools::StartOptions options = {}) {
    plugin_ = start_plugin(std::move(options));
    ASSERT_TRUE(plugin_);
  }
  void TearDown() override {
    if (plugin_) plugin_->stop();
  }

  pluginv2::QueryDataRequest request(const std::string& target = kLogTarget,
                                     const std::string& endpoint = {}) const {
    const std::string ep = endpoint.empty() ? store_->process->http_endpoint() : endpoint;
    const std::string json_data =
        R"({"endpoint":")" + ep + R"(","tenant":"demo","bucket":"telemetry"})";
    return tools::query_request(datasource(json_data, "grafana", "op-secret"),
                                {{"A", target, kSeedEnd - 3'600'000, kSeedEnd}});
  }

  // One QueryData call; the status of the call and of target A.
  std::pair<grpc::Status, pluginv2::DataResponse> query(
      const pluginv2::QueryDataRequest& req, std::chrono::milliseconds limit = 30s) {
    pluginv2::Data::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    pluginv2::QueryDataResponse resp;
    grpc::Status st = stub.QueryData(&ctx, req, &resp);
    auto it = resp.responses().find("A");
    return {st, it == resp.responses().end() ? pluginv2::DataResponse() : it->second};
  }

};

TEST_F(Operations, ATokenTheStoreExpiredEarlyIsRenewedAtOnce) {
  start_emulator();
  start();
  auto [st1, a1] = query(request());
  ASSERT_TRUE(st1.ok());
  ASSERT_EQ(a1.status(), 200) << a1.error();
  ASSERT_EQ(exchanges(), 1u);
  // The store ends every token it issued, well before the hour it announced.
  ASSERT_TRUE(store_->control->expire_tokens());
  auto [st2, a2] = query(request());
  ASSERT_TRUE(st2.ok());
  EXPECT_EQ(a2.status(), 200) << a2.error();
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(Operations, AStoreRestartIsSurvivedWithAFreshToken) {
  start_emulator();
  start();
  ASSERT_EQ(query(request()).second.status(), 200);
  const std::string address = store_->process->address();
  const std::string endpoint = store_->process->http_endpoint();
  // A new store process on the same address knows none of the old tokens.
  store_.reset();
  start_emulator({"--listen", address});
  ASSERT_EQ(store_->process->address(), address);
  const auto back = Clock::now();
  pluginv2::DataResponse answer;
  while (Clock::now() - back < 5s) {
    answer = query(request(kLogTarget, endpoint)).second;
    if (answer.status() == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer.status(), 200) << answer.error();
  EXPECT_LT(Clock::now() - back, 2s);
  EXPECT_EQ(exchanges(), 1u);  // the new store's first and only exchange
}

TEST_F(Operations, WrongCredentialsDoNotStormTheStore) {
  start_emulator();
  start();
  pluginv2::QueryDataRequest req = request();
  (*req.mutable_plugincontext()->mutable_datasourceinstancesettings()
        ->mutable_decryptedsecurejsondata())["clientSecret"] = "wrong";
  const auto start = Clock::now();
  int calls = 0;
  while (Clock::now() - start < 1500ms) {
    EXPECT_EQ(query(req).second.status(), 502);
    ++calls;
  }
  ASSERT_GT(calls, 20);
  // 250 ms, then 500 ms, then 1 s between attempts: three or four in a second and a half.
  EXPECT_LE(exchanges(), 4u);
}

TEST_F(Operations, ACancelledCallCancelsItsStoreCall) {
  start_emulator();
  const std::string err = ::testing::TempDir() + "ops-cancel-stderr.txt";
  tools::StartOptions options;
  options.env = {"LUMO_PROFILE=1", "NO_COLOR=1"};
  options.stderr_path = err;
  start(options);
  ASSERT_EQ(query(request()).second.status(), 200);  // connection and token in place
  ASSERT_TRUE(store_->control->add_fault(emulator::fault(emulator::FaultKind::delay)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .with_delay(20'000)));
  const auto start = Clock::now();
  auto [st, a] = query(request(), 300ms);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The index query ends as soon as Grafana's deadline passes, not when the store answers.
  std::string text;
  while (Clock::now() - start < 3s) {
    text = read_file(err);
    if (text.find("interrupted") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(text.find("interrupted"), std::string::npos) << text;
  EXPECT_LT(Clock::now() - start, 1500ms);
}

TEST_F(Operations, ShutdownWithEveryStoreCallHangingIsPrompt) {
  start_emulator();
  start();
  ASSERT_EQ(query(request()).second.status(), 200);
  ASSERT_TRUE(store_->control->add_fault(emulator::fault(emulator::FaultKind::delay)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .with_delay(60'000)));
  std::vector<std::thread> calls;
  for (int i = 0; i < 4; ++i) {
    calls.emplace_back([&] { (void)query(request(), 90s); });
  }
  std::this_thread::sleep_for(300ms);
  const auto start = Clock::now();
  EXPECT_EQ(plugin_->stop(std::chrono::milliseconds(5000)), 0);
  // Inside Grafana's two seconds even in a sanitizer build; bench/soak holds the 1 s goal.
  EXPECT_LT(Clock::now() - start, 2000ms);
  plugin_.reset();
  for (auto& t : calls) t.join();
}

TEST_F(Operations, OversizedQueryJsonIsRefusedClearly) {
  start_emulator();
  start();
  std::string big = R"({"signal":"logs","pad":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
  auto [st, a] = query(request(big));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(st.error_message().find("exceeds the limit of 1048576 bytes"), std::string::npos)
      << st.error_message();
  // An object of 80,000 members under the limit is read in one linear pass.
  std::string wide = R"({"signal":"logs","limit":5,"x":{)";
  for (int i = 0; i < 80'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  wide += "}}";
  ASSERT_LT(wide.size(), 1024u * 1024u);
  auto [st2, a2] = query(request(wide), 5s);
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  EXPECT_EQ(a2.status(), 200) << a2.error();
}

TEST_F(Operations, TransportFailuresLeaveStandardErrorQuiet) {
  start_emulator();
  const std::string err = ::testing::TempDir() + "ops-quiet-stderr.txt";
  tools::StartOptions options;
  options.stderr_path = err;
  start(options);
  // TLS spoken to a plaintext port: the handshake fails inside the transport library.
  auto [st, a] = query(request(kLogTarget, "https://" + store_->process->address()));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(a.status(), 502);
  EXPECT_EQ(plugin_->stop(), 0);
  plugin_.reset();
  EXPECT_EQ(read_file(err), "");
}


TEST_F(Operations, InvalidUtf8InAProtocolTextIsNamed) {
  start_emulator();
  start();
  pluginv2::QueryDataRequest req = request();
  req.mutable_queries(0)->set_refid("A\xff");
  auto [st, a] = query(req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_message(), "request field `queries.refId` is not valid UTF-8");
  pluginv2::CheckHealthRequest health;
  tools::fill_context(health.mutable_plugincontext(), datasource("{}", "grafana", "op\xc3"));
  pluginv2::Diagnostics::Stub diag(plugin_->channel());
  grpc::ClientContext ctx;
  pluginv2::CheckHealthResponse resp;
  auto hs = diag.CheckHealth(&ctx, health, &resp);
  EXPECT_EQ(hs.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(hs.error_message(),
            "request field `pluginContext.dataSourceInstanceSettings.decryptedSecureJsonData.value` "
            "is not valid UTF-8");
}

}  // namespace
}  // namespace lumo::testing
