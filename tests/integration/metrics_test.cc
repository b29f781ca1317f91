// Metric queries, the health check and the editor routes through the real plugin executable,
// started as Grafana starts it, against the store emulator holding a small known data set.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grafana/arrow/reader.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using emulator::fault;
using emulator::FaultKind;

// The store is started with this secret and fill() sends it by default, so a test gets wrong
// credentials only by passing another one.
constexpr const char* kSecret = "metrics-test-secret";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ten minutes ago, on a whole minute, so that the editor routes' last hour holds the data and
// one-minute buckets start at the data's first point.
const std::int64_t kBase = (now_ms() / 60'000) * 60'000 - 600'000;

// Builds one record as a JSON line. The texts are pasted in without escaping, so they must hold no
// quotes or backslashes, and `value` must already be a JSON number.
std::string point(const std::string& metric, const std::string& type, const std::string& unit,
                  const std::string& kind, const std::string& temporality,
                  const std::string& series, const std::string& host, const std::string& service,
                  const std::string& collector, std::int64_t ts, const std::string& value,
                  bool recorded = true) {
  // The type also names the value's key: type "double" with value "1.5" ends the line in
  // "value_double":1.5.
  return R"({"metric_name":")" + metric + R"(","recorded":)" + (recorded ? "true" : "false") +
         R"(,"timestamp_ms":)" + std::to_string(ts) + R"(,"metric_unit":")" + unit +
         R"(","metric_kind":")" + kind + R"(","temporality":")" + temporality +
         R"(","value_type":")" + type + R"(","series_id":")" + series + R"(","host_name":")" +
         host + R"(","service_name":")" + service + R"(","collector_id":")" + collector +
         R"(","value_)" + type + R"(":)" + value + "}\n";
}

