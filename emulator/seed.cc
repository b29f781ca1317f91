/*
 * Fills a store with sample traces, logs and metric points that lie in the hour before the
 * options' end_ms. seed_store runs a Seeder, which writes spans, then logs, then metrics, and
 * passes each record through its put to be serialized, indexed and stored. Spans must come first,
 * because logs take their trace and span ids from the list that the spans leave behind. All random
 * choices come from one generator with a fixed seed, so an added, removed or moved draw changes
 * the random values that follow. The first failure ends the run and leaves the earlier records in
 * the store.
 */
#include "emulator/seed.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/fnv.h"

namespace lumo::emulator {
namespace {

// splitmix64: the same sequence on every platform, unlike the standard distributions.
class Random {
 public:
  explicit Random(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    // Only the counter s_ carries state from call to call; the mixing below works on a copy, so a
    // seed of 0 works like any other.
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // A bound of 0 gives 0 without drawing a number, so the sequence does not move on.
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // One draw supplies up to 16 digits, lowest four bits first. hex(32) takes two draws, while
  // hex(8) takes one and drops its upper half.
  std::string hex(int digits) {
    static constexpr char h[] = "0123456789abcdef";
    std::string out;
    while (static_cast<int>(out.size()) < digits) {
      std::uint64_t v = next();
      for (int i = 0; i < 16 && static_cast<int>(out.size()) < digits; ++i, v >>= 4) out.push_back(h[v & 15]);
    }
    return out;
  }

 private:
  std::uint64_t s_;
};

Json str(std::string s) { return Json::string(std::move(s)); }
// Wraps a value as {"type": ..., "value": ...}, the shape in which extract_fields expects
// host.name and service.name inside a resource.
Json typed(const char* type, Json value) {
  return Json::object({{"type", str(type)}, {"value", std::move(value)}});
}
Json typed_str(std::string s) { return typed("string", str(std::move(s))); }

struct Service {
  const char* name;
  const char* host;
  const char* collector;
  std::array<const char*, 3> operations;
};

// The order matters: entry 0 serves the root spans, and metrics() pairs entry h with kHosts[h], so
// both tables must list the hosts in the same order.
const std::array<Service, 4> kServices = {{
    {"frontend", "web-1", "collector-east", {"GET /checkout", "GET /cart", "POST /login"}},
    {"checkout", "web-2", "collector-east", {"place order", "validate cart", "apply coupon"}},
    {"payments", "api-1", "collector-west", {"charge card", "refund", "authorize"}},
    {"inventory", "db-1", "collector-west", {"SELECT stock", "UPDATE stock", "reserve items"}},
}};
const std::array<const char*, 4> kHosts = {"web-1", "web-2", "api-1", "db-1"};

// Must agree with the collector column of kServices, or the metrics of a host would name another
// collector than its logs and spans.
const char* collector_of_host(std::string_view host) {
  return host == "web-1" || host == "web-2" ? "collector-east" : "collector-west";
}

// The number i only varies the values. With i = 3 the pid is 4003, the load ratio 0.25 + 3/8 =
// 0.625, and canary is true.
Json resource_of(const Service& s, std::uint64_t i) {
  JsonObject attrs{
      {"service.name", typed_str(s.name)},
      {"service.namespace", typed_str("shop")},
      {"host.name", typed_str(s.host)},
      {"process.pid", typed("integer", Json::integer(4000 + static_cast<std::int64_t>(i % 7)))},
      // Above 2^53, so that readers must keep integers exact.
      {"lumo.boot.sequence", typed("integer", Json::integer(9007199254740993LL + static_cast<std::int64_t>(i % 5)))},
      {"host.load.ratio", typed("double", Json::number(0.25 + static_cast<double>(i % 4) / 8.0))},
      {"deployment.canary", typed("boolean", Json::boolean(i % 3 == 0))},
      {"k8s.labels", typed("map", Json::object({{"app", typed_str(s.name)}, {"tier", typed_str("backend")}}))},
      {"host.ip", typed("array", Json::array({typed_str("10.0.0." + std::to_string(i % 4 + 10)),
                                              typed_str("fd00::" + std::to_string(i % 4 + 10))}))},
  };
  return Json::object({{"attributes", Json::object(std::move(attrs))}, {"dropped_attributes_count", Json::integer(0)}});
}

Json scope_of(const char* name, const char* version) {
  return Json::object({
      {"name", str(name)},
      {"version", str(version)},
      {"attributes", Json::object({{"otel.scope.kind", typed_str("library")},
                                   {"lumo.scope.weight", typed("integer", Json::integer(3))}})},
  });
}

// Remembers a stored span, so that later links and logs can refer to ids that exist.
struct SpanRef {
  std::string trace_id;
  std::string span_id;
  std::int64_t start_ms;
  std::size_t service;
};

// Each name covers four numbers, the first without a suffix: 17 gives group 4, step 0 and "ERROR",
// and 18 gives "ERROR2". The argument must not exceed 24, the last number of the "FATAL" group;
// zero and below give an empty text.
std::string severity_text(int n) {
  if (n <= 0) return "";
  static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
  int group = (n - 1) / 4, step = (n - 1) % 4;
  std::string t = names[group];
  if (step > 0) t += std::to_string(step + 1);
  return t;
}

const std::array<const char*, 8> kMessages = {
    "request completed",          "disk full on /var/lib/data", "connection refused by upstream",
    "user login succeeded",       "checkout completed",         "retrying request after timeout",
    "cache miss for product list", "payment declined by issuer",
};

class Seeder {
 public:
  Seeder(RecordStore& store, const SeedOptions& o) : store_(store), o_(o), rnd_(0x5eed0001) {}

