// How the standard OpenTelemetry variables become exporter, processor, reader, sampler and
// resource settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/otlp/env.h"

namespace lumo::otlp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using Vars = std::vector<std::pair<std::string, std::string>>;

// One set of variables with the result expected for both signals, so a row also shows when a
// setting for one signal leaves the other alone.
struct EndpointCase {
  const char* what;
  Vars vars;
  const char* traces;   // expected URL, or nullptr for "traces cannot be built"
  const char* metrics;  // same for metrics
};

// The general endpoint is a base: v1/traces or v1/metrics is added to its path with exactly one
// slash between, ahead of any query string. A per-signal endpoint is used as given, except that a
// missing path becomes "/". An unusable URL yields no configuration instead of falling back to the
// default, and when it is a per-signal one the other signal still builds.
TEST(ExporterConfig, EndpointUrlsFollowThePathRules) {
  const EndpointCase cases[] = {
      {"nothing set", {}, "http://localhost:4318/v1/traces", "http://localhost:4318/v1/metrics"},
      {"base without path", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318"}},
       "http://collector:4318/v1/traces", "http://collector:4318/v1/metrics"},
      {"base with a trailing slash", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "https://collector/mycollector/"}},
       "https://collector/mycollector/v1/traces", "https://collector/mycollector/v1/metrics"},
      {"base path without slash", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://c:4318/prefix"}},
       "http://c:4318/prefix/v1/traces", "http://c:4318/prefix/v1/metrics"},
      {"per-signal used as given",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://base:1"},
        {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://collector:4318"},
        {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "https://collector.example.com/v1/metrics/"}},
       "http://collector:4318/", "https://collector.example.com/v1/metrics/"},
      {"only metrics set", {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http://m:9/in"}},
       "http://localhost:4318/v1/traces", "http://m:9/in"},
      {"empty per-signal counts as unset",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_ENDPOINT", "http://b:2"}},
       "http://b:2/v1/traces", "http://b:2/v1/metrics"},
      {"empty base counts as unset", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}},
       "http://localhost:4318/v1/traces", "http://localhost:4318/v1/metrics"},
      {"query kept after the signal path", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "http://q:1/p?k=v"}},
       "http://q:1/p/v1/traces?k=v", "http://q:1/p/v1/metrics?k=v"},
      {"no scheme", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "collector:4318"}}, nullptr, nullptr},
      {"unsupported scheme", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "ftp://x/"}}, nullptr,
       "http://localhost:4318/v1/metrics"},
      {"no host", {{"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "http:///v1/metrics"}},
       "http://localhost:4318/v1/traces", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both signals read the same environment, as they would in one process.
    const auto env = env_from(c.vars);
    const auto traces = exporter_config(Signal::traces, env);
    const auto metrics = exporter_config(Signal::metrics, env);
    if (c.traces == nullptr) {
      EXPECT_FALSE(traces.has_value());
    } else {
      ASSERT_TRUE(traces.has_value());
      EXPECT_EQ(traces->url, c.traces);
    }
    if (c.metrics == nullptr) {
      EXPECT_FALSE(metrics.has_value());
    } else {
      ASSERT_TRUE(metrics.has_value());
      EXPECT_EQ(metrics->url, c.metrics);
    }
  }
}

TEST(ExporterConfig, HeadersAreDecodedAndUnsafeItemsSkipped) {
  // Items are split at commas and trimmed before percent-decoding, so s%3Dt%2Cu can decode to
  // "s=t,u" without being split again. Dropped are an item without "=", one without a name, a name
  // containing a space, and a value that decodes to CR LF, which would start a new header line. An
  // empty value is kept. The bad items do not affect their neighbours.
  const auto cfg = exporter_config(
      Signal::traces,
      env_from({{"OTEL_EXPORTER_OTLP_HEADERS",
                 " api-key = s%3Dt%2Cu , bad-item,=novalue, x-empty=, evil=a%0D%0AInjected: 1,bad name=x,"
                 "authorization=Bearer%20abc"}}));
  ASSERT_TRUE(cfg.has_value());
  // ElementsAre checks number and order too, so a skipped item that slipped through would fail
  // here.
  EXPECT_THAT(cfg->headers, ElementsAre(Pair("api-key", "s=t,u"), Pair("x-empty", ""),
                                        Pair("authorization", "Bearer abc")));
}

TEST(ExporterConfig, PerSignalSettingsOverrideTheGeneralOnes) {
  // The two signals cross over: metrics has its own headers and traces its own timeout, and each
  // takes the general value for the other setting.
  const auto env = env_from({{"OTEL_EXPORTER_OTLP_HEADERS", "a=1"},
                             {"OTEL_EXPORTER_OTLP_METRICS_HEADERS", "b=2"},
                             {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                             {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "700"},
                             {"OTEL_EXPORTER_OTLP_CERTIFICATE", "/ca.pem"},
                             {"OTEL_EXPORTER_OTLP_METRICS_CLIENT_KEY", "/key.pem"}});
  const auto traces = exporter_config(Signal::traces, env);
  const auto metrics = exporter_config(Signal::metrics, env);
  ASSERT_TRUE(traces && metrics);
  EXPECT_THAT(traces->headers, ElementsAre(Pair("a", "1")));
  // The per-signal list replaces the general one and is not merged with it, so a=1 is gone.
  EXPECT_THAT(metrics->headers, ElementsAre(Pair("b", "2")));
  EXPECT_EQ(traces->timeout, std::chrono::milliseconds(700));
  EXPECT_EQ(metrics->timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(traces->certificate_file, "/ca.pem");
  EXPECT_EQ(metrics->client_key_file, "/key.pem");
  // An unset file path is an empty string, and the client key given for metrics does not reach
  // traces.
  EXPECT_EQ(traces->client_key_file, "");
}

TEST(ExporterConfig, TimeoutValues) {
  struct Case {
    Vars vars;
    std::chrono::milliseconds expected;
  };
  // Zero means no time limit. Negative values and values with a unit are treated as unset, giving
  // the default of 10,000 ms. In the last row the invalid traces value falls through to the
  // general 300 ms, not straight to the default.
  const Case cases[] = {
      {{}, std::chrono::milliseconds(10000)},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "1234"}}, std::chrono::milliseconds(1234)},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "0"}}, kIndefinite},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "-5"}}, std::chrono::milliseconds(10000)},
      {{{"OTEL_EXPORTER_OTLP_TIMEOUT", "10s"}}, std::chrono::milliseconds(10000)},
      {{{"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "abc"}, {"OTEL_EXPORTER_OTLP_TIMEOUT", "300"}},
       std::chrono::milliseconds(300)},
  };
  for (const auto& c : cases) {
    const auto cfg = exporter_config(Signal::traces, env_from(c.vars));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->timeout, c.expected);
  }
}

