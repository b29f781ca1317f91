// The export machinery against the local collector: aggregation, retries, and the time bounds
// that keep requests and shutdown from ever waiting on a collector.
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "otlp/v1/otlp.pb.h"
#include "plugin/otlp/metrics.h"
#include "plugin/otlp/trace.h"
#include "tests/profiling/otlp_receiver.h"

namespace lumo::otlp {
namespace {

using testing::OtlpReceiver;
using namespace std::chrono_literals;

// Each call makes a new client, which the caller then owns. The default timeout suits a collector
// that answers; the stalled collector test passes a much longer one on purpose.
std::unique_ptr<HttpClient> client_for(const OtlpReceiver& receiver, const std::string& path,
                                       std::chrono::milliseconds timeout = 2000ms) {
  ExporterConfig cfg;
  cfg.url = receiver.base_url() + path;
  cfg.timeout = timeout;
  auto client = HttpClient::create(cfg);
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Measurements recorded with this same set fall into one series; the counter test changes only
// `outcome` to get a second one.
const Attributes kAttrs = {{"phase", std::string("native_query")}, {"outcome", std::string("ok")}};

v1::ExportMetricsServiceRequest parse_metrics(const std::string& body) {
  v1::ExportMetricsServiceRequest req;
  EXPECT_TRUE(req.ParseFromString(body));
  return req;
}

TEST(MeterProvider, HistogramBucketsAreUpperInclusive) {
  OtlpReceiver receiver;
  MeterProvider meter(Resource{{{"service.name", "lumo-grafana"}}}, client_for(receiver, "/v1/metrics"),
                      ReaderConfig{60000ms, 1000ms}, Temporality::cumulative);
  // The values sit on a bucket edge or just past it. With lower-inclusive buckets, 5.0 would move
  // from bucket 1 to bucket 2 and 10000 from bucket 14 to bucket 15, and the counts below would
  // fail.
  for (double v : {0.0, 5.0, 5.0001, 10000.0, 10000.5, 0.25}) meter.record_histogram("lumo.phase.duration_ms", v, kAttrs);
  const auto req = parse_metrics(meter.collect());
  const auto& metric = req.resource_metrics(0).scope_metrics(0).metrics(0);
  ASSERT_TRUE(metric.has_histogram());
  const auto& dp = metric.histogram().data_points(0);
  EXPECT_EQ(dp.count(), 6u);
  EXPECT_DOUBLE_EQ(dp.sum(), 0 + 5 + 5.0001 + 10000 + 10000.5 + 0.25);
  EXPECT_DOUBLE_EQ(dp.min(), 0);
  EXPECT_DOUBLE_EQ(dp.max(), 10000.5);
  // Sixteen counts mean fifteen bounds plus the overflow bucket. This is an ASSERT because the
  // checks below index up to 15.
  ASSERT_EQ(dp.bucket_counts_size(), 16);
  // (-inf,0]: 0  (0,5]: 5, 0.25  (5,10]: 5.0001  ...  (7500,10000]: 10000  (10000,+inf): 10000.5
  EXPECT_EQ(dp.bucket_counts(0), 1u);
  EXPECT_EQ(dp.bucket_counts(1), 2u);
  EXPECT_EQ(dp.bucket_counts(2), 1u);
  EXPECT_EQ(dp.bucket_counts(14), 1u);
  EXPECT_EQ(dp.bucket_counts(15), 1u);
}

TEST(MeterProvider, CumulativeKeepsCountingDeltaStartsAfresh) {
  OtlpReceiver receiver;
  // Each temporality gets a meter of its own, so no count carries over from one pass to the next.
  for (Temporality t : {Temporality::cumulative, Temporality::delta}) {
    MeterProvider meter(Resource{}, client_for(receiver, "/v1/metrics"), ReaderConfig{60000ms, 1000ms}, t);
    meter.add_counter("lumo.phase.operations", std::uint64_t{1}, kAttrs);
    meter.add_counter("lumo.phase.operations", std::uint64_t{1}, kAttrs);
    // A different outcome opens a second series, so the first export holds 2 for "ok" and 1 for
    // "error".
    meter.add_counter("lumo.phase.operations", std::uint64_t{1},
                      {{"phase", std::string("native_query")}, {"outcome", std::string("error")}});
    const auto first = parse_metrics(meter.collect());
    const auto& sum = first.resource_metrics(0).scope_metrics(0).metrics(0).sum();
    EXPECT_TRUE(sum.is_monotonic());
    EXPECT_EQ(sum.aggregation_temporality(), t == Temporality::delta ? v1::AGGREGATION_TEMPORALITY_DELTA
                                                                     : v1::AGGREGATION_TEMPORALITY_CUMULATIVE);
    ASSERT_EQ(sum.data_points_size(), 2);
    std::int64_t total = 0;
    // Adding up the points (2 + 1 = 3) keeps the check independent of the order in which the
    // series are exported.
    for (const auto& dp : sum.data_points()) total += dp.as_int();
    EXPECT_EQ(total, 3);

    // Only the "ok" series moves between the two exports. Cumulative must still report both
    // series, delta just this one, with the value 1.
    meter.add_counter("lumo.phase.operations", std::uint64_t{1}, kAttrs);
    const auto second = parse_metrics(meter.collect());
    const auto& sum2 = second.resource_metrics(0).scope_metrics(0).metrics(0).sum();
    if (t == Temporality::cumulative) {
      ASSERT_EQ(sum2.data_points_size(), 2);
      // An unchanged start time tells a backend that the second export extends the same running
      // total instead of restarting it.
      EXPECT_EQ(sum2.data_points(0).start_time_unix_nano(), sum.data_points(0).start_time_unix_nano());
    } else {
      ASSERT_EQ(sum2.data_points_size(), 1);  // only the series that moved
      EXPECT_EQ(sum2.data_points(0).as_int(), 1);
      // Delta intervals must not overlap: the second one starts no earlier than the first one
      // ended.
      EXPECT_GE(sum2.data_points(0).start_time_unix_nano(), sum.data_points(0).time_unix_nano());
    }
    meter.shutdown(Clock::now() + 1s);
  }
}

TEST(HttpClient, RetriesTransientStatusesOnly) {
  OtlpReceiver receiver;
  receiver.set_status(503);
  auto client = client_for(receiver, "/v1/traces");
  // `post` blocks while it retries, so it runs on another thread and leaves this one free to
  // change the status in the meantime.
  auto pending = std::async(std::launch::async, [&] { return client->post("x", Clock::now() + 10s); });
  ASSERT_TRUE(receiver.wait_for([](const OtlpReceiver& r) { return !r.requests().empty(); }, 5s));
  // The first request has already been recorded with 503, so switching now can only affect a later
  // attempt, and success proves that there was a retry.
  receiver.set_status(200);
  EXPECT_TRUE(pending.get());
  // This is a lower bound, since more attempts may meet the 503 before the switch.
  EXPECT_GE(receiver.requests().size(), 2u);

  OtlpReceiver refusing;
  refusing.set_status(400);
  auto client2 = client_for(refusing, "/v1/traces");
  // The deadline leaves 5 s for retries, so the single recorded request shows that it was the
  // status, not the time, that stopped them.
  EXPECT_FALSE(client2->post("x", Clock::now() + 5s));
  EXPECT_EQ(refusing.requests().size(), 1u) << "a permanent error is not retried";
}

// A collector that takes requests and never answers holds neither the request threads nor the
// shutdown: ending spans only queues (dropping when full), and shutdown returns by its deadline.
TEST(BatchSpanProcessor, StalledCollectorBlocksNeitherRequestsNorShutdown) {
  OtlpReceiver receiver;
  receiver.set_stall(true);
  BatchConfig cfg;
  cfg.schedule_delay = 20ms;
  // With the collector stalled, about 8 queued spans and a batch of 4 can be held. Of the 400
  // spans ended below, some 388 are therefore dropped, well above the 300 checked.
  cfg.max_queue_size = 8;
  cfg.max_export_batch_size = 4;
  // The 30 s client timeout is far beyond the shutdown limit tested below, so a quick return
  // cannot be put down to the HTTP request timing out.
  auto processor = std::make_unique<BatchSpanProcessor>(Resource{}, client_for(receiver, "/v1/traces", 30000ms), cfg);
  // The tracer takes ownership in the next statement; this pointer stays usable only as long as
  // the tracer keeps the processor.
  BatchSpanProcessor* raw = processor.get();
  TracerProvider tracer(SamplerConfig{}, std::move(processor));

  for (int i = 0; i < 200; ++i) tracer.end_span(tracer.start_span("lumo_phase", nullptr));
  ASSERT_TRUE(receiver.wait_for([](const OtlpReceiver& r) { return !r.requests().empty(); }, 5s));
  // By now one export is known to be stuck in the collector, so this second burst meets a queue
  // that is not being drained.
  for (int i = 0; i < 200; ++i) tracer.end_span(tracer.start_span("lumo_phase", nullptr));
  EXPECT_GT(raw->stats().dropped.load(), 300u);

  const auto before = Clock::now();
  tracer.shutdown(before + 300ms);
  const auto took = Clock::now() - before;
  EXPECT_LT(took, 2s);  // generous: the bound is the deadline, not a speed target
  receiver.set_stall(false);
}

TEST(TracerProvider, ChildrenShareTheTraceAndRatioSamplingIsPerTrace) {
  OtlpReceiver receiver;
  TracerProvider tracer(SamplerConfig{SamplerConfig::Root::ratio, true, 0.5},
                        std::make_unique<BatchSpanProcessor>(Resource{}, client_for(receiver, "/v1/traces"),
                                                             BatchConfig{}));
  int sampled = 0;
  // About 200 of the 400 roots should be sampled. For independent decisions the standard deviation
  // is 10, so the limits of 100 and 300 leave no realistic chance of a random failure.
  for (int i = 0; i < 400; ++i) {
    const SpanData root = tracer.start_span("lumo_query", nullptr);
    const SpanData child = tracer.start_span("lumo_phase", &root);
    EXPECT_EQ(child.trace_id, root.trace_id);
    EXPECT_EQ(child.parent_span_id, root.span_id);
    EXPECT_TRUE(child.has_parent);
    // A child that decided for itself would differ from its root about half the time, leaving
    // traces with holes.
    EXPECT_EQ(child.sampled, root.sampled);
    sampled += root.sampled ? 1 : 0;
  }
  EXPECT_GT(sampled, 100);
  EXPECT_LT(sampled, 300);
  tracer.shutdown(Clock::now() + 1s);
}

}  // namespace
}  // namespace lumo::otlp