  lumo::expected<SeedSummary, std::string> run() {
    if (auto r = spans(300 + o_.extra_traces); !r) return lumo::unexpected(r.error());
    if (auto r = logs(720, 0); !r) return lumo::unexpected(r.error());
    // The extra logs are a second pass after the fixed 720, so their number and size do not change
    // the first 720. They do shift the random values used by the metrics.
    if (o_.extra_logs)
      if (auto r = logs(o_.extra_logs, o_.log_body_bytes); !r) return lumo::unexpected(r.error());
    if (auto r = metrics(); !r) return lumo::unexpected(r.error());
    return summary_;
  }

 private:
  // The path is left empty, so the store derives it from the ids, as in "logs/rec-00000000".
  // Seeding the same store again therefore adds "~2" paths and does not clash on versions.
  lumo::expected<void, std::string> put(IndexId index, const Json& record) {
    NewRecord r;
    r.index = index;
    r.address.tenant = o_.owner.tenant;
    r.address.bucket = o_.owner.bucket;
    r.bytes = canonical_json(record);
    r.fields = extract_fields(index, record);
    auto v = store_.put(std::move(r));
    if (!v) return lumo::unexpected(v.error());
    return {};
  }

  std::int64_t hour_start() const { return o_.end_ms - 3600000; }

  // Odd spans carry a cache-miss event, the failing span of a trace an exception.
  static JsonArray span_events(std::size_t s, bool error_span, std::int64_t at_ns) {
    JsonArray events;
    // A span has at most one event: a failing span gets the exception even when its number is odd.
    if (s % 2 == 0 && !error_span) return events;
    JsonObject ev_attrs{{"event.sequence", typed("integer", Json::integer(static_cast<std::int64_t>(s)))}};
    if (error_span) {
      ev_attrs.emplace("exception.type", typed_str("TimeoutError"));
      ev_attrs.emplace("exception.message", typed_str("upstream did not answer within 2s"));
    }
    events.push_back(Json::object({
        {"timestamp_ns", str(std::to_string(at_ns))},
        {"name", str(error_span ? "exception" : "cache miss")},
        {"attributes", Json::object(std::move(ev_attrs))},
    }));
    return events;
  }

  // A link to one of the last 20 spans seeded, as a retried request would have.
  JsonArray link_to_earlier_span() {
    JsonArray links;
    if (spans_.empty()) return links;
    // Picks among the newest 20: with 300 spans stored the index runs from 280 to 299. The current
    // trace has no span in the list yet, so a trace does not link to itself.
    const SpanRef& prev = spans_[spans_.size() - 1 - rnd_.below(std::min<std::size_t>(spans_.size(), 20))];
    links.push_back(Json::object({
        {"trace_id", str(prev.trace_id)},
        {"span_id", str(prev.span_id)},
        {"attributes", Json::object({{"link.reason", typed_str("retry of earlier request")}})},
    }));
    return links;
  }

  static JsonObject span_attributes(bool root, bool error_span) {
    JsonObject attrs{
        {"http.method", typed_str(root ? "GET" : "POST")},
        {"http.status_code", typed("integer", Json::integer(error_span ? 504 : 200))},
        {"net.peer.port", typed("integer", Json::integer(8443))},
        {"lumo.retry", typed("boolean", Json::boolean(error_span))},
        {"lumo.sample.ratio", typed("double", Json::number(0.5))},
    };
    // Above 2^53, so readers that go through doubles lose it.
    if (root) attrs.emplace("lumo.request.bytes", typed("integer", Json::integer(9007199254740995LL)));
    return attrs;
  }