TEST(ExporterConfig, CompressionValues) {
  // The expected value is compared only when a configuration is built, so in the refused rows it
  // has no effect.
  struct Case {
    const char* value;
    bool builds;
    Compression expected;
  };
  // Case is ignored and an empty value means no compression. An unsupported name refuses the
  // configuration rather than sending uncompressed data without notice.
  const Case cases[] = {{"gzip", true, Compression::gzip}, {"GZIP", true, Compression::gzip},
                        {"none", true, Compression::none}, {"", true, Compression::none},
                        {"br", false, Compression::none},  {"zstd", false, Compression::none}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto cfg = exporter_config(Signal::metrics, env_from({{"OTEL_EXPORTER_OTLP_METRICS_COMPRESSION", c.value}}));
    EXPECT_EQ(cfg.has_value(), c.builds);
    if (cfg) {
      EXPECT_EQ(cfg->compression, c.expected);
    }
  }
  // The general setting applies unless the signal has its own.
  EXPECT_FALSE(exporter_config(Signal::traces, env_from({{"OTEL_EXPORTER_OTLP_COMPRESSION", "lz4"}})).has_value());
  // The unsupported general value does no harm here, because the signal's own setting is used in
  // its place.
  EXPECT_TRUE(exporter_config(Signal::traces, env_from({{"OTEL_EXPORTER_OTLP_COMPRESSION", "lz4"},
                                                        {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}}))
                  .has_value());
}

