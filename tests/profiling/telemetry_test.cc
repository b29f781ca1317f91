// Telemetry set-up as the plugin process sees it: each case starts the probe program with its
// own environment (the profiling switch is read once per process) and checks its standard
// error, its standard output and what a local OTLP collector received.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/profiling/otlp_receiver.h"
#include "tools/plugin_process.h"

namespace {

using lumo::otlp::testing::OtlpReceiver;
using lumo::otlp::testing::ReceivedPoint;
using lumo::otlp::testing::ReceivedSpan;
using ::testing::HasSubstr;
using ::testing::Not;

// Result of one finished probe run. run_probe fills it by position, and three of the four fields
// are strings, so reordering them would swap contents without a compile error. The report stays
// empty when the probe wrote none.
struct Child {
  int status = -1;
  std::string out;
  std::string err;
  std::string report;
};

// getline drops the newline and yields no extra entry for a final one, so "a\nb\n" gives two
// lines. Blank lines in between are kept and counted, which matters to the exact line count
// checked below.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Runs the probe with exactly `env` (nothing inherited), collecting both output streams.
Child run_probe(const std::vector<std::string>& env) {
  // The process id keeps test processes that run side by side out of each other's report. Within
  // one process the path is reused, which works because each run is waited for before the next
  // starts.
  const std::string report = ::testing::TempDir() + "probe_report_" + std::to_string(::getpid()) + ".txt";
  // Without this, a probe that died before writing could be credited with a report left by an
  // earlier run.
  std::remove(report.c_str());
  lumo::tools::StartOptions options;
  options.env = env;
  options.grafana_environment = false;
  // The probe writes its counters only when it gets a path as its first argument.
  options.args = {report};
  // A hung probe is a failure, never a hung test.
  auto ran = lumo::tools::PluginProcess::run_to_exit(LUMO_PROFILING_PROBE, options,
                                                     std::chrono::seconds(30));
  // The report is read after the probe has exited. If the file is missing, getline leaves the
  // string empty and the comparison in the test fails.
  Child child{ran.status, std::move(ran.out), std::move(ran.err), {}};
  std::ifstream in(report);
  std::getline(in, child.report);
  std::remove(report.c_str());
  return child;
}

// Nothing is inherited, so profiling or exporter variables set in the developer's shell cannot
// change a result.
const std::vector<std::string> kBaseEnv = {"PATH=/usr/bin:/bin"};

// Works on a copy, so the base list stays the same for later cases. Entries are appended as given,
// without removing duplicates.
std::vector<std::string> with(std::vector<std::string> extra) {
  std::vector<std::string> env = kBaseEnv;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Returns the first match as text. The marker for a missing key differs from the ids, phases and
// outcomes compared below, so an absent attribute shows up as a readable mismatch.
std::string attr(const lumo::otlp::v1::Span& span, const std::string& key) {
  for (const auto& kv : span.attributes()) {
    if (kv.key() == key) return lumo::otlp::testing::any_value_text(kv.value());
  }
  return "<absent>";
}

// ---- the switch -----------------------------------------------------------------------------

TEST(TelemetrySetUp, AnythingButExactlyOneLeavesEverythingOff) {
  OtlpReceiver receiver;
  const std::vector<std::string> switches = {"", "LUMO_PROFILE=", "LUMO_PROFILE=true", "LUMO_PROFILE=01",
                                             "LUMO_PROFILE=1 ", "LUMO_PROFILE= 1", "LUMO_PROFILE=yes"};
  for (const auto& s : switches) {
    // The quotes make leading and trailing spaces visible in a failure message.
    SCOPED_TRACE("switch '" + s + "'");
    // A working endpoint is offered every time, so silence at the collector can only come from the
    // switch.
    std::vector<std::string> extra = {"OTEL_EXPORTER_OTLP_ENDPOINT=" + receiver.base_url()};
    // An empty entry is not added, so that run has no switch variable at all, which differs from
    // setting it to an empty value.
    if (!s.empty()) extra.push_back(s);
    const Child child = run_probe(with(extra));
    EXPECT_EQ(child.status, 0);
    // The probe also emits an error-level event from another library, and that too must leave no
    // output here.
    EXPECT_EQ(child.err, "");
    EXPECT_EQ(child.out, "");
    // No subscriber, no ids: the phases cost a clock reading and nothing else.
    EXPECT_EQ(child.report, "telemetry=0 next_request_id=0 next_phase_id=0");
  }
  // One receiver serves all the runs, and each probe has exited by now, so a single check at the
  // end covers them all.
  EXPECT_TRUE(receiver.requests().empty());
}

// ---- standard error -------------------------------------------------------------------------

TEST(TelemetrySetUp, ProfilingOnWithoutEndpointWritesOneLinePerEventToStandardError) {
  const Child child = run_probe(with({"LUMO_PROFILE=1", "NO_COLOR=1"}));
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "") << "standard output belongs to the Grafana handshake";
  // The connect phase runs outside a query and reports request 0; the two query scopes take 1 and
  // 2, so the next is 3. Phases number one connect plus two for each target, ids 0 to 4, so the
  // next is 5.
  EXPECT_EQ(child.report, "telemetry=1 next_request_id=3 next_phase_id=5");
  EXPECT_THAT(child.err, Not(HasSubstr("\x1b[")));
  // The noise is sent at error level, so this holds only if output is filtered by target and not
  // just by severity.
  EXPECT_THAT(child.err, Not(HasSubstr("other_lib")));
  EXPECT_THAT(child.err, Not(HasSubstr("noise-not-for-output")));

  const auto lines = split_lines(child.err);
  // start-up line, then per phase a start line, an end line and a metrics line
  ASSERT_EQ(lines.size(), 1u + 5 * 3) << child.err;
  EXPECT_THAT(lines[0], HasSubstr("INFO lumo_profile: Lumo profiling enabled trace_export=false metric_export=false"));
  EXPECT_THAT(lines[1], HasSubstr("lumo_profile: Lumo query phase request_id=0 phase_id=0 phase=\"datasource_connect\" "
                                  "event=\"start\" outcome=\"pending\" elapsed_us="));
  // The elapsed time varies from run to run, so the match stops before its value and resumes with
  // the fields after it.
  EXPECT_THAT(lines[1], HasSubstr(" items=0 bytes=0 decode_us=0"));
  EXPECT_THAT(lines[2], HasSubstr("Lumo query phase request_id=0 phase_id=0 phase=\"datasource_connect\" "
                                  "event=\"end\" outcome=\"ok\""));
  EXPECT_THAT(lines[3], HasSubstr("lumo_profile: phase=\"datasource_connect\" outcome=\"ok\" "
                                  "histogram.lumo.phase.duration_ms="));
  EXPECT_THAT(lines[3], HasSubstr(" histogram.lumo.phase.decode_ms=0 monotonic_counter.lumo.phase.operations=1 "
                                  "monotonic_counter.lumo.phase.items=0 monotonic_counter.lumo.phase.bytes=0"));
  // second target: native_query error, grafana_target interrupted, both under request 2
  EXPECT_THAT(lines[12], HasSubstr("request_id=2 phase_id=4 phase=\"native_query\" event=\"end\" outcome=\"error\""));
  // The probe records no end for this phase: it returns early and drops it. The end line must
  // therefore come from the drop itself, after the inner phase has finished.
  EXPECT_THAT(lines[14], HasSubstr("request_id=2 phase_id=3 phase=\"grafana_target\" event=\"end\" "
                                   "outcome=\"interrupted\""));
}

TEST(TelemetrySetUp, LinesAreColouredUnlessNoColorIsSet) {
  // The test collects this output itself and still expects escape codes, so colour depends on the
  // variable and not on who reads the stream.
  const Child coloured = run_probe(with({"LUMO_PROFILE=1"}));
  EXPECT_THAT(coloured.err, HasSubstr("\x1b["));
  EXPECT_THAT(coloured.err, HasSubstr("Lumo profiling enabled"));
  // Another value than the "1" used elsewhere: unlike the profiling switch, this one is not tied
  // to a single spelling.
  const Child plain = run_probe(with({"LUMO_PROFILE=1", "NO_COLOR=yes"}));
  EXPECT_THAT(plain.err, Not(HasSubstr("\x1b[")));
}

// ---- OTLP export ----------------------------------------------------------------------------

TEST(TelemetryExport, SpansAndMetricsReachTheCollector) {
  OtlpReceiver receiver;
  // Two attempts to rename the service must both lose, while the other resource attribute must get
  // through. The header list checks splitting at the comma and decoding of %20. The probe shuts
  // telemetry down before it exits, so no polling is needed afterwards.
  const Child child = run_probe(with({
      "LUMO_PROFILE=1",
      "NO_COLOR=1",
      "OTEL_EXPORTER_OTLP_ENDPOINT=" + receiver.base_url(),
      "OTEL_EXPORTER_OTLP_HEADERS=authorization=Bearer%20sekrit-token-42,x-tenant=ops",
      "OTEL_SERVICE_NAME=not-this-name",
      "OTEL_RESOURCE_ATTRIBUTES=deployment.environment=test,service.name=nor-this",
      "OTEL_BSP_SCHEDULE_DELAY=50",
  }));
  ASSERT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "");
  EXPECT_THAT(child.err, HasSubstr("Lumo profiling enabled trace_export=true metric_export=true"));
  // The fragment has no encoded characters, so it catches the raw and the decoded form alike.
  EXPECT_THAT(child.err, Not(HasSubstr("sekrit"))) << "header values are secrets";