// test.requests (integer sum): series sA (h1/s1/c1) 1..12 every 10 s over two minutes plus one
// unrecorded point, sB (h2/s1/c2) 10 each over two minutes, sC (h1/s2/c1) 100 each over the
// first minute. test.latency (double gauge): sD (h1/s1/c1) 1.5 and 2.5, then 4.
std::string data_set() {
  std::string out;
  auto requests = [&](const std::string& series, const std::string& host,
                      const std::string& service, const std::string& collector, std::int64_t ts,
                      std::int64_t v, bool recorded = true) {
    out += point("test.requests", "integer", "{request}", "sum", "delta", series, host, service,
                 collector, ts, std::to_string(v), recorded);
  };
  for (int i = 0; i < 12; ++i) {
    // Twelve points 10 s apart fill two one-minute buckets: i = 0 to 5 fall in the first and 6 to
    // 11 in the second. For sA that is 1 to 6 (sum 21) and 7 to 12 (sum 57).
    const std::int64_t ts = kBase + i * 10'000;
    requests("sA", "h1", "s1", "c1", ts, i + 1);
    requests("sB", "h2", "s1", "c2", ts, 10);
    // Stopping after six points keeps sC out of the second bucket, so h1's two sums differ by more
    // than sA's growth.
    if (i < 6) requests("sC", "h1", "s2", "c1", ts, 100);
  }
  // The value is huge so that counting it by mistake shows at once: h1's first sum would be
  // 1000621 instead of 621, and sA's first maximum 1000000 instead of 6.
  requests("sA", "h1", "s1", "c1", kBase + 5'000, 1'000'000, false);
  auto latency = [&](std::int64_t ts, const char* v) {
    out += point("test.latency", "double", "ms", "gauge", "unspecified", "sD", "h1", "s1", "c1",
                 ts, v);
  };
  // The first two values share a bucket and average to 2; the third is alone in the next one.
  latency(kBase, "1.5");
  latency(kBase + 30'000, "2.5");
  latency(kBase + 60'000, "4.0");
  return out;
}

// Gives the text form in which the frame reader is expected to return a nanosecond timestamp:
// three digits of milliseconds, then six zeros, so a remainder of 500 becomes .500000000. The time
// must not be negative, or the remainder would be negative too.
std::string iso(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  // UTC is used, so the expected texts do not depend on the machine's time zone.
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d000000Z", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// times[i] belongs to values[i]. The defaulted comparison covers the labels and both lists in
// order, so a test also pins the order of the points.
struct Series {
  std::string labels;  // the value field's labels as the frame carries them (JSON)
  std::vector<std::string> times;
  std::vector<std::string> values;
  bool operator==(const Series&) const = default;
};

// GoogleTest prints a mismatch through this operator. It indexes `values` by the length of
// `times`, so the two must be equally long.
std::ostream& operator<<(std::ostream& os, const Series& s) {
  os << s.labels << " [";
  for (std::size_t i = 0; i < s.times.size(); ++i) os << s.times[i] << "=" << s.values[i] << " ";
  return os << "]";
}

// Looking up a reference that was not answered yields these defaults: no error and no series, just
// like an empty result. Only status 0 against 200 tells the two apart.
struct TargetAnswer {
  std::string error;
  int status = 0;
  std::vector<Series> series;
};

// One store and one plugin process serve the whole suite, since the tests only read the data set.
// What tests do change is the store's faults, and these are cleared before a test starts. query(),
// health() and resource() each make one gRPC call, with the data source settings sent along in the
// request.
class MetricsThroughPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    store_ = Store::start({}, kSecret).release();
    // A failed assertion only leaves this function, so plugin_ stays null and SetUp() then fails
    // the tests instead of letting them use it.
    ASSERT_TRUE(store_);
    // Borrowed from store_, so it must not be used after the store is deleted.
    control_ = store_->control.get();
    // The records are loaded before the plugin starts, so no query can see a partly filled store.
    auto loaded = control_->load_records("metrics-test.jsonl", data_set());
    ASSERT_TRUE(loaded) << loaded.error();
    plugin_ = start_plugin().release();
    ASSERT_TRUE(plugin_);
  }
  static void TearDownTestSuite() {
    // The plugin is stopped while its store still runs, and must exit with 0. After a failed setup
    // there is nothing to stop, and deleting a null pointer does nothing.
    if (plugin_) {
      EXPECT_EQ(plugin_->stop(), 0);
    }
    delete plugin_;
    delete store_;
  }
  void SetUp() override {
    ASSERT_NE(plugin_, nullptr);
    // A fault that an earlier test left unused would otherwise hit this test's first matching
    // store call.
    ASSERT_TRUE(control_->clear_faults());
  }

  // `uid` lets a test present itself as a different data source; the endpoint settings come from
  // the shared store either way.
  static void fill(pluginv2::PluginContext* ctx, const std::string& secret = kSecret,
                   const std::string& uid = "metrics") {
    tools::fill_context(ctx, datasource(store_->settings(), kClientId, secret, 1, uid));
  }

  // Sends the targets in one QueryData call and decodes the returned frames. The plugin is a
  // parameter so that a test can use a process of its own. The default interval of 60'000 ms is
  // what makes the buckets one minute long.
  static std::map<std::string, TargetAnswer> query(tools::PluginProcess& plugin,
                                                   const std::map<std::string, std::string>& targets,
                                                   std::int64_t from_ms, std::int64_t to_ms,
                                                   std::int64_t interval_ms = 60'000) {
    pluginv2::QueryDataRequest req;
    fill(req.mutable_plugincontext());
    // A std::map iterates in key order, so target A goes into the request before B whatever order
    // the test wrote them in.
    for (const auto& [ref, json] : targets) {
      tools::add_target(&req, {ref, json, from_ms, to_ms, 100, interval_ms});
    }
    pluginv2::Data::Stub stub(plugin.channel());
    grpc::ClientContext ctx;
    // The limit turns a plugin that hangs into a failed test instead of a test run that never
    // ends.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pluginv2::QueryDataResponse resp;
    auto st = stub.QueryData(&ctx, req, &resp);
    // EXPECT is used because ASSERT returns without a value and so works only in void functions.
    // After a failed call the result is simply empty.
    EXPECT_TRUE(st.ok()) << st.error_message();
    std::map<std::string, TargetAnswer> out;
    for (const auto& [ref, r] : resp.responses()) {
      TargetAnswer a;
      a.error = r.error();
      a.status = r.status();
      for (const auto& bytes : r.frames()) {
        auto frame = grafana::read_arrow_file(bytes);
        EXPECT_TRUE(frame) << (frame ? "" : frame.error());
        // An unreadable frame is left out, so the test's comparison of series fails as well.
        if (!frame) continue;
        EXPECT_EQ(frame->fields.size(), 2u);
        // The checks below index fields 0 and 1, so a frame of another shape must not get that
        // far.
        if (frame->fields.size() != 2) continue;
        EXPECT_EQ(frame->metadata["name"], frame->fields[1].name);
        EXPECT_EQ(frame->metadata.count("meta"), 0u);  // metric frames carry no metadata
        EXPECT_EQ(frame->fields[0].name, "Time");
        EXPECT_EQ(frame->fields[0].type, "timestamp[ns]");
        EXPECT_EQ(frame->fields[1].type, "float64");
        EXPECT_FALSE(frame->fields[0].nullable || frame->fields[1].nullable);
        // A missing "labels" entry becomes an empty string here and then fails the comparison of
        // labels.
        a.series.push_back(Series{frame->fields[1].metadata["labels"], frame->fields[0].values(),
                                  frame->fields[1].values()});
      }
      out[ref] = std::move(a);
    }
    return out;
  }

  // A failed call is reported here and still returns a default response, so the caller's own
  // checks run on empty values.
  static pluginv2::CheckHealthResponse health(const std::string& secret, const std::string& uid) {
    pluginv2::CheckHealthRequest req;
    fill(req.mutable_plugincontext(), secret, uid);
    pluginv2::Diagnostics::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    pluginv2::CheckHealthResponse resp;
    EXPECT_TRUE(stub.CheckHealth(&ctx, req, &resp).ok());
    return resp;
  }

  // Code 0 means that the stream ended without a single message.
  struct Resource {
    int code = 0;
    std::map<std::string, std::vector<std::string>> headers;
    std::string body;
  };
  static Resource resource(const std::string& method, const std::string& path,
                           const std::string& query = "") {
    pluginv2::CallResourceRequest req;
    fill(req.mutable_plugincontext());
    req.set_method(method);
    req.set_path(path);
    // The query string travels in the URL alone; the path field stays bare, as the route is named.
    req.set_url(query.empty() ? path : path + "?" + query);
    pluginv2::Resource::Stub stub(plugin_->channel());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    auto reader = stub.CallResource(&ctx, req);
    Resource out;
    pluginv2::CallResourceResponse msg;
    bool first = true;
    // The answer is a stream. The code and headers are taken from the first message, while body
    // bytes are joined from them all, so an answer split into chunks compares like a whole one.
    while (reader->Read(&msg)) {
      if (first) {
        out.code = msg.code();
        for (const auto& [k, v] : msg.headers()) {
          out.headers[k] = std::vector<std::string>(v.values().begin(), v.values().end());
        }
        first = false;
      }
      out.body += msg.body();
    }
    // Finish() comes after Read() has returned false, when the stream is drained and its final
    // status is available.
    EXPECT_TRUE(reader->Finish().ok());
    return out;
  }

  static Store* store_;
  static emulator::Control* control_;
  static tools::PluginProcess* plugin_;
};

Store* MetricsThroughPlugin::store_ = nullptr;
emulator::Control* MetricsThroughPlugin::control_ = nullptr;
tools::PluginProcess* MetricsThroughPlugin::plugin_ = nullptr;

// A piece of a JSON object without braces. Labels are compared as text and the expected keys are
// in alphabetical order, so whatever is added must go in its sorted place: "host.name" goes before
// this piece.
const std::string kRequestsLabels =
    R"("lumo.metric.kind":"sum","lumo.metric.temporality":"delta","lumo.metric.unit":"{request}","lumo.value.type":"integer")";

// The series id sits between the unit and the value type for the same reason; callers put
// lumo.collector.id in front and the resource.* labels behind.
std::string ungrouped_labels(const std::string& series) {
  return R"("lumo.metric.kind":"sum","lumo.metric.temporality":"delta","lumo.metric.unit":"{request}","lumo.series.id":")" +
         series + R"(","lumo.value.type":"integer")";
}