TEST(SdkConfig, BatchAndReaderSettings) {
  const auto defaults = batch_config(env_from({}));
  EXPECT_EQ(defaults.schedule_delay, std::chrono::milliseconds(5000));
  EXPECT_EQ(defaults.export_timeout, std::chrono::milliseconds(30000));
  EXPECT_EQ(defaults.max_queue_size, 2048u);
  EXPECT_EQ(defaults.max_export_batch_size, 512u);

  // A batch of 500 cannot fill from a queue of 100, so it is cut to the queue size. A timeout of 0
  // means no limit, as it does for the exporter.
  const auto set = batch_config(env_from({{"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                          {"OTEL_BSP_EXPORT_TIMEOUT", "0"},
                                          {"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                          {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "500"}}));
  EXPECT_EQ(set.schedule_delay, std::chrono::milliseconds(250));
  EXPECT_EQ(set.export_timeout, kIndefinite);
  EXPECT_EQ(set.max_queue_size, 100u);
  EXPECT_EQ(set.max_export_batch_size, 100u) << "a batch never exceeds the queue";

  // Zero is not a usable queue size and a delay cannot be negative, so each goes back to its own
  // default.
  const auto invalid = batch_config(env_from({{"OTEL_BSP_MAX_QUEUE_SIZE", "0"}, {"OTEL_BSP_SCHEDULE_DELAY", "-1"}}));
  EXPECT_EQ(invalid.max_queue_size, 2048u);
  EXPECT_EQ(invalid.schedule_delay, std::chrono::milliseconds(5000));

  // Zero has two meanings here: as a timeout it removes the limit, but as an interval it is
  // invalid and gives the default of 60,000 ms.
  const auto reader = reader_config(env_from({{"OTEL_METRIC_EXPORT_INTERVAL", "1500"}, {"OTEL_METRIC_EXPORT_TIMEOUT", "0"}}));
  EXPECT_EQ(reader.interval, std::chrono::milliseconds(1500));
  EXPECT_EQ(reader.timeout, kIndefinite);
  EXPECT_EQ(reader_config(env_from({{"OTEL_METRIC_EXPORT_INTERVAL", "0"}})).interval, std::chrono::milliseconds(60000));

  EXPECT_EQ(temporality_preference(env_from({})), Temporality::cumulative);
  // The preference is matched without regard to case, and lowmemory gives the same result as
  // delta.
  EXPECT_EQ(temporality_preference(env_from({{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "Delta"}})),
            Temporality::delta);
  EXPECT_EQ(temporality_preference(env_from({{"OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE", "lowmemory"}})),
            Temporality::delta);
}

TEST(SdkConfig, SamplerNames) {
  using Root = SamplerConfig::Root;
  struct Case {
    Vars vars;
    Root root;
    bool parent_based;
    double ratio;
  };
  // With nothing set, sampling is parent-based and always on, and an unsupported name gives the
  // same result. Otherwise the parentbased_ prefix decides the flag. A ratio of 2 lies outside 0
  // to 1, and the result is 1.0.
  const Case cases[] = {
      {{}, Root::always_on, true, 1.0},
      {{{"OTEL_TRACES_SAMPLER", "always_off"}}, Root::always_off, false, 1.0},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}}, Root::ratio, false, 0.25},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "2"}}, Root::ratio, true, 1.0},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, Root::always_off, true, 1.0},
      {{{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, Root::always_on, true, 1.0},
  };
  for (const auto& c : cases) {
    const auto s = sampler_config(env_from(c.vars));
    EXPECT_EQ(s.root, c.root);
    EXPECT_EQ(s.parent_based, c.parent_based);
    EXPECT_DOUBLE_EQ(s.ratio, c.ratio);
  }
}

TEST(SdkConfig, ResourceKeepsOurServiceNameOverEverything) {
  // The name passed by the caller wins over both OTEL_SERVICE_NAME and a service.name in the
  // attribute list. The other attributes are kept, trimmed and percent-decoded: a%2Cb becomes
  // "a,b".
  const auto attrs = resource_attributes(
      env_from({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=env-name, host.name=h1,team=a%2Cb"},
                {"OTEL_SERVICE_NAME", "svc-name"}}),
      "lumo-grafana");
  // Looking up a missing key with [] gives an empty string, so an absent attribute shows up as a
  // plain mismatch.
  std::map<std::string, std::string> m(attrs.begin(), attrs.end());
  EXPECT_EQ(m["service.name"], "lumo-grafana");
  EXPECT_EQ(m["host.name"], "h1");
  EXPECT_EQ(m["team"], "a,b");
  EXPECT_EQ(m["telemetry.sdk.language"], "cpp");

  // One malformed item discards the whole variable.
  const auto bad = resource_attributes(env_from({{"OTEL_RESOURCE_ATTRIBUTES", "host.name=h1,broken"}}), "lumo-grafana");
  // host.name=h1 is well formed but is lost along with the broken item. This is stricter than the
  // header list, where only the bad item is skipped.
  for (const auto& [k, v] : bad) EXPECT_NE(k, "host.name");
  // %zz is not a valid percent escape, and that counts as malformed too.
  const auto bad_escape = resource_attributes(env_from({{"OTEL_RESOURCE_ATTRIBUTES", "a=%zz"}}), "x");
  for (const auto& [k, v] : bad_escape) EXPECT_NE(k, "a");
}

// The word true is accepted in any case, but "1" leaves the SDK enabled.
TEST(SdkConfig, DisabledOnlyByTrue) {
  EXPECT_TRUE(sdk_disabled(env_from({{"OTEL_SDK_DISABLED", "True"}})));
  EXPECT_FALSE(sdk_disabled(env_from({{"OTEL_SDK_DISABLED", "1"}})));
  EXPECT_FALSE(sdk_disabled(env_from({})));
}

}  // namespace
}  // namespace lumo::otlp