  // Requests: protobuf bodies on the standard paths, with the configured headers.
  std::set<std::string> paths;
  // Paths go into a set because the number of batches depends on timing.
  for (const auto& req : receiver.requests()) {
    paths.insert(req.path);
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.headers.at("content-type"), "application/x-protobuf");
    EXPECT_EQ(req.headers.at("authorization"), "Bearer sekrit-token-42");
    EXPECT_EQ(req.headers.at("x-tenant"), "ops");
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/v1/traces", "/v1/metrics"}));

  // Spans: two lumo_query roots, five lumo_phase spans; target phases are children of their
  // own query span, in its trace; the connect phase is a root of its own.
  const auto spans = receiver.spans();
  ASSERT_EQ(spans.size(), 7u);
  // These pointers refer to elements of the local spans vector, which must stay alive and
  // unchanged while they are used.
  std::map<std::string, const ReceivedSpan*> queries;  // request_id -> span
  std::vector<const ReceivedSpan*> phases;
  for (const auto& s : spans) {
    EXPECT_EQ(s.resource.at("service.name"), "lumo-grafana");
    EXPECT_EQ(s.resource.at("deployment.environment"), "test");
    EXPECT_EQ(s.scope, "lumo-grafana");
    EXPECT_EQ(s.span.trace_id().size(), 16u);
    EXPECT_EQ(s.span.span_id().size(), 8u);
    EXPECT_GE(s.span.end_time_unix_nano(), s.span.start_time_unix_nano());
    if (s.span.name() == "lumo_query") {
      EXPECT_TRUE(s.span.parent_span_id().empty());
      queries[attr(s.span, "request_id")] = &s;
    } else {
      EXPECT_EQ(s.span.name(), "lumo_phase");
      phases.push_back(&s);
    }
  }
  ASSERT_EQ(queries.size(), 2u);
  ASSERT_TRUE(queries.count("1") && queries.count("2"));

