// The real plugin executable with profiling on, exporting to a local collector: one data
// request with two targets against the store emulator, then a normal stop. What the collector
// decodes must show the request's phases as spans under their query spans, and their metrics.
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/plugin_fixture.h"
#include "tests/profiling/otlp_receiver.h"

namespace lumo::testing {
namespace {

using lumo::otlp::testing::OtlpReceiver;
using lumo::otlp::testing::ReceivedPoint;
using lumo::otlp::testing::ReceivedSpan;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr std::int64_t kEndMs = 1'760'000'000'000;

std::string attr(const lumo::otlp::v1::Span& span, const std::string& key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return lumo::otlp::testing::any_value_text(kv.value());
  }
  return "<absent>";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PluginProfiling, QueryDataShowsUpAtTheCollector) {
  auto store = Store::start({"--seed", "--seed-end-ms", std::to_string(kEndMs)}, "right-secret");
  ASSERT_TRUE(store);
  OtlpReceiver receiver;

  tools::StartOptions options;
  options.env = {"LUMO_PROFILE=1", "NO_COLOR=1", "OTEL_EXPORTER_OTLP_ENDPOINT=" + receiver.base_url(),
                 "OTEL_BSP_SCHEDULE_DELAY=50", "OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer%20plugin-sekrit"};
  options.stderr_path = ::testing::TempDir() + "plugin_profiling_stderr.txt";
  auto plugin = start_plugin(options);
  ASSERT_TRUE(plugin);

  const pluginv2::QueryDataRequest req = tools::query_request(
      store->datasource(),
      {{"A", R"({"signal":"traces"})", kEndMs - 3'600'000, kEndMs},     // a trace search
       {"B", R"({"signal":"nonsense"})", kEndMs - 3'600'000, kEndMs}});  // fails its checks
  pluginv2::Data::Stub stub(plugin->channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 30s);
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(stub.QueryData(&ctx, req, &resp).ok());
  ASSERT_EQ(resp.responses().at("B").status(), 502);
  // The target phase ends "ok" exactly when the target answered with data; otherwise it was
  // dropped unfinished and reads "interrupted".
  const bool a_ok = resp.responses().at("A").status() == 200;
  const std::string a_outcome = a_ok ? "ok" : "interrupted";

  // The batch processor exports on its own schedule; on a loaded machine give it time to send
  // the six spans (connect, two queries, two targets, one index query) before the stop, which
  // has to fit Grafana's two-second kill window.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       receiver.spans().size() < 6 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(plugin->stop(), 0);  // the stop flushes what is still queued
  const std::string err = read_file(options.stderr_path);
  EXPECT_THAT(err, HasSubstr("Lumo profiling enabled trace_export=true metric_export=true"));
  EXPECT_THAT(err, HasSubstr("phase=\"datasource_connect\" event=\"end\" outcome=\"ok\""));
  EXPECT_EQ(err.find("plugin-sekrit"), std::string::npos);

  // Spans: connect is a root of its own; each target has a lumo_query root (request ids 1 and
  // 2, since connect took 0) with its phases as children in the same trace.
  std::map<std::string, const ReceivedSpan*> queries;
  std::vector<const ReceivedSpan*> phases;
  const auto spans = receiver.spans();
  for (const auto& s : spans) {
    EXPECT_EQ(s.resource.at("service.name"), "lumo-grafana");
    if (s.span.name() == "lumo_query") {
      EXPECT_TRUE(s.span.parent_span_id().empty());
      queries[attr(s.span, "request_id")] = &s;
    } else {
      ASSERT_EQ(s.span.name(), "lumo_phase");
      phases.push_back(&s);
    }
  }
  ASSERT_EQ(queries.size(), 2u);
  ASSERT_TRUE(queries.count("1") && queries.count("2"));
  std::multimap<std::string, std::string> outcomes;  // "phase@request" -> outcome
  for (const ReceivedSpan* p : phases) {
    std::string request = p->span.parent_span_id().empty() ? "root" : "?";
    for (const auto& [rid, q] : queries) {
      if (p->span.parent_span_id() == q->span.span_id()) {
        request = rid;
        EXPECT_EQ(p->span.trace_id(), q->span.trace_id());
      }
    }
    outcomes.emplace(attr(p->span, "phase") + "@" + request, attr(p->span, "outcome"));
    EXPECT_GE(p->span.events_size(), 2);
  }
  ASSERT_EQ(outcomes.count("datasource_connect@root"), 1u);
  EXPECT_EQ(outcomes.find("datasource_connect@root")->second, "ok");
  ASSERT_EQ(outcomes.count("native_query@1"), 1u);
  EXPECT_EQ(outcomes.find("native_query@1")->second, "ok");
  ASSERT_EQ(outcomes.count("grafana_target@1"), 1u);
  EXPECT_EQ(outcomes.find("grafana_target@1")->second, a_outcome)
      << resp.responses().at("A").error();
  ASSERT_EQ(outcomes.count("grafana_target@2"), 1u);
  EXPECT_EQ(outcomes.find("grafana_target@2")->second, "interrupted");
  EXPECT_EQ(outcomes.count("native_query@2"), 0u) << "a target that fails its checks queries nothing";

  // Metrics: one operation per end, by phase and outcome.
  std::map<std::string, std::int64_t> operations;
  for (const ReceivedPoint& p : receiver.points()) {
    if (p.metric == "lumo.phase.operations") {
      operations[p.attributes.at("phase") + "/" + p.attributes.at("outcome")] = p.int_value;
    }
  }
  std::map<std::string, std::int64_t> expected = {{"datasource_connect/ok", 1},
                                                  {"grafana_target/interrupted", 1},
                                                  {"native_query/ok", 1}};
  ++expected["grafana_target/" + a_outcome];
  EXPECT_EQ(operations, expected);
  for (const auto& r : receiver.requests()) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer plugin-sekrit");
  }
}

}  // namespace
}  // namespace lumo::testing