  // Span 0 is the root and belongs to the first service; the others come from the remaining three.
  // A trace has 3 to 8 spans, and in a failing trace only the last one carries the error.
  lumo::expected<void, std::string> spans(std::size_t traces) {
    for (std::size_t t = 0; t < traces; ++t) {
      std::string trace_id = rnd_.hex(32);
      // Spread over the hour, the last trace ending well before the end.
      std::int64_t root_start = hour_start() + static_cast<std::int64_t>((3590000.0 * t) / traces);
      std::size_t n = 3 + rnd_.below(6);
      // Picks traces 3, 10, 17 and so on.
      const bool failing = t % 7 == 3;
      std::vector<std::string> ids;
      std::int64_t root_duration_us = 20000 + static_cast<std::int64_t>(rnd_.below(400000));
      for (std::size_t s = 0; s < n; ++s) {
        std::string span_id = rnd_.hex(16);
        std::size_t svc = s == 0 ? 0 : 1 + rnd_.below(3);
        const Service& service = kServices[svc];
        // Offsets are in microseconds from the root's start. A child starts in the first half of
        // the root and its duration fits into what is left: a root of 100000 with a child starting
        // at 30000 allows 1 to 70000. The limit comes from the root, not from the child's own
        // parent.
        std::int64_t start_us = s == 0 ? 0 : static_cast<std::int64_t>(rnd_.below(static_cast<std::uint64_t>(root_duration_us / 2)));
        std::int64_t dur_us = s == 0 ? root_duration_us
                                     : 1 + static_cast<std::int64_t>(rnd_.below(static_cast<std::uint64_t>(root_duration_us - start_us)));
        // Adds milliseconds, microseconds and up to 999 ns on one nanosecond scale. The random
        // rest gives times that are not whole microseconds.
        std::int64_t start_ns = root_start * 1000000 + start_us * 1000 + static_cast<std::int64_t>(rnd_.below(1000));
        std::int64_t end_ns = start_ns + dur_us * 1000;
        const bool error_span = failing && s == n - 1;
        // Half the duration, as dur_us * 500 ns is half of dur_us * 1000 ns, so an event falls in
        // the middle of its span.
        JsonArray events = span_events(s, error_span, start_ns + dur_us * 500);
        JsonArray links = s == 0 && t % 5 == 0 ? link_to_earlier_span() : JsonArray{};
        JsonObject attrs = span_attributes(s == 0, error_span);
        std::string status_code = error_span ? "error" : (s == 0 ? "ok" : "unset");
        // A braced list is evaluated from left to right, so the parent is drawn before the name,
        // and swapping these members would change the data. The parent comes from ids, which holds
        // only earlier spans of this trace, so it exists and cannot be the span itself. The
        // resource varies by trace, which gives spans of one service within a trace the same
        // resource.
        Json record = Json::object({
            {"schema_version", Json::integer(2)},
            {"signal", str("traces")},
            {"collector_id", str(service.collector)},
            {"trace_id", str(trace_id)},
            {"span_id", str(span_id)},
            {"parent_span_id", str(s == 0 ? "" : ids[rnd_.below(ids.size())])},
            {"trace_state", str(s == 0 ? "lumo=1" : "")},
            {"name", str(service.operations[rnd_.below(3)])},
            {"kind", str(s == 0 ? "server" : (s % 2 ? "client" : "internal"))},
            {"start_ms", Json::integer(start_ns / 1000000)},
            {"end_ms", Json::integer(end_ns / 1000000)},
            {"start_ns", str(std::to_string(start_ns))},
            {"end_ns", str(std::to_string(end_ns))},
            {"duration_ns", Json::integer(end_ns - start_ns)},
            {"status", Json::object({{"code", str(status_code)},
                                     {"message", str(error_span ? "deadline exceeded calling inventory" : "")}})},
            {"resource", resource_of(service, t)},
            {"scope", scope_of("lumo.tracer", "2.1.0")},
            {"attributes", Json::object(std::move(attrs))},
            {"events", Json::array(std::move(events))},
            {"links", Json::array(std::move(links))},
            {"flags", Json::integer(1)},
            {"dropped_attributes_count", Json::integer(0)},
            {"dropped_events_count", Json::integer(0)},
            {"dropped_links_count", Json::integer(0)},
        });
        if (auto r = put(IndexId::spans, record); !r) return r;
        ids.push_back(span_id);
        spans_.push_back(SpanRef{trace_id, span_id, start_ns / 1000000, svc});
        ++summary_.spans;
      }
      ++summary_.traces;
    }
    return {};
  }

