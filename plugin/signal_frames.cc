#include "plugin/signal_frames.h"

#include <array>
#include <utility>

#include "json/tape_view.h"
#include "json/text_buffer.h"
#include "json/writer.h"
#include "plugin/signal_json.h"
#include "plugin/targets.h"

namespace lumo::plugin {
namespace {

using json::JsonRef;
using access::StoredLog;
using access::StoredSpan;

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's days_from_civil).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kMsPerDay = 86'400'000;
// The calendar Grafana's time values come from spans the years -262144 to 262143.
constexpr std::int64_t kFirstInstantMs = days_from_civil(-262144, 1, 1) * kMsPerDay;
constexpr std::int64_t kLastInstantMs = (days_from_civil(262143, 12, 31) + 1) * kMsPerDay - 1;

constexpr std::array<std::string_view, 1> kLogJsonFields{"labels"};
constexpr std::array<std::string_view, 4> kTraceJsonFields{"serviceTags", "tags", "logs",
                                                           "references"};

}  // namespace

FrameInstant instant_of_ms(std::int64_t ms) {
  if (ms < kFirstInstantMs || ms > kLastInstantMs) return FrameInstant{};
  FrameInstant out;
  out.valid = true;
  std::int64_t ns = 0;
  if (!__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) out.ns = ns;
  return out;
}

std::string_view severity_level(std::int64_t n) {
  if (n >= 1 && n <= 4) return "trace";
  if (n >= 5 && n <= 8) return "debug";
  if (n >= 9 && n <= 12) return "info";
  if (n >= 13 && n <= 16) return "warn";
  if (n >= 17 && n <= 20) return "error";
  if (n >= 21 && n <= 24) return "critical";
  return "unknown";
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  if (text.size() <= 19) {
    // Nineteen digits cannot overflow.
    for (char c : text) {
      const auto d = static_cast<unsigned>(c - '0');
      if (d > 9) return std::nullopt;
      value = value * 10 + d;
    }
    return value;
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

grafana::FrameMeta signal_frame_meta(Signal signal,
                                     std::span<const std::string_view> json_fields,
                                     std::string_view page_token, bool complete_trace) {
  grafana::FrameMeta meta;
  meta.preferred_visualisation = signal == Signal::traces ? "trace" : "logs";
  json::Array fields;
  fields.reserve(json_fields.size());
  for (std::string_view f : json_fields) fields.emplace_back(f);
  // The token travels as the byte list the query's pageToken accepts, so the editor can pass
  // it back unchanged.
  json::Array token;
  token.reserve(page_token.size());
  for (char c : page_token) token.emplace_back(static_cast<std::uint64_t>(static_cast<unsigned char>(c)));
  meta.custom = json::Value::object({
      {"completeTrace", json::Value(complete_trace)},
      {"hasMore", json::Value(!page_token.empty())},
      {"lumoJsonFields", json::Value(std::move(fields))},
      {"lumoSignal", json::Value(signal_name(signal))},
      {"nextPageToken", json::Value(std::move(token))},
  });
  if (!page_token.empty()) {
    meta.notices.push_back(
        grafana::Notice{grafana::NoticeSeverity::warning, std::string(kMoreResultsNotice), {}, 0});
  }
  return meta;
}

LogFrameBuilder::LogFrameBuilder()
    : frame_("Logs"),
      timestamp_(frame_.add_field(grafana::Field::time("timestamp", grafana::Nullable::yes))),
      body_(frame_.add_field(grafana::Field::text("body"))),
      severity_(frame_.add_field(grafana::Field::text("severity"))),
      id_(frame_.add_field(grafana::Field::text("id"))),
      labels_(frame_.add_field(grafana::Field::text("labels"))),
      trace_id_(frame_.add_field(grafana::Field::text("traceID"))),
      span_id_(frame_.add_field(grafana::Field::text("spanID"))) {}

void LogFrameBuilder::expect(std::size_t records) {
  rows_ = records;
  timestamp_.reserve(records);
  severity_.reserve(records, records * 5);
  id_.reserve(records, records * 16);
  trace_id_.reserve(records, records * 32);
  span_id_.reserve(records, records * 16);
}

void LogFrameBuilder::take(const StoredLog& log) {
  if (failed_) return;
  const FrameInstant at = instant_of_ms(log.timestamp_ms);
  if (!at.valid) {
    // The frame fails, but the page is read on: a failure of the retrieval comes first.
    failed_ = true;
    return;
  }
  if (at.ns) {
    timestamp_.append_time(*at.ns);
  } else {
    timestamp_.append_null();
  }
  text_.clear();
  label_writer_.append(text_, log);
  if (body_.size() == 0) {
    // Records of one page carry much the same labels: size the column by the first.
    const std::size_t rows = std::max<std::size_t>(rows_, 1);
    labels_.reserve(rows, rows * (text_.size() + text_.size() / 4 + 16));
  }
  reserve_body(log.body_text.size());
  body_.append_text(log.body_text);
  body_bytes_ += log.body_text.size();
  severity_.append_text(severity_level(log.severity_number));
  id_.append_text(log.record_id);
  labels_.append_text(text_.view());
  trace_id_.append_text(log.trace_id);
  span_id_.append_text(log.span_id);
}

// Bodies are most of a page's bytes and vary in length. When the next one does not fit, the
// column is sized for the rest of the page by the bodies so far, so that a page of large
// records grows the column a few times by what it needs rather than doubling it.
void LogFrameBuilder::reserve_body(std::size_t next) {
  const std::size_t need = body_bytes_ + next;
  if (need <= body_reserved_) return;
  const std::size_t rows_so_far = body_.size() + 1;
  const std::size_t rows = std::max(rows_, rows_so_far);
  const std::size_t per_row = need / rows_so_far;
  body_reserved_ = need + (rows - rows_so_far) * per_row + need / 8 + 64;
  body_.reserve(rows, body_reserved_);
}

lumo::expected<Frames, std::string> LogFrameBuilder::finish(std::string_view page_token) && {
  if (failed_) return lumo::unexpected(std::string(kLogTimestampRange));
  frame_.meta = signal_frame_meta(Signal::logs, kLogJsonFields, page_token, false);
  Frames out;
  out.push_back(std::move(frame_));
  return out;
}

namespace {

// The "Trace" frame's columns, in frame order.
struct TraceColumns {
  grafana::Field& trace_id;
  grafana::Field& span_id;
  grafana::Field& parent_span_id;
  grafana::Field& operation_name;
  grafana::Field& service_name;
  grafana::Field& service_namespace;
  grafana::Field& service_tags;
  grafana::Field& start_time;
  grafana::Field& duration;
  grafana::Field& logs;
  grafana::Field& references;
  grafana::Field& tags;
  grafana::Field& kind;
  grafana::Field& status_code;
  grafana::Field& status_message;
  grafana::Field& library_name;
  grafana::Field& library_version;
  grafana::Field& trace_state;
};

void reserve_trace_columns(const TraceColumns& c, std::size_t rows) {
  for (grafana::Field* f : {&c.trace_id, &c.span_id, &c.parent_span_id, &c.operation_name,
                            &c.service_name, &c.service_namespace, &c.kind, &c.status_message,
                            &c.library_name, &c.library_version, &c.trace_state}) {
    f->reserve(rows, rows * 24);
  }
  c.start_time.reserve(rows);
  c.duration.reserve(rows);
  c.status_code.reserve(rows);
}

TraceColumns add_trace_columns(grafana::Frame& frame) {
  // Braced initialisation runs in order, so the fields are added in frame order.
  TraceColumns c{
      frame.add_field(grafana::Field::text("traceID")),
      frame.add_field(grafana::Field::text("spanID")),
      frame.add_field(grafana::Field::text("parentSpanID")),
      frame.add_field(grafana::Field::text("operationName")),
      frame.add_field(grafana::Field::text("serviceName")),
      frame.add_field(grafana::Field::text("serviceNamespace")),
      frame.add_field(grafana::Field::text("serviceTags")),
      frame.add_field(grafana::Field::float64("startTime")),
      frame.add_field(grafana::Field::float64("duration")),
      frame.add_field(grafana::Field::text("logs")),
      frame.add_field(grafana::Field::text("references")),
      frame.add_field(grafana::Field::text("tags")),
      frame.add_field(grafana::Field::text("kind")),
      frame.add_field(grafana::Field::int32("statusCode")),
      frame.add_field(grafana::Field::text("statusMessage")),
      frame.add_field(grafana::Field::text("instrumentationLibraryName")),
      frame.add_field(grafana::Field::text("instrumentationLibraryVersion")),
      frame.add_field(grafana::Field::text("traceState")),
  };
  return c;
}

// Writes JSON text columns through one scratch buffer.
class JsonColumnWriter {
 public:
  /// How many rows each column will hold.
  void expect(std::size_t rows) { rows_ = rows; }

  /// The scratch text, cleared; the next append() takes what is written into it.
  json::JsonText& start() {
    text_.clear();
    return text_;
  }

  void append(grafana::Field& field) {
    // Spans of one trace carry much the same JSON: size each column by its first row.
    if (field.size() == 0) field.reserve(rows_, rows_ * (text_.size() + text_.size() / 4 + 16));
    field.append_text(text_.view());
  }

  /// Spans of one service repeat its resource, scope and often links: the text written for
  /// an equal `value` a moment ago is reused instead of written again.
  template <class Write>
  void append_reused(grafana::Field& field, PreviousJsonText& recent, JsonRef value,
                     Write&& write) {
    if (value.empty()) {
      recent.forget();
      write(start());
      append(field);
      return;
    }
    if (const std::string* reused = recent.reuse(value)) {
      field.append_text(*reused);
      return;
    }
    write(start());
    recent.keep(value, text_.view());
    append(field);
  }

 private:
  std::size_t rows_ = 0;
  json::JsonText text_;
};

// The columns read straight from a span, which cannot fail.
void append_span_row(const TraceColumns& c, const StoredSpan& span, const SpanParts& p) {
  static constexpr std::array<std::string_view, 2> kServiceMembers{"service.name",
                                                                   "service.namespace"};
  {
    c.trace_id.append_text(span.trace_id);
    c.span_id.append_text(span.span_id);
    c.parent_span_id.append_text(span.parent_span_id);
    c.operation_name.append_text(span.name);
    const auto [service, service_ns] = p.resource_attributes.find_all(kServiceMembers);
    c.service_name.append_text(string_member(service, "value"));
    c.service_namespace.append_text(string_member(service_ns, "value"));
    c.duration.append_float64(static_cast<double>(span.duration_ns) / 1e6);
    c.kind.append_text(span.kind);
    c.status_code.append_int32(status_code(p.status_code));
    c.status_message.append_text(string_or_empty(p.status_message));
    c.library_name.append_text(string_or_empty(p.scope_name));
    c.library_version.append_text(string_or_empty(p.scope_version));
    c.trace_state.append_text(span.trace_state);
  }
}

}  // namespace

struct TraceFrameBuilder::State {
  grafana::Frame frame{"Trace"};
  TraceColumns columns = add_trace_columns(frame);
  JsonColumnWriter json;
  PreviousJsonText recent_resource;
  PreviousJsonText recent_scope;
  PreviousJsonText recent_links;
  json::JsonText events;                 // a span's events, once the frame has failed
  std::string_view events_error;         // the first span whose events cannot be read
  bool start_failed = false;             // a span whose start cannot be read
};

TraceFrameBuilder::TraceFrameBuilder() : state_(std::make_unique<State>()) {}
TraceFrameBuilder::~TraceFrameBuilder() = default;

void TraceFrameBuilder::expect(std::size_t spans) {
  reserve_trace_columns(state_->columns, spans);
  state_->json.expect(spans);
}

// A span's row, the JSON columns first. A span whose events cannot be read fails the frame
// with its message, whatever any other span holds; a start that cannot be read fails it
// otherwise. Once the frame has failed, spans are only checked for unreadable events.
void TraceFrameBuilder::take(const StoredSpan& span) {
  State& s = *state_;
  if (!s.events_error.empty()) return;
  if (s.start_failed) {
    s.events.clear();
    s.events_error = append_span_logs(s.events, span);
    return;
  }
  const TraceColumns& c = s.columns;
  const SpanParts parts = span_parts(span);
  const JsonRef resource = parts.resource_attributes;
  s.json.append_reused(c.service_tags, s.recent_resource, resource,
                       [&](json::JsonText& out) { append_tags_array(out, resource); });
  append_span_tags(s.json.start(), span, parts, s.recent_scope);
  s.json.append(c.tags);
  if (auto error = append_span_logs(s.json.start(), span); !error.empty()) {
    s.events_error = error;
    return;
  }
  s.json.append(c.logs);
  s.json.append_reused(c.references, s.recent_links, span.links,
                       [&](json::JsonText& out) { append_span_references(out, span); });
  const auto start_ns = parse_decimal_u64(span.start_ns);
  if (!start_ns) {
    s.start_failed = true;
    return;
  }
  c.start_time.append_float64(static_cast<double>(*start_ns) / 1e6);
  append_span_row(c, span, parts);
}

lumo::expected<Frames, std::string> TraceFrameBuilder::finish(std::string_view page_token,
                                                              bool trace_id_given) && {
  State& s = *state_;
  if (!s.events_error.empty()) return lumo::unexpected(std::string(s.events_error));
  if (s.start_failed) return lumo::unexpected(std::string(kInvalidStartTimestamp));
  s.frame.meta = signal_frame_meta(Signal::traces, kTraceJsonFields, page_token, trace_id_given);
  Frames out;
  out.push_back(std::move(s.frame));
  return out;
}

TargetResult run_log_target(const TargetInput& in, std::uint64_t start_ms, std::uint64_t end_ms) {
  const Query& q = in.query;
  std::optional<std::string_view> search;
  if (!access::trim_white_space(q.search).empty()) search = q.search;
  LogFrameBuilder frame;
  auto token = access::stream_logs(in.context, in.connection, static_cast<std::int64_t>(start_ms),
                                   static_cast<std::int64_t>(end_ms), search, q.severity,
                                   q.labels, q.limit, q.page_token, frame);
  // Any failure of the listing reads the same to the user; the cause is dropped.
  if (!token) return lumo::unexpected(worded_failure(kLogQueryFailed, token.error()));
  return std::move(frame).finish(*token);
}

TargetResult run_trace_lookup_target(const TargetInput& in, std::uint64_t start_ms,
                                     std::uint64_t end_ms) {
  // The range is accepted but does not restrict the lookup.
  (void)start_ms;
  (void)end_ms;
  const Query& q = in.query;
  std::optional<std::string_view> search;
  if (!access::trim_white_space(q.search).empty()) search = q.search;
  TraceFrameBuilder frame;
  auto token = access::stream_trace(in.context, in.connection, q.trace_id, search, q.labels,
                                    q.limit, q.page_token, frame);
  if (!token) return lumo::unexpected(worded_failure(kTraceQueryFailed, token.error()));
  return std::move(frame).finish(*token, true);
}

}  // namespace lumo::plugin