TEST_F(MetricsThroughPlugin, GroupedAndUngroupedSeries) {
  // The four targets share one request, so this also shows that answers are filed under the right
  // reference.
  auto answers = query(
      *plugin_,
      {
          {"G", R"({"signal":"metrics","metric":"test.requests","operation":"sum","groupBy":["host.name"]})"},
          {"U", R"({"signal":"metrics","metric":"test.requests","operation":"max","labels":{"service.name":"s1"}})"},
          {"D", R"({"signal":"metrics","metric":"test.latency","operation":"mean"})"},
          {"N", R"({"signal":"metrics","metric":"test.nothing","operation":"min"})"},
      },
      kBase, kBase + 120'000);

  // Grouped by host: h1 (18 points: sA and sC) before h2 (12 points); the unrecorded point of
  // sA is left out of the sums.
  const auto& g = answers["G"];
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.status, 200);
  // For h1 the first minute is 21 from sA plus 600 from sC, giving 621; the second has sA alone,
  // 57. For h2 it is six times 10 in both.
  EXPECT_EQ(g.series,
            (std::vector<Series>{
                {R"({"host.name":"h1",)" + kRequestsLabels + "}",
                 {iso(kBase), iso(kBase + 60'000)},
                 {"621", "57"}},
                {R"({"host.name":"h2",)" + kRequestsLabels + "}",
                 {iso(kBase), iso(kBase + 60'000)},
                 {"60", "60"}},
            }));

  // Ungrouped: one series per stored series, with its resource identity as labels.
  const auto& u = answers["U"];
  EXPECT_EQ(u.error, "");
  // The label filter drops sC, whose service is s2. The maxima of sA are 6 and 12, the last value
  // in each minute, and sB stays at 10.
  EXPECT_EQ(u.series,
            (std::vector<Series>{
                {R"({"lumo.collector.id":"c1",)" + ungrouped_labels("sA") +
                     R"(,"resource.host.name":"h1","resource.service.name":"s1"})",
                 {iso(kBase), iso(kBase + 60'000)},
                 {"6", "12"}},
                {R"({"lumo.collector.id":"c2",)" + ungrouped_labels("sB") +
                     R"(,"resource.host.name":"h2","resource.service.name":"s1"})",
                 {iso(kBase), iso(kBase + 60'000)},
                 {"10", "10"}},
            }));

  const auto& d = answers["D"];
  EXPECT_EQ(d.error, "");
  // The first bucket is (1.5 + 2.5) / 2 = 2 and the second holds 4.0 alone; whole numbers are read
  // back without a decimal point.
  EXPECT_EQ(d.series,
            (std::vector<Series>{
                {R"({"lumo.collector.id":"c1","lumo.metric.kind":"gauge","lumo.metric.temporality":"unspecified","lumo.metric.unit":"ms","lumo.series.id":"sD","lumo.value.type":"double","resource.host.name":"h1","resource.service.name":"s1"})",
                 {iso(kBase), iso(kBase + 60'000)},
                 {"2", "4"}},
            }));

  // Nothing matched: no frames and no error.
  EXPECT_EQ(answers["N"].error, "");
  // The status shows that the target was really answered, which the empty error and series alone
  // would not.
  EXPECT_EQ(answers["N"].status, 200);
  EXPECT_TRUE(answers["N"].series.empty());
}

TEST_F(MetricsThroughPlugin, RefusalsAndIncompleteAnswersFailTheTarget) {
  // The fault serves one index query, so just one target can meet it.
  ASSERT_TRUE(control_->add_fault(
      fault(FaultKind::bucket_page_token).for_method(emulator::kMethodQueryIndex).for_times(1)));
  auto answers = query(
      *plugin_,
      {
          {"A", R"({"metric":"test.requests","groupBy":["host.name"]})"},  // gets the fault
          {"B", R"({"metric":"test.requests","groupBy":["cpu.mode"]})"},   // no such attribute
          {"C", R"({"metric":"test.requests","operation":"rate"})"},
          {"D", R"({"metric":"test.requests","labels":{"host_name":"h1"}})"},
      },
      kBase, kBase + 120'000);
  // Targets run in reference order here (the map), so A meets the fault.
  EXPECT_EQ(answers["A"].error, "Metric series result is incomplete");
  EXPECT_EQ(answers["A"].status, 502);
  EXPECT_EQ(answers["B"].error,
            "Metric grouping omitted observations: a requested dimension is missing or the "
            "series limit was reached");
  EXPECT_EQ(answers["C"].error, "Native reset-aware counter rate aggregation is not available");
  // The underscore is the point of this case: host.name is accepted elsewhere in this file,
  // host_name is not.
  EXPECT_EQ(answers["D"].error, "Attribute \"host_name\" has no native metric index field");
  // An error must come without series, so that a partial result is never drawn as if it were
  // complete.
  for (const auto& [ref, a] : answers) EXPECT_TRUE(a.series.empty()) << ref;
}

TEST_F(MetricsThroughPlugin, StoreFailureGivesItsSummary) {
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .with_status(9, "no")
                                      .with_zemtra(5001)));
  // after(1) lets the first index query pass this fault by, so A gets status 9 and B gets 14.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .after(1)
                                      .with_status(14, "down")));
  auto answers = query(*plugin_,
                       {{"A", R"({"metric":"test.requests"})"}, {"B", R"({"metric":"test.requests"})"}},
                       kBase, kBase + 120'000);
  // The comparison is exact, so it also shows that the store's own text, "no", stays out of the
  // answer.
  EXPECT_EQ(answers["A"].error,
            "Zemtra native metric query failed: RPC FailedPrecondition, Zemtra error 5001");
  EXPECT_EQ(answers["A"].status, 502);
  // This fault carries no Zemtra code, and the summary then ends after the RPC status.
  EXPECT_EQ(answers["B"].error, "Zemtra native metric query failed: RPC Unavailable");
}

TEST_F(MetricsThroughPlugin, SlowStoreGivesTheDeadline) {
  // A plugin of its own whose index-query deadline is shortened for the test.
  tools::StartOptions options;
  // The three times must keep their order: the 300 ms deadline, the 4 s bound checked below and
  // the 5 s store delay. An answer within the bound then cannot have waited for the store.
  options.env.push_back("LUMO_TEST_INDEX_DEADLINE_MS=300");
  auto p = start_plugin(options);
  ASSERT_TRUE(p);
  ASSERT_TRUE(control_->add_fault(
      fault(FaultKind::delay).for_method(emulator::kMethodQueryIndex).with_delay(5000)));
  const auto began = std::chrono::steady_clock::now();
  auto answers = query(*p, {{"A", R"({"metric":"test.requests"})"}}, kBase, kBase + 120'000);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  EXPECT_EQ(answers["A"].error,
            "Zemtra native metric query failed: connection or query processing failed");
  EXPECT_EQ(answers["A"].status, 502);
  // The suite's teardown knows only the shared plugin, so this one is stopped here; it must still
  // exit with 0 after a query that timed out.
  EXPECT_EQ(p->stop(), 0);
}

TEST_F(MetricsThroughPlugin, HealthCheck) {
  const std::string healthy =
      "Zemtra metric index is accessible with the configured read-only identity";
  const std::string unhealthy =
      "Cannot read the Zemtra metric index. Check endpoint, tenant, bucket and Grafana "
      "read-only credentials.";
  auto ok = health(kSecret, "health-ok");
  EXPECT_EQ(ok.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(ok.message(), healthy);
  EXPECT_EQ(ok.jsondetails(), "");

  // The wrong secret comes with its own uid, apart from the data source that has just passed.
  auto wrong = health("not-the-secret", "health-wrong-secret");
  EXPECT_EQ(wrong.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(wrong.message(), unhealthy);
  EXPECT_EQ(wrong.jsondetails(), "");

  // The connection is fine but the store refuses the probe.
  ASSERT_TRUE(control_->add_fault(
      fault(FaultKind::fail).for_method(emulator::kMethodQueryIndex).with_status(7).with_zemtra(2010)));
  // The same data source passed a moment ago, so this shows that a check probes the store again
  // and does not repeat its earlier result.
  auto refused = health(kSecret, "health-ok");
  EXPECT_EQ(refused.status(), pluginv2::CheckHealthResponse::ERROR);
  EXPECT_EQ(refused.message(), unhealthy);
}

TEST_F(MetricsThroughPlugin, EditorRoutes) {
  // Missing parameters, unknown labels, oversized lists and store failures all share this text, so
  // the editor learns nothing about which one it was.
  const std::string discovery_failed =
      "Discovery failed or exceeded its bounded range; verify datasource access";
  const std::map<std::string, std::vector<std::string>> json_headers = {
      {"cache-control", {"no-store"}}, {"content-type", {"application/json"}}};
  // The parameter cases cover order, repetition and percent-encoding (%2E is a dot). A metric
  // without data is an empty list with 200, whereas a missing or empty parameter is a 502. Paths
  // must match exactly, so "metrics/" with its slash is not found.
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int code;
    std::string body;
  } cases[] = {
      // Most frequent first, as the store returns them.
      {"GET", "metrics", "", 200, R"(["test.requests","test.latency"])"},
      {"GET", "metrics", "ignored=1", 200, R"(["test.requests","test.latency"])"},
      {"GET", "labels", "metric=test.requests&label=host.name", 200, R"(["h1","h2"])"},
      {"GET", "labels", "label=resource.service.name&metric=test.requests", 200, R"(["s1","s2"])"},
      {"GET", "labels", "metric=test.latency&label=lumo.metric.unit", 200, R"(["ms"])"},
      {"GET", "labels", "metric=test.latency&metric=test.requests&label=host.name", 200,
       R"(["h1","h2"])"},  // the last of a repeated parameter wins
      {"GET", "labels", "metric=test%2Erequests&label=host%2Ename", 200, R"(["h1","h2"])"},
      {"GET", "labels", "metric=test.nothing&label=host.name", 200, "[]"},
      {"GET", "labels", "metric=test.requests", 502, discovery_failed},
      {"GET", "labels", "metric=&label=host.name", 502, discovery_failed},
      {"GET", "labels", "metric=test.requests&label=", 502, discovery_failed},
      {"GET", "labels", "metric=test.requests&label=host_name", 502, discovery_failed},
      {"POST", "metrics", "", 405, "Only GET is supported"},
      {"GET", "metrics/", "", 404, "Resource not found"},
      {"GET", "label", "", 404, "Resource not found"},
  };
  for (const auto& c : cases) {
    auto r = resource(c.method, c.path, c.query);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.path << "?" << c.query;
    EXPECT_EQ(r.body, c.body) << c.path << "?" << c.query;
    if (c.code == 200) {
      // The whole map is compared, so an additional header would fail the test too.
      EXPECT_EQ(r.headers, json_headers);
    } else {
      EXPECT_TRUE(r.headers.empty());
    }
  }

  // More names than a list may hold: refused, not cut.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::extra_facet_buckets)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .with_size(998)));
  // The data set has two metric names, and 998 more make 1000, one above what is served.
  auto over = resource("GET", "metrics");
  EXPECT_EQ(over.code, 502);
  EXPECT_EQ(over.body, discovery_failed);
  // 999 names in all are still served.
  ASSERT_TRUE(control_->clear_faults());
  // Two real names and 997 added ones make 999. The earlier fault had to be cleared first, or its
  // 998 could still apply.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::extra_facet_buckets)
                                      .for_method(emulator::kMethodQueryIndex)
                                      .with_size(997)));
  auto full = resource("GET", "metrics");
  EXPECT_EQ(full.code, 200);
  // A JSON list of 999 names has 998 commas, provided that no name contains one.
  EXPECT_EQ(std::count(full.body.begin(), full.body.end(), ','), 998);

  // A store failure is the same fixed answer.
  ASSERT_TRUE(control_->clear_faults());
  ASSERT_TRUE(control_->add_fault(
      fault(FaultKind::fail).for_method(emulator::kMethodQueryIndex).with_status(14)));
  // The same request succeeds in the table above, so the store's failure alone causes the 502.
  auto failed = resource("GET", "labels", "metric=test.requests&label=host.name");
  EXPECT_EQ(failed.code, 502);
  EXPECT_EQ(failed.body, discovery_failed);
}

}  // namespace
}  // namespace lumo::testing
