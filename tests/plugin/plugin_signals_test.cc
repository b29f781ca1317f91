// Logs, traces and log volume end to end: the real plugin executable, started as Grafana
// starts it, reading the emulator's seed data; frames read back from their Arrow bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "json/value.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tests/support/signal_records.h"
#include "grafana/arrow/reader.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;
using emulator::fault;
using emulator::FaultKind;
using emulator::kMethodBatchGet;
using emulator::kMethodQueryIndex;

// Milliseconds since the Unix epoch. The store is started with this value as its seed end and
// query() uses it as the default end of range, so results do not depend on the clock. The value
// falls 20 seconds past a whole minute, which matters for the bucket count in LogVolume.
constexpr std::int64_t kSeedEnd = 1'700'000'000'000;
constexpr std::int64_t kHourStart = kSeedEnd - 3'600'000;
// Every failure of a log listing is expected as this one text, whether the target was refused or
// the store failed. Log counts are different and report the specific cause.
constexpr const char* kLogFailed =
    "Zemtra log query failed; check indexed filters, range and permissions";
// Expected when a trace is looked up by its ID. A trace search without an ID reports its own, more
// specific texts.
constexpr const char* kTraceFailed =
    "Zemtra trace query failed: check filters; a trace ID requires no span filters and a "
    "sufficient limit (up to 1000)";

// The parts of the response for target "A" that the tests look at. When the call fails or has no
// such response, the defaults stay: no error text, status 0 and no frames. An empty error
// therefore does not prove success by itself, so tests check the frames as well.
struct Answer {
  std::string error;
  int status = 0;
  std::vector<grafana::ReadFrame> frames;
};

// One store and one plugin process serve the whole suite. Faults and statistics are reset before
// each test, but what the plugin process holds in memory, such as cached tokens, carries over from
// one test to the next.
class PluginSignals : public ::testing::Test {
 protected:
  // The raw pointers take over ownership from the smart pointers through release(), and
  // TearDownTestSuite deletes them. If either start fails, its pointer stays null and SetUp then
  // fails each test before its body runs.
  static void SetUpTestSuite() {
    store_ = Store::start({"--seed-end-ms", std::to_string(kSeedEnd)}).release();
    ASSERT_TRUE(store_);
    plugin_ = start_plugin().release();
    ASSERT_TRUE(plugin_);
  }
  static void TearDownTestSuite() {
    // The pointer is null when the plugin never started or a restart failed, so only stop() needs
    // the guard; deleting a null pointer does nothing.
    if (plugin_) {
      EXPECT_EQ(plugin_->stop(), 0);
    }
    delete plugin_;
    delete store_;
  }
  void SetUp() override {
    ASSERT_TRUE(store_ && plugin_);
    ASSERT_TRUE(store_->control->clear_faults());
    // The statistics must start from zero here, because a test that checks the number of batches
    // counts all its own queries and nothing earlier.
    ASSERT_TRUE(store_->control->reset_stats());
  }

  // Sends one target, with the refId "A", through the plugin's gRPC channel and decodes each
  // returned frame from its Arrow bytes. The defaults cover the seeded hour with 100 points. It
  // uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  Answer query(const std::string& json, std::int64_t from = kHourStart,
               std::int64_t to = kSeedEnd, std::int64_t max_points = 100,
               const std::string& uid = "signals") {
    const pluginv2::QueryDataRequest req =
        tools::query_request(store_->datasource(uid), {{"A", json, from, to, max_points, 1}});
    pluginv2::Data::Stub stub(plugin_->channel());
    grpc::ClientContext call;
    // A plugin that hangs ends the call with a failed status after a minute instead of blocking
    // the whole run.
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    pluginv2::QueryDataResponse resp;
    auto status = stub.QueryData(&call, req, &resp);
    Answer out;
    EXPECT_TRUE(status.ok()) << status.error_message();
    if (!status.ok() || !resp.responses().contains("A")) return out;
    const auto& r = resp.responses().at("A");
    out.error = r.error();
    out.status = r.status();
    for (const auto& bytes : r.frames()) {
      auto frame = grafana::read_arrow_file(bytes);
      EXPECT_TRUE(frame) << frame.error();
      // A frame that cannot be decoded is reported and left out, so the frame count can be lower
      // than what the plugin sent.
      if (frame) out.frames.push_back(std::move(*frame));
    }
    return out;
  }
  // A failed ASSERT here returns from this helper only. The test is marked as failed but its body
  // carries on.
  void add(const emulator::Fault& f) {
    auto r = store_->control->add_fault(f);
    ASSERT_TRUE(r) << r.error();
  }

  // Static because they outlive the fixture object, which GoogleTest creates anew for each test. A
  // test may replace plugin_, as long as it leaves a running process behind for the next one.
  static Store* store_;
  static tools::PluginProcess* plugin_;
};