  // One attribute of every type a record may carry.
  static Json log_attributes(std::size_t i, std::size_t seq, int severity) {
    return Json::object({
        {"http.route", typed_str("/api/v1/items")},
        {"http.status_code", typed("integer", Json::integer(severity >= 17 ? 500 : 200))},
        {"lumo.request.id", typed("integer", Json::integer(9007199254740993LL + static_cast<std::int64_t>(seq)))},
        {"lumo.latency.ms", typed("double", Json::number(0.5 + static_cast<double>(i % 40) * 1.25))},
        {"lumo.cache.hit", typed("boolean", Json::boolean(i % 2 == 0))},
        {"user", typed("map", Json::object({{"id", typed("integer", Json::integer(static_cast<std::int64_t>(i % 90)))},
                                            {"name", typed_str("user-" + std::to_string(i % 90))}}))},
        {"tags", typed("array", Json::array({typed_str("shop"), typed("integer", Json::integer(7))}))},
        {"payload.digest", typed("bytes", str("q83v"))},
    });
  }

  lumo::expected<void, std::string> logs(std::size_t count, std::size_t body_bytes) {
    for (std::size_t i = 0; i < count; ++i) {
      // The running total serves as the sequence number, so the second pass goes on at
      // rec-00000720 and repeats no id.
      std::size_t seq = summary_.logs;
      // Pairs of records share a millisecond so that the record id decides their order.
      std::int64_t ts_ms = hour_start() + static_cast<std::int64_t>((3599000.0 * (i / 2 * 2)) / count);
      // Runs through 0 to 24, which covers each severity as well as 0, the one without a text.
      int severity = static_cast<int>(i % 25);
      std::size_t svc = rnd_.below(kServices.size());
      const Service& service = kServices[svc];
      // As severity is i % 25, the message changes only every 25 records: 0 to 24 use entry 0, 25
      // to 49 entry 7, and 50 to 74 entry 6.
      std::string message = kMessages[(i * 7 + severity) % kMessages.size()];
      std::string body_text = message;
      // Pads in pieces of 17 characters and then cuts to the exact size. For 100 bytes, "request
      // completed" grows from 17 to 102 and loses two. A size below the message's length shortens
      // the message.
      if (body_bytes > 0) {
        while (body_text.size() < body_bytes) body_text += " payload " + rnd_.hex(8);
        body_text.resize(body_bytes);
      }
      // In a pass without a set body size, every fourth record has an object as its body.
      // body_text still holds the plain message, so the full-text field does not depend on the
      // form of the body.
      Json body = i % 4 == 1 && body_bytes == 0
                      ? Json::object({{"message", str(body_text)}, {"code", Json::integer(static_cast<std::int64_t>(i % 50))}})
                      : str(body_text);
      std::string trace_id, span_id;
      if (i % 3 == 0 && !spans_.empty()) {
        // Maps the position among the logs to the same position among the spans: with 1500 spans,
        // record 360 of 720 takes span 750. Both run forward through the hour, so a log refers to
        // a span from about its own time. i is below count, which keeps the index in range.
        const SpanRef& sp = spans_[(i * spans_.size()) / std::max<std::size_t>(count, 1)];
        trace_id = sp.trace_id;
        span_id = sp.span_id;
      }
      // The random part stays below one millisecond, so both timestamps name the same millisecond.
      std::int64_t ts_ns = ts_ms * 1000000 + static_cast<std::int64_t>(rnd_.below(1000000));
      char id[32];
      // Zero padding makes the text order of the ids match their numeric order, up to eight
      // digits.
      std::snprintf(id, sizeof id, "rec-%08zu", seq);
      Json record = Json::object({
          {"schema_version", Json::integer(2)},
          {"signal", str("logs")},
          {"record_id", str(id)},
          {"collector_id", str(service.collector)},
          {"timestamp_ms", Json::integer(ts_ms)},
          {"timestamp_ns", str(std::to_string(ts_ns))},
          {"observed_timestamp_ns", str(std::to_string(ts_ns + 1500000))},
          {"severity_number", Json::integer(severity)},
          {"severity_text", str(severity_text(severity))},
          {"body_text", str(body_text)},
          {"body", body},
          {"trace_id", str(trace_id)},
          {"span_id", str(span_id)},
          {"flags", Json::integer(trace_id.empty() ? 0 : 1)},
          {"resource", resource_of(service, i)},
          {"scope", scope_of("lumo.logger", "1.4.0")},
          {"attributes", log_attributes(i, seq, severity)},
          {"dropped_attributes_count", Json::integer(static_cast<std::int64_t>(i % 11 == 0))},
          {"event_name", str(i % 10 == 0 ? "lumo.audit" : "")},
      });
      if (auto r = put(IndexId::logs, record); !r) return r;
      ++summary_.logs;
    }
    return {};
  }

