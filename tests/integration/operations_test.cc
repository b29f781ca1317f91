// What operating the plugin puts it through, seen from outside: the store forgetting its
// tokens (expiry, restart), Grafana giving up on calls, stopping with store calls hanging,
// oversized requests, a credentials exchange that hangs, health checks while data calls fill
// their gate, answers that wait to be sent holding the memory budget, and a standard error
// that stays Grafana's log of our own events.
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

// The token rule: a call the store fails with UNAUTHENTICATED drops its token and is made once
// more with a fresh one, whatever store code comes with it; another status keeps the token.
TEST_F(Operations, OnlyUnauthenticatedDropsTheToken) {
  start_emulator();
  start();
  ASSERT_EQ(query(request()).second.status(), 200);
  ASSERT_EQ(exchanges(), 1u);
  struct Case {
    int code;
    int zemtra;
    std::uint64_t exchanges_after;  // counted from the start
    int target_status;
  };
  const Case cases[] = {
      {16, 2003, 2, 200},  // UNAUTHENTICATED with the store's unknown-token code
      {16, 5001, 3, 200},  // UNAUTHENTICATED with any other code
      {7, 2004, 3, 502},   // PERMISSION_DENIED with the expired-token code: the call's own failure
      {13, 2003, 3, 502},  // INTERNAL with the unknown-token code
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.zemtra));
    ASSERT_TRUE(store_->control->add_fault(emulator::fault(emulator::FaultKind::fail)
                                               .for_method(emulator::kMethodQueryIndex)
                                               .for_times(1)
                                               .with_status(c.code)
                                               .with_zemtra(c.zemtra)));
    auto [st, a] = query(request());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(a.status(), c.target_status) << a.error();
    EXPECT_EQ(exchanges(), c.exchanges_after);
  }
}

// Callers queued behind a credentials exchange that never answers share its outcome: all of
// them fail when its one 15 s limit passes, instead of each waiting 15 s more than the last.
TEST_F(Operations, FirstCallsBehindAHungExchangeFailTogether) {
  start_emulator({"--fault", "ExchangeClientCredentials:delay:delay_ms=60000,times=0"});
  start();
  std::vector<std::thread> calls;
  std::vector<std::chrono::milliseconds> took(8);
  std::vector<int> status(8, 0);
  for (int i = 0; i < 8; ++i) {
    calls.emplace_back([&, i] {
      const auto t0 = Clock::now();
      auto [st, a] = query(request(), 60s);
      took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
      status[i] = st.ok() ? a.status() : -st.error_code();
    });
  }
  for (auto& t : calls) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(status[i], 502) << i;
    EXPECT_LT(took[i], 22s) << i;  // one 15 s limit; a second one would be 30 s
  }
}

// Save & test answers while data calls of another data source fill their gate on a frozen
// store, and while further data calls are refused as busy.
TEST_F(Operations, HealthChecksAnswerWhileDataCallsFillTheirGate) {
  start_emulator();
  auto healthy = Store::start({"--seed-end-ms", std::to_string(kSeedEnd)}, "op-secret");
  ASSERT_TRUE(healthy);
  start();
  ASSERT_EQ(query(request()).second.status(), 200);
  pluginv2::CheckHealthRequest health;
  tools::fill_context(health.mutable_plugincontext(),
                      datasource(healthy->settings(), "grafana", "op-secret", 1, "healthy"));
  pluginv2::Diagnostics::Stub diag(plugin_->channel());
  const auto check = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    pluginv2::CheckHealthResponse resp;
    auto st = diag.CheckHealth(&ctx, health, &resp);
    return std::make_pair(st, resp);
  };
  ASSERT_EQ(check().second.status(), pluginv2::CheckHealthResponse::OK);

  ASSERT_TRUE(store_->control->add_fault(emulator::fault(emulator::FaultKind::delay)
                                             .for_method(emulator::kMethodQueryIndex)
                                             .for_times(0)
                                             .with_delay(60'000)));
  std::atomic<int> busy{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < 48 + 144 + 8; ++i) {  // one data source's share of places, and 8 more
    calls.emplace_back([&] {
      auto [st, a] = query(request(), 90s);
      if (st.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
          st.error_message().find("plugin busy") != std::string::npos) {
        ++busy;
      }
    });
  }
  const auto full = Clock::now() + 10s;
  while (busy.load() < 8 && Clock::now() < full) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(busy.load(), 8);  // the data source's share of the data gate is full
  const auto t0 = Clock::now();
  auto [st, resp] = check();
  EXPECT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK) << resp.message();
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(plugin_->stop(std::chrono::milliseconds(5000)), 0);
  plugin_.reset();
  for (auto& t : calls) t.join();
}

// A call that holds the memory budget while it reads keeps every other reading call waiting:
// the second waits the budget's limit and fails as a whole, naming the budget; once the first
// is done, the second runs. The first holds its first batch (about 1.6 MB of records, twice
// over) while its second batch takes two seconds at the store: more than the whole budget, so
// it runs alone. (bench/soak's slow_reader_peak_rss_mib holds answers waiting to be sent to a
// slow reader.)
TEST_F(Operations, ACallThatCannotGetRoomInTheMemoryBudgetFailsNamingIt) {
  start_emulator({"--seed-logs", "200", "--log-body-bytes", "8000"});
  tools::StartOptions options;
  options.env = {"LUMO_ANSWER_BUDGET_MIB=1", "LUMO_ANSWER_BUDGET_WAIT_MS=300"};
  start(options);
  const std::string page = R"({"signal":"logs","search":"payload","limit":200})";
  ASSERT_EQ(query(request(R"({"signal":"logs","limit":1})")).second.status(), 200);
  // The first page's second read takes two seconds at the store.
  ASSERT_TRUE(store_->control->add_fault(emulator::fault(emulator::FaultKind::delay)
                                             .for_method(emulator::kMethodBatchGet)
                                             .after(1)
                                             .for_times(1)
                                             .with_delay(2'000)));
  std::pair<grpc::Status, pluginv2::DataResponse> first;
  std::thread reading([&] { first = query(request(page)); });
  std::this_thread::sleep_for(500ms);

  const std::string full =
      "plugin busy: the memory budget of 1 MiB for answers in flight stayed full for 0.3 s; "
      "try again shortly";
  auto [st, a] = query(request(page), 10s);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(st.error_message(), full);
  // Metric answers and trace searches wait for room too, and so do the editor's routes.
  for (const char* target :
       {R"({"signal":"metrics","metric":"system.cpu.utilization","operation":"mean"})",
        R"({"signal":"traces","search":"checkout","limit":20})"}) {
    auto [other, answer] = query(request(target), 10s);
    EXPECT_EQ(other.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << target;
    EXPECT_EQ(other.error_message(), full) << target;
  }
  {
    pluginv2::CallResourceRequest route;
    *route.mutable_plugincontext() = request().plugincontext();
    route.set_method("GET");
    route.set_path("metrics");
    route.set_url("metrics");
    pluginv2::Resource::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub.CallResource(&ctx, route);
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) {
    }
    const grpc::Status done = reader->Finish();
    EXPECT_EQ(done.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(done.error_message(), full);
  }
  reading.join();
  ASSERT_TRUE(first.first.ok()) << first.first.error_message();
  EXPECT_EQ(first.second.status(), 200) << first.second.error();
  EXPECT_FALSE(first.second.frames().empty());

  auto [st2, a2] = query(request(page), 10s);
  ASSERT_TRUE(st2.ok()) << st2.error_message();
  EXPECT_EQ(a2.status(), 200) << a2.error();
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