Store* PluginSignals::store_ = nullptr;
tools::PluginProcess* PluginSignals::plugin_ = nullptr;

// The reference points into the frame, so the frame must outlive it. For an unknown name the
// failure is recorded and a static empty field is returned, which keeps the reference valid after
// the call.
const grafana::ReadField& field(const grafana::ReadFrame& f, const std::string& name) {
  for (const auto& x : f.fields) {
    if (x.name == name) return x;
  }
  ADD_FAILURE() << "no field " << name;
  static grafana::ReadField none;
  return none;
}

// Returns a copy, since the parsed document is local and a pointer into it would dangle. A missing
// "custom" member gives a default value.
json::Value custom_of(const grafana::ReadFrame& f) {
  auto meta = json::parse_document(f.metadata.at("meta"));
  EXPECT_TRUE(meta);
  const json::Value* custom = meta ? meta->find("custom") : nullptr;
  return custom ? *custom : json::Value();
}

// Runs three listings in a row, and the batch count at the end covers all of them. Adding a query
// to this test changes that expected number.
TEST_F(PluginSignals, LogPagesFollowTheNextPageToken) {
  auto first = query(R"({"signal":"logs","limit":40})");
  ASSERT_EQ(first.error, "");
  ASSERT_EQ(first.frames.size(), 1u);
  const grafana::ReadFrame& f = first.frames[0];
  EXPECT_EQ(f.metadata.at("name"), "Logs");
  EXPECT_EQ(f.rows, 40u);
  std::vector<std::string> names, types;
  for (const auto& x : f.fields) {
    names.push_back(x.name);
    types.push_back(x.type);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels",
                                             "traceID", "spanID"}));
  EXPECT_EQ(types, (std::vector<std::string>{"timestamp[ns]", "utf8", "utf8", "utf8", "utf8",
                                             "utf8", "utf8"}));
  EXPECT_TRUE(field(f, "timestamp").nullable);
  EXPECT_FALSE(field(f, "body").nullable);
  // Newest first, the labels are JSON text of strings.
  const auto& ts = field(f, "timestamp").values();
  // Neighbours may share a timestamp, hence the comparison with >=. The values are compared as
  // text, which follows time order because the timestamps have a fixed width.
  for (std::size_t i = 1; i < ts.size(); ++i) EXPECT_GE(ts[i - 1], ts[i]);
  auto labels = json::parse_document(field(f, "labels").value(0));
  ASSERT_TRUE(labels);
  ASSERT_TRUE(labels->find("lumo.collector.id"));
  EXPECT_TRUE(labels->find("resource.service.name")->is_string());
  EXPECT_TRUE(labels->find("attributes.lumo.request.id")->is_string());  // above 2^53: digits

  const json::Value custom = custom_of(f);
  EXPECT_EQ(custom.find("lumoSignal")->as_string(), "logs");
  EXPECT_TRUE(custom.find("hasMore")->as_bool());
  EXPECT_FALSE(custom.find("completeTrace")->as_bool());
  // Kept as JSON text so that it can be spliced into the next target exactly as it came.
  const std::string token = json::to_json(*custom.find("nextPageToken"));
  EXPECT_GT(custom.find("nextPageToken")->as_array().size(), 0u);
  auto meta = json::parse_document(f.metadata.at("meta"));
  EXPECT_EQ(json::to_json(*meta->find("notices")),
            R"([{"severity":"warning","text":"More results are available. Use nextPageToken )"
            R"(with the same query to request the next page."}])");
  EXPECT_EQ(meta->find("preferredVisualisationType")->as_string(), "logs");

  // The token goes back as the target's pageToken, unchanged.
  auto second = query(R"({"signal":"logs","limit":40,"pageToken":)" + token + "}");
  ASSERT_EQ(second.error, "");
  ASSERT_EQ(second.frames.size(), 1u);
  const auto& ids1 = field(f, "id").values();
  const auto& ids2 = field(second.frames[0], "id").values();
  ASSERT_EQ(ids2.size(), 40u);
  std::set<std::string> seen(ids1.begin(), ids1.end());
  for (const auto& id : ids2) EXPECT_FALSE(seen.contains(id)) << id;
  // The second page starts no later than the first one ended. Equal times are allowed, as records
  // with the same timestamp can fall on both sides of the cut; the ID check above rules out
  // repeats.
  EXPECT_LE(field(second.frames[0], "timestamp").values().front(), ts.back());

  // The whole hour in one page: no token, no notice.
  auto all = query(R"({"signal":"logs","limit":1000})");
  ASSERT_EQ(all.error, "");
  EXPECT_EQ(all.frames[0].rows, 720u);
  EXPECT_FALSE(custom_of(all.frames[0]).find("hasMore")->as_bool());
  EXPECT_EQ(json::parse_document(all.frames[0].metadata.at("meta"))->find("notices"), nullptr);
  auto s = store_->control->stats();
  ASSERT_TRUE(s);
  // 720 records make seven batches of 100 and one of 20, so eight; with one batch for each
  // 40-record page the total is 10.
  EXPECT_EQ(s->batch_sizes.size(), 1u + 1u + 8u);  // 40, 40, then 720 in batches of 100
}