  struct MetricDef {
    const char* name;
    const char* unit;
    const char* kind;
    const char* temporality;
    const char* value_type;
  };

  // Writes the hash as 16 hex digits with leading zeros, so ids have the same length.
  static std::string series_id(const std::string& key) {
    std::uint64_t h = fnv1a_64(key);
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
  }

  // Builds and stores one point. The series key joins name, host, service and attributes, but not
  // the time or the value, so the points of one series share an id and differ in their timestamp.
  // Fields is a sorted map, so the order in which a caller lists attributes does not affect the
  // id.
  lumo::expected<void, std::string> point(const MetricDef& m, const std::string& host, const std::string& service,
                                          const Fields& attrs, std::int64_t ts, std::optional<Json> value, bool recorded) {
    std::string key = std::string(m.name) + "|" + host + "|" + service;
    for (const auto& [k, v] : attrs) key += "|" + k + "=" + canonical_json(v);
    JsonObject rec{
        {"metric_name", str(m.name)},
        {"recorded", Json::boolean(recorded)},
        {"timestamp_ms", Json::integer(ts)},
        {"metric_unit", str(m.unit)},
        {"metric_kind", str(m.kind)},
        {"temporality", str(m.temporality)},
        {"value_type", str(m.value_type)},
        {"series_id", str(series_id(key))},
        {"host_name", str(host)},
        {"collector_id", str(collector_of_host(host))},
    };
    // A point that belongs to a host alone has no service_name at all, not an empty one.
    if (!service.empty()) rec.emplace("service_name", str(service));
    for (const auto& [k, v] : attrs) rec.emplace(k, v);
    // The conversion to std::string makes this compare text; two char pointers would be compared
    // by address. A point without a value, as for the histogram, gets neither member.
    if (value) rec.emplace(std::string(m.value_type) == "integer" ? "value_integer" : "value_double", *value);
    if (auto r = put(IndexId::metric_points, Json::object(std::move(rec))); !r) return r;
    ++summary_.metric_points;
    return {};
  }

