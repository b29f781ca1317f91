// The stored log records and spans the signal benchmarks feed the pipeline: made in memory,
// so that every run (and the Go peer, through the files bench/peer writes) sees the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumo::bench {

// value_json goes in verbatim, so it must already be finished JSON: typed("integer", "8443") gives
// {"type":"integer","value":8443}, while text has to pass through str() first.
inline std::string typed(const char* type, const std::string& value_json) {
  return std::string("{\"type\":\"") + type + "\",\"value\":" + value_json + "}";
}
// Adds the quotes and escapes nothing, so s must hold no quote, backslash or control character.
inline std::string str(const std::string& s) { return "\"" + s + "\""; }

// Fixed-width lower-case hex, filled from the right: hex(7919, 8) is 00001eef. Digits beyond the
// width are dropped from the top, and a width over 16 just gets more leading zeros.
inline std::string hex(std::uint64_t x, int digits) {
  static const char* d = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, x >>= 4) out[static_cast<std::size_t>(i)] = d[x & 15];
  return out;
}

// Text of roughly `bytes` bytes, words like a log line.
inline std::string body_of(std::size_t bytes, std::uint64_t seed) {
  std::string out = "request completed for order " + std::to_string(seed);
  // The multiplier spreads neighbouring seeds apart; the + 1 keeps seed 0 from starting at zero, a
  // state the shifts and xors below could never leave.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out += " payload " + hex(x, 8);
  }
  // Cuts the overshoot, so the size is exact: for seed 0 and 48 bytes the text grows 29, 46, 63
  // and is cut to 48.
  out.resize(bytes);
  return out;
}

// Depends on its arguments alone, which keeps runs comparable. The body is written twice, so one
// more body byte makes the record two bytes longer.
inline std::string log_record(int i, std::size_t body_bytes) {
  const std::string body = body_of(body_bytes, static_cast<std::uint64_t>(i));
  // Milliseconds; six more digits make nanoseconds. Record 3 gets timestamp_ns 1700000000003000123
  // and is observed 1,377 ns later.
  const std::string ts = std::to_string(1'700'000'000'000 + i);
  // lumo.request.id starts at 2^53 + 1, the first integer a double cannot hold, so a reader going
  // through double would change record 0's id.
  return "{\"schema_version\":2,\"signal\":\"logs\",\"record_id\":\"rec-" + hex(static_cast<std::uint64_t>(i), 8) +
         "\",\"collector_id\":\"col-1\",\"timestamp_ms\":" + ts + ",\"timestamp_ns\":\"" + ts +
         "000123\",\"observed_timestamp_ns\":\"" + ts + "001500\",\"severity_number\":" +
         std::to_string(i % 25) + ",\"severity_text\":\"INFO\",\"body_text\":" + str(body) +
         ",\"body\":" + str(body) + ",\"trace_id\":\"" + hex(static_cast<std::uint64_t>(i) * 7919, 32) +
         "\",\"span_id\":\"" + hex(static_cast<std::uint64_t>(i) * 31, 16) +
         "\",\"flags\":1,\"resource\":{\"attributes\":{"
         "\"service.name\":" + typed("string", str("checkout")) +
         ",\"host.name\":" + typed("string", str("web-" + std::to_string(i % 4))) +
         ",\"service.version\":" + typed("string", str("1.4.2")) +
         "}},\"scope\":{\"name\":\"lumo.logger\",\"version\":\"1.4.0\",\"attributes\":{"
         "\"env\":" + typed("string", str("prod")) +
         ",\"region\":" + typed("string", str("eu-west-1")) +
         "}},\"attributes\":{"
         "\"http.route\":" + typed("string", str("/api/v1/items")) +
         ",\"http.method\":" + typed("string", str("GET")) +
         ",\"http.status_code\":" + typed("integer", std::to_string(200 + i % 5)) +
         ",\"lumo.request.id\":" + typed("integer", std::to_string(9007199254740993LL + i)) +
         ",\"lumo.latency.ms\":" + typed("double", std::to_string(0.5 + (i % 40) * 1.25)) +
         ",\"lumo.cache.hit\":" + typed("boolean", i % 2 ? "true" : "false") +
         ",\"user\":" + typed("map", "{\"id\":" + typed("integer", std::to_string(i % 90)) +
                                      ",\"name\":" + typed("string", str("user-" + std::to_string(i % 90))) + "}") +
         "},\"dropped_attributes_count\":0,\"event_name\":\"\"}";
}