TEST_F(PluginSignals, LogFiltersReachTheStore) {
  auto errors = query(
      R"({"signal":"logs","limit":1000,"severity":17,"labels":{"resource.service.name":"payments"}})");
  ASSERT_EQ(errors.error, "");
  const auto& f = errors.frames[0];
  // Without any rows the loops below would pass without checking anything.
  ASSERT_GT(f.rows, 0u);
  for (const auto& level : field(f, "severity").values()) {
    EXPECT_TRUE(level == "error" || level == "critical" || level == "unknown") << level;
  }
  for (const auto& text : field(f, "labels").values()) {
    // A plain text search, so it relies on the labels being written with no space after the colon.
    EXPECT_NE(text.find(R"("resource.service.name":"payments")"), std::string::npos);
  }
}

TEST_F(PluginSignals, EveryFailedLogListingShowsTheFixedText) {
  // Faults are cleared at the start of each round so that only the current case is active. The
  // limit of 250 is above the batch size of 100, so a full listing would need more than one batch.
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->control->clear_faults());
    add(c.fault);
    auto a = query(R"({"signal":"logs","limit":250})");
    EXPECT_EQ(a.error, kLogFailed);
    EXPECT_EQ(a.status, 502);
    EXPECT_TRUE(a.frames.empty());
  }
  ASSERT_TRUE(store_->control->clear_faults());
  // The decoder itself accepts a limit of 0, so that target is refused at a later step, yet the
  // user sees the same text. A count, in contrast, accepts a limit of 0.
  for (const char* target :
       {R"({"signal":"logs","limit":0})", R"({"signal":"logs","limit":1001})",
        R"({"signal":"logs","severity":25})", R"({"signal":"logs","labels":{"host.Name":"a"}})",
        R"({"signal":"logs","pageToken":[1,2,3]})"}) {
    auto a = query(target);
    EXPECT_EQ(a.error, kLogFailed) << target;
  }
  // With every token the store issued expired, the call has to exchange credentials again.
  ASSERT_TRUE(store_->control->expire_tokens());
  // Status 16 is UNAUTHENTICATED in gRPC. It is set on the exchange call, so the listing fails
  // before it has a usable token.
  add(fault(FaultKind::fail).for_method(emulator::kMethodExchange).with_status(16).with_zemtra(2001));
  EXPECT_EQ(query(R"({"signal":"logs"})", kHourStart, kSeedEnd, 100, "no-token").error, kLogFailed);
  // A token the store no longer accepts stays cached for its own lifetime, so the tests
  // after this one in the same process get a plugin that holds none.
  EXPECT_EQ(plugin_->stop(), 0);
  delete plugin_;
  // The new process must go into plugin_, because later tests and TearDownTestSuite use that
  // pointer. If the start fails it becomes null, and both of them check for that.
  plugin_ = start_plugin().release();
  ASSERT_TRUE(plugin_);
}