  // Writes 240 steps of 15 s, the last one 15 s before the end of the hour. A step has 11 points
  // for each of the four hosts, two for each of the four services and one large counter, 53 in
  // all; every twelfth step, starting with the first, adds a histogram point.
  lumo::expected<void, std::string> metrics() {
    const MetricDef cpu{"system.cpu.utilization", "1", "gauge", "unspecified", "double"};
    const MetricDef mem{"system.memory.usage", "By", "gauge", "unspecified", "integer"};
    const MetricDef net{"system.network.io", "By", "sum", "cumulative", "integer"};
    const MetricDef fs{"system.filesystem.usage", "By", "gauge", "unspecified", "integer"};
    const MetricDef pressure{"system.cpu.pressure", "s", "sum", "cumulative", "double"};
    const MetricDef requests{"http.server.request.count", "{request}", "sum", "delta", "integer"};
    const MetricDef latency{"http.server.duration", "ms", "gauge", "unspecified", "double"};
    const MetricDef big{"lumo.ingest.bytes", "By", "sum", "cumulative", "integer"};
    const MetricDef hist{"http.client.duration", "ms", "histogram", "delta", "histogram"};
    const std::int64_t step = 15000;
    for (std::int64_t i = 0; i < 240; ++i) {
      const std::int64_t ts = hour_start() + i * step;
      const double wave = std::sin(static_cast<double>(i) / 20.0);
      for (std::size_t h = 0; h < kHosts.size(); ++h) {
        const std::string host = kHosts[h];
        const std::string svc = kServices[h].name;
        const char* modes[] = {"user", "system", "idle"};
        // The three shares add up to 1 before the small random part is added, since idle gives up
        // what user gains from the wave.
        const double split[] = {0.35 + 0.1 * wave, 0.15, 0.5 - 0.1 * wave};
        for (int m = 0; m < 3; ++m) {
          // Every 40th idle sample on db-1 is a late duplicate the collector marked unrecorded.
          bool recorded = !(h == 3 && m == 2 && i % 40 == 5);
          double v = std::round((split[m] + 0.01 * static_cast<double>(rnd_.below(5))) * 10000.0) / 10000.0;
          if (auto r = point(cpu, host, svc, {{"attr_cpu_mode", str(modes[m])}}, ts, Json::number(v), recorded); !r) return r;
        }
        const std::int64_t total = 8LL << 30;
        // Starts at 3 GiB, with 256 MiB more per host and a wave of up to 512 MiB. The highest
        // value is 4.25 GiB, so the free part of the 8 GiB stays positive. The LL suffixes matter
        // because 3 << 30 does not fit a 32-bit int.
        std::int64_t used = (3LL << 30) + static_cast<std::int64_t>(h) * (256LL << 20) + static_cast<std::int64_t>(wave * (512LL << 20));
        if (auto r = point(mem, host, svc, {{"attr_state", str("used")}}, ts, Json::integer(used), true); !r) return r;
        if (auto r = point(mem, host, svc, {{"attr_state", str("free")}}, ts, Json::integer(total - used), true); !r) return r;
        for (const char* dir : {"receive", "transmit"}) {
          // A growing counter, as "cumulative" demands: receive gains 1500000 bytes per 15 s step,
          // a rate of 100000 per second. The host only shifts the start, by 1000 each.
          std::int64_t v = (i + 1) * (dir[0] == 'r' ? 1500000 : 400000) + static_cast<std::int64_t>(h) * 1000;
          if (auto r = point(net, host, svc, {{"attr_direction", str(dir)}, {"attr_interface", str("eth0")}}, ts, Json::integer(v), true); !r) return r;
        }
        for (const char* state : {"used", "free"}) {
          // What used gains free loses, so the two add up to 100 GiB at each step.
          std::int64_t v = state[0] == 'u' ? (40LL << 30) + i * 4096 : (60LL << 30) - i * 4096;
          if (auto r = point(fs, host, svc, {{"attr_device", str("/dev/sda1")}, {"attr_mountpoint", str("/")}, {"attr_state", str(state)}}, ts, Json::integer(v), true); !r) return r;
        }
        for (const char* stall : {"some", "full"}) {
          // At step 8 "some" stands at 1.0 and "full" at 0.25. The empty service passed below
          // makes these points belong to the host alone.
          double v = std::round(static_cast<double>(i) * (stall[0] == 's' ? 0.125 : 0.03125) * 1000.0) / 1000.0;
          if (auto r = point(pressure, host, "", {{"attr_stall", str(stall)}}, ts, Json::number(v), true); !r) return r;
        }
      }
      for (std::size_t s = 0; s < kServices.size(); ++s) {
        const Service& svc = kServices[s];
        if (auto r = point(requests, svc.host, svc.name, {}, ts, Json::integer(100 + static_cast<std::int64_t>(rnd_.below(50))), true); !r) return r;
        // The service number adds 1 ms each, which keeps the four curves apart: where the wave is
        // 0 they stand at 12.5, 13.5, 14.5 and 15.5.
        double ms = std::round((12.5 + 5.0 * wave + static_cast<double>(s)) * 100.0) / 100.0;
        if (auto r = point(latency, svc.host, svc.name, {}, ts, Json::number(ms), true); !r) return r;
      }
      // The counter starts above 2^53 and grows by 1024 per step, so a reader must subtract
      // integers to get exact differences.
      if (auto r = point(big, "db-1", "inventory", {}, ts, Json::integer(9007199254740993LL + i * 1024), true); !r) return r;
      if (i % 12 == 0)
        if (auto r = point(hist, "web-1", "frontend", {}, ts, std::nullopt, true); !r) return r;
    }
    return {};
  }

  RecordStore& store_;
  // Held by reference, so the options must outlive the Seeder; seed_store meets this by building
  // and running it in one expression.
  const SeedOptions& o_;
  Random rnd_;
  // Spans in the order they were stored; link_to_earlier_span() relies on the newest being last,
  // and logs() on the order following time.
  std::vector<SpanRef> spans_;
  SeedSummary summary_;
};

}  // namespace

lumo::expected<SeedSummary, std::string> seed_store(RecordStore& store, const SeedOptions& options) {
  return Seeder(store, options).run();
}

}  // namespace lumo::emulator