inline std::string span_record(int i) {
  // The step is 3 ns over a millisecond, so the nanosecond digits differ between spans while
  // start_ms rises by one: span 2 starts 2,000,006 ns after span 0, with start_ms 2 higher.
  const std::uint64_t start = 1'700'000'000'000'000'000ull + static_cast<std::uint64_t>(i) * 1'000'003;
  // k varies just the status code and the retry flag, which is true when k divides by 3. The byte
  // count is 2^53 + 3, again not representable as a double.
  auto attrs = [&](int k) {
    return "{\"http.method\":" + typed("string", str("POST")) +
           ",\"http.status_code\":" + typed("integer", std::to_string(200 + k % 5)) +
           ",\"net.peer.port\":" + typed("integer", "8443") +
           ",\"lumo.retry\":" + typed("boolean", k % 3 ? "false" : "true") +
           ",\"lumo.sample.ratio\":" + typed("double", "0.5") +
           ",\"lumo.request.bytes\":" + typed("integer", "9007199254740995") + "}";
  };
  // Event k lies k microseconds after the span's start, so events 1 and 2 used below fall well
  // inside its 5 ms.
  auto event = [&](int k) {
    return "{\"timestamp_ns\":\"" + std::to_string(start + 1000 * static_cast<std::uint64_t>(k)) +
           "\",\"name\":\"cache miss\",\"attributes\":{\"event.sequence\":" +
           typed("integer", std::to_string(k)) + ",\"exception.type\":" +
           typed("string", str("TimeoutError")) + "}}";
  };
  // Integer division puts eight neighbours in one trace: spans 8 to 15 share the id ending in
  // 1eef. The end times and duration_ns spell out the same 5 ms separately and have to change
  // together. Every seventh span, from 0, has status error.
  return "{\"schema_version\":2,\"signal\":\"traces\",\"collector_id\":\"col-1\",\"trace_id\":\"" +
         hex(static_cast<std::uint64_t>(i / 8) * 7919, 32) + "\",\"span_id\":\"" +
         hex(static_cast<std::uint64_t>(i) * 31 + 1, 16) + "\",\"parent_span_id\":\"" +
         hex(static_cast<std::uint64_t>(i) * 31, 16) +
         "\",\"trace_state\":\"lumo=1\",\"name\":\"GET /api/v1/items\",\"kind\":\"server\","
         "\"start_ms\":" + std::to_string(start / 1'000'000) + ",\"end_ms\":" +
         std::to_string(start / 1'000'000 + 5) + ",\"start_ns\":\"" + std::to_string(start) +
         "\",\"end_ns\":\"" + std::to_string(start + 5'000'000) +
         "\",\"duration_ns\":5000000,\"status\":{\"code\":\"" + (i % 7 ? "ok" : "error") +
         "\",\"message\":\"\"},\"resource\":{\"attributes\":{\"service.name\":" +
         typed("string", str("checkout")) + ",\"service.namespace\":" + typed("string", str("shop")) +
         ",\"host.name\":" + typed("string", str("web-1")) +
         "}},\"scope\":{\"name\":\"lumo.tracer\",\"version\":\"2.1.0\",\"attributes\":{\"env\":" +
         typed("string", str("prod")) + "}},\"attributes\":" + attrs(i) + ",\"events\":[" +
         event(1) + "," + event(2) + "],\"links\":[{\"trace_id\":\"" + hex(99, 32) +
         "\",\"span_id\":\"" + hex(7, 16) + "\",\"attributes\":{\"link.reason\":" +
         typed("string", str("retry of earlier request")) + "}}],\"flags\":1,"
         "\"dropped_attributes_count\":0,\"dropped_events_count\":0,\"dropped_links_count\":0}";
}

/// \brief 1,000 log records of about 1 KiB, a dozen attributes each.
inline std::vector<std::string> small_log_records() {
  std::vector<std::string> r;
  for (int i = 0; i < 1000; ++i) r.push_back(log_record(i, 48));
  return r;
}

/// \brief 128 log records of about 256 KiB (32 MiB): body text and body both hold the long
/// line, as collectors write them.
inline std::vector<std::string> large_log_records() {
  std::vector<std::string> r;
  // 2 x 130,000 bytes of text in 128 records is 33,280,000 bytes, or 31.7 MiB, before the other
  // fields.
  for (int i = 0; i < 128; ++i) r.push_back(log_record(i, 130'000));
  return r;
}

/// \brief 1,000 spans with events, links and attributes, eight to a trace.
inline std::vector<std::string> span_records() {
  std::vector<std::string> r;
  for (int i = 0; i < 1000; ++i) r.push_back(span_record(i));
  return r;
}

}  // namespace lumo::bench