  std::map<std::string, std::string> outcome_by_phase_and_request;
  for (const ReceivedSpan* p : phases) {
    const std::string phase = attr(p->span, "phase");
    // Kept when the parent matches neither query span.
    std::string request = "none";
    for (const auto& [rid, q] : queries) {
      if (p->span.parent_span_id() == q->span.span_id()) {
        request = rid;
        EXPECT_EQ(p->span.trace_id(), q->span.trace_id());
      }
    }
    // "none" would also cover a parent id that matches no query, so a true root needs its own
    // check.
    if (phase == "datasource_connect") {
      EXPECT_TRUE(p->span.parent_span_id().empty());
    }
    outcome_by_phase_and_request[phase + "@" + request] = attr(p->span, "outcome");

    // The phase events ride along as span events with all their fields.
    ASSERT_EQ(p->span.events_size(), 2);
    EXPECT_EQ(p->span.events(0).name(), "Lumo query phase");
    const auto start = lumo::otlp::testing::attribute_map(p->span.events(0).attributes());
    const auto end = lumo::otlp::testing::attribute_map(p->span.events(1).attributes());
    EXPECT_EQ(start.at("event"), "start");
    EXPECT_EQ(start.at("outcome"), "pending");
    EXPECT_EQ(end.at("event"), "end");
    EXPECT_EQ(end.at("outcome"), attr(p->span, "outcome"));
    EXPECT_EQ(start.at("phase"), phase);
    // A phase outside any query still carries a request id in its events, namely 0.
    EXPECT_EQ(start.at("request_id"), request == "none" ? "0" : request);
    for (const char* key : {"phase_id", "elapsed_us", "items", "bytes", "decode_us"}) EXPECT_TRUE(end.count(key));
  }
  EXPECT_EQ(outcome_by_phase_and_request,
            (std::map<std::string, std::string>{{"datasource_connect@none", "ok"},
                                                {"grafana_target@1", "ok"},
                                                {"native_query@1", "ok"},
                                                {"grafana_target@2", "interrupted"},
                                                {"native_query@2", "error"}}));