// A trace the seed holds, taken from a log that points at it.
std::string seeded_trace_id(const grafana::ReadFrame& logs) {
  // Not each log belongs to a trace, so empty IDs are skipped. With no match the result is empty,
  // which the caller catches by checking for 32 characters.
  for (const auto& id : field(logs, "traceID").values()) {
    if (!id.empty()) return id;
  }
  return {};
}

TEST_F(PluginSignals, TraceLookupAndSearch) {
  auto logs = query(R"({"signal":"logs","limit":30})");
  ASSERT_EQ(logs.error, "");
  const std::string trace_id = seeded_trace_id(logs.frames[0]);
  ASSERT_EQ(trace_id.size(), 32u);

  // The range of 0 to 1 ms lies far before the seeded hour, yet the trace is found: a lookup by ID
  // does not depend on the time range.
  auto trace = query(R"({"signal":"traces","traceId":")" + trace_id + R"("})", 0, 1);
  ASSERT_EQ(trace.error, "");
  ASSERT_EQ(trace.frames.size(), 1u);
  const grafana::ReadFrame& t = trace.frames[0];
  EXPECT_EQ(t.metadata.at("name"), "Trace");
  // Three spans or more also make sure that the limit of 1 tried below is too small for this
  // trace.
  ASSERT_GE(t.rows, 3u);
  EXPECT_EQ(t.fields.size(), 18u);
  EXPECT_EQ(field(t, "startTime").type, "float64");
  EXPECT_EQ(field(t, "statusCode").type, "int32");
  for (const auto& id : field(t, "traceID").values()) EXPECT_EQ(id, trace_id);
  const auto& starts = field(t, "startTime").values();
  // The reader hands out values as text, so they are converted first; compared as text, "10" would
  // sort before "9".
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_LE(std::stod(starts[i - 1]), std::stod(starts[i]));
  EXPECT_FALSE(field(t, "serviceName").value(0).empty());
  EXPECT_TRUE(json::parse_document(field(t, "tags").value(0)));
  EXPECT_TRUE(json::parse_document(field(t, "logs").value(0)));
  const json::Value custom = custom_of(t);
  EXPECT_TRUE(custom.find("completeTrace")->as_bool());
  EXPECT_EQ(custom.find("lumoSignal")->as_string(), "traces");

  // Too small a limit, filters with an id, a malformed id: the fixed trace text.
  for (const std::string& target :
       {R"({"signal":"traces","limit":1,"traceId":")" + trace_id + R"("})",
        R"({"signal":"traces","search":"GET","traceId":")" + trace_id + R"("})",
        R"({"signal":"traces","labels":{"service.name":"api"},"traceId":")" + trace_id + R"("})",
        std::string(R"({"signal":"traces","traceId":"   "})")}) {
    auto a = query(target);
    EXPECT_EQ(a.error, kTraceFailed) << target;
    EXPECT_EQ(a.status, 502);
  }
  add(fault(FaultKind::read_failure).for_method(kMethodBatchGet));
  EXPECT_EQ(query(R"({"signal":"traces","traceId":")" + trace_id + R"("})").error, kTraceFailed);
  // Cleared so that the read failure cannot reach the searches that follow.
  ASSERT_TRUE(store_->control->clear_faults());

  // The search: one row per trace in ten minutes of the hour.
  auto search = query(R"({"signal":"traces","limit":1000})", kHourStart, kHourStart + 600'000);
  ASSERT_EQ(search.error, "");
  const grafana::ReadFrame& s = search.frames[0];
  EXPECT_EQ(s.metadata.at("name"), "Traces");
  std::vector<std::string> names;
  for (const auto& x : s.fields) names.push_back(x.name + ":" + x.type);
  EXPECT_EQ(names, (std::vector<std::string>{"TraceID:utf8", "FirstSpan:timestamp[ns]",
                                             "LastSpan:timestamp[ns]", "SpanCount:uint64",
                                             "Services:utf8", "Operations:utf8"}));
  // More than ten traces in this window also guarantee that the limit of 2 used below on the same
  // window is too low.
  ASSERT_GT(s.rows, 10u);
  for (std::size_t i = 0; i < s.rows; ++i) {
    EXPECT_EQ(field(s, "TraceID").value(i).size(), 32u);
    EXPECT_GE(std::stoull(field(s, "SpanCount").value(i)), 3u);
    EXPECT_FALSE(field(s, "Services").value(i).empty());
    // Timestamps in fixed-width text can be compared directly, unlike the float values of the
    // trace frame.
    EXPECT_LE(field(s, "FirstSpan").value(i), field(s, "LastSpan").value(i));
  }
  // A limit below the number of traces is refused rather than cut.
  auto small = query(R"({"signal":"traces","limit":2})", kHourStart, kHourStart + 600'000);
  EXPECT_EQ(small.error,
            "trace search exceeds requested limit; narrow the search or increase the limit up "
            "to 1000");
  // Only traces with an error log.
  auto with_errors = query(R"({"signal":"traces","limit":1000,"severity":21})", kHourStart,
                           kHourStart + 600'000);
  ASSERT_EQ(with_errors.error, "");
  // Valid only while both searches use the same ten minutes. Strictly fewer rows show that the
  // severity filter took effect.
  EXPECT_LT(with_errors.frames[0].rows, s.rows);
  auto refused = query(R"({"signal":"traces","pageToken":[1]})");
  EXPECT_EQ(refused.error, "trace summary pagination is not available; narrow the search");
  add(fault(FaultKind::fail).for_method(kMethodQueryIndex).with_status(14));
  // gRPC status 14 is UNAVAILABLE. The fault carries no Zemtra number, so the text ends after the
  // status name.
  EXPECT_EQ(query(R"({"signal":"traces"})", kHourStart, kHourStart + 60'000).error,
            "RPC Unavailable");
}

TEST_F(PluginSignals, LogVolume) {
  // 60 points over the hour: one-minute buckets.
  auto volume = query(R"({"signal":"logs","operation":"count","limit":0})", kHourStart, kSeedEnd, 60);
  ASSERT_EQ(volume.error, "");
  ASSERT_EQ(volume.frames.size(), 1u);
  const grafana::ReadFrame& f = volume.frames[0];
  EXPECT_EQ(f.metadata.at("name"), "Log volume");
  ASSERT_EQ(f.fields.size(), 2u);
  EXPECT_EQ(f.fields[0].name, "Time");
  EXPECT_EQ(f.fields[0].type, "timestamp[ns]");
  EXPECT_EQ(f.fields[1].name, "Log count");
  EXPECT_EQ(f.fields[1].type, "uint64");
  std::uint64_t total = 0;
  for (const auto& c : f.fields[1].values()) total += std::stoull(c);
  // The same number of records that the one-page listing of this hour returns, so the buckets
  // neither lose nor repeat a record.
  EXPECT_EQ(total, 720u);
  // Buckets start on whole minutes but the hour starts 20 seconds past one, so it touches 61
  // minutes: a partial one at each end and 59 full ones between.
  EXPECT_LE(f.rows, 61u);
  for (const auto& t : f.fields[0].values()) EXPECT_TRUE(t.ends_with(":00.000000000Z")) << t;

  auto errors = query(R"({"signal":"logs","operation":"count","severity":21})", kHourStart, kSeedEnd, 60);
  ASSERT_EQ(errors.error, "");
  std::uint64_t critical = 0;
  for (const auto& c : errors.frames[0].fields[1].values()) critical += std::stoull(c);
  EXPECT_GT(critical, 0u);
  // Above zero and below the total, so the filter both matched some records and dropped others.
  EXPECT_LT(critical, total);

  EXPECT_EQ(query(R"({"signal":"logs","operation":"count","severity":99})").error, "invalid severity");
  add(fault(FaultKind::fail).for_method(kMethodQueryIndex).with_status(9).with_zemtra(5001));
  EXPECT_EQ(query(R"({"signal":"logs","operation":"count"})").error,
            "RPC FailedPrecondition, Zemtra error 5001");
  // Both faults target the index query, so the first is removed before the second is added;
  // otherwise it could hide the second.
  ASSERT_TRUE(store_->control->clear_faults());
  // A page token in a bucket reply means that there is more to read. The count is refused rather
  // than shown too low.
  add(fault(FaultKind::bucket_page_token).for_method(kMethodQueryIndex));
  EXPECT_EQ(query(R"({"signal":"logs","operation":"count"})").error,
            "log count results are incomplete");
}

}  // namespace
}  // namespace lumo::testing