  // Metrics: one operation per end, per (phase, outcome), plus the two histograms.
  const auto points = receiver.points();
  std::map<std::string, std::int64_t> operations;
  std::map<std::string, std::uint64_t> durations;
  std::set<std::string> names;
  for (const ReceivedPoint& p : points) {
    names.insert(p.metric);
    EXPECT_EQ(p.resource.at("service.name"), "lumo-grafana");
    // Only phase and outcome may label a point; a request id here would create a new series for
    // each request.
    EXPECT_EQ(p.attributes.size(), 2u);
    const std::string key = p.attributes.at("phase") + "/" + p.attributes.at("outcome");
    if (p.metric == "lumo.phase.operations") {
      EXPECT_EQ(p.kind, ReceivedPoint::Kind::sum_int);
      EXPECT_TRUE(p.monotonic);
      EXPECT_EQ(p.temporality, 2);  // cumulative
      // Assigned, not added: the values are running totals, so a later export replaces an earlier
      // one instead of counting it twice.
      operations[key] = p.int_value;
    } else if (p.metric == "lumo.phase.duration_ms") {
      EXPECT_EQ(p.kind, ReceivedPoint::Kind::histogram);
      durations[key] = p.histogram.count();
      // The last bucket holds values above the highest bound, so three bounds would need four
      // counts.
      EXPECT_EQ(p.histogram.bucket_counts_size(), p.histogram.explicit_bounds_size() + 1);
    } else if (p.metric == "lumo.phase.items" || p.metric == "lumo.phase.bytes") {
      EXPECT_EQ(p.int_value, 0);
    }
  }
  // Comparing the whole set also covers decode_ms, which has no branch in the loop above.
  EXPECT_EQ(names, (std::set<std::string>{"lumo.phase.duration_ms", "lumo.phase.decode_ms", "lumo.phase.operations",
                                          "lumo.phase.items", "lumo.phase.bytes"}));
  const std::map<std::string, std::int64_t> expected_ops = {{"datasource_connect/ok", 1},
                                                            {"grafana_target/ok", 1},
                                                            {"grafana_target/interrupted", 1},
                                                            {"native_query/ok", 1},
                                                            {"native_query/error", 1}};
  EXPECT_EQ(operations, expected_ops);
  // A missing histogram reads as 0 through operator[] and so fails against the expected 1.
  for (const auto& [key, n] : expected_ops) EXPECT_EQ(durations[key], static_cast<std::uint64_t>(n)) << key;
}

// Any one of the three endpoint variables switches both exporters on; traces then go to the
// default traces endpoint, metrics exactly where the metrics variable points.
TEST(TelemetryExport, OnlyTheMetricsEndpointSet) {
  OtlpReceiver receiver;
  // The short export timeout keeps trace export from holding up the exit if nothing answers at the
  // default traces endpoint.
  const Child child = run_probe(with({
      "LUMO_PROFILE=1",
      "NO_COLOR=1",
      "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT=" + receiver.base_url() + "/custom/metrics-in",
      "OTEL_BSP_EXPORT_TIMEOUT=300",
  }));
  ASSERT_EQ(child.status, 0);
  EXPECT_THAT(child.err, HasSubstr("Lumo profiling enabled trace_export=true metric_export=true"));
  const auto requests = receiver.requests();
  ASSERT_FALSE(requests.empty());
  // The signal's own variable is used as it stands, with no /v1/metrics appended as happens with
  // the general one. It also shows that no trace request came here.
  for (const auto& req : requests) EXPECT_EQ(req.path, "/custom/metrics-in");
  EXPECT_FALSE(receiver.points().empty());
}

// For traces the specific variable wins over the general one, so they see zstd and are switched
// off; metrics fall back to the general gzip and continue.
TEST(TelemetryExport, UnsupportedCompressionSwitchesOnlyThatSignalOff) {
  OtlpReceiver receiver;
  const Child child = run_probe(with({
      "LUMO_PROFILE=1",
      "NO_COLOR=1",
      "OTEL_EXPORTER_OTLP_ENDPOINT=" + receiver.base_url(),
      "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION=zstd",
      "OTEL_EXPORTER_OTLP_COMPRESSION=gzip",
  }));
  ASSERT_EQ(child.status, 0);
  EXPECT_THAT(child.err, HasSubstr("Lumo profiling enabled trace_export=false metric_export=true"));
  EXPECT_TRUE(receiver.spans().empty());
  const auto requests = receiver.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& req : requests) {
    EXPECT_EQ(req.path, "/v1/metrics");
    EXPECT_TRUE(req.gzip);
    EXPECT_TRUE(req.body_ok);
  }
  EXPECT_FALSE(receiver.points().empty());
}

// The value is in capitals, so it must be recognised regardless of case. Phase lines must still be
// written, since only the exporters are turned off.
TEST(TelemetryExport, SdkDisabledKeepsStandardErrorOnly) {
  OtlpReceiver receiver;
  const Child child = run_probe(with({"LUMO_PROFILE=1", "NO_COLOR=1", "OTEL_SDK_DISABLED=TRUE",
                                      "OTEL_EXPORTER_OTLP_ENDPOINT=" + receiver.base_url()}));
  EXPECT_THAT(child.err, HasSubstr("trace_export=false metric_export=false"));
  EXPECT_THAT(child.err, HasSubstr("Lumo query phase"));
  EXPECT_TRUE(receiver.requests().empty());
}

}  // namespace
