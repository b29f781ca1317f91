#include "plugin/signal_frames.h"

#include <array>
#include <utility>

#include "access/typed_values.h"
#include "json/tape_view.h"
#include "json/text_buffer.h"
#include "json/writer.h"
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

// Appends `"prefix+name":"value"` members for each attribute of an attribute object, in name
// order; the value is the decoded typed value's text, or its JSON when it is not a string.
void append_attribute_labels(json::JsonText& out, std::string_view prefix, JsonRef attributes,
                             bool& first, std::vector<json::JsonEntry>& entries,
                             json::JsonText& value) {
  if (!attributes.is_object()) return;
  attributes.sorted_members(entries);
  for (const auto& e : entries) {
    out.put(first ? std::string_view("\"") : std::string_view(",\""));
    first = false;
    out.put(prefix);
    out.put_escaped(e.name);
    out.put("\":\"");
    access::append_decoded_typed_label(out, e.value, value);
    out.put('"');
  }
}

// Member names sort "attributes." < "lumo.collector.id" < "resource." < "scope.", so writing
// the groups in that order keeps the whole object in byte order.
void append_log_labels(json::JsonText& out, const StoredLog& log,
                       std::vector<json::JsonEntry>& entries, json::JsonText& value) {
  out.put('{');
  bool first = true;
  append_attribute_labels(out, "attributes.", log.attributes, first, entries, value);
  out.put(first ? std::string_view("\"lumo.collector.id\":\"")
                : std::string_view(",\"lumo.collector.id\":\""));
  first = false;
  out.put_escaped(log.collector_id);
  out.put('"');
  append_attribute_labels(out, "resource.", log.resource.find("attributes"), first, entries,
                          value);
  append_attribute_labels(out, "scope.", log.scope.find("attributes"), first, entries, value);
  out.put('}');
}

// The text written for the last JSON value seen in one place. Spans of one service repeat
// the same resource, scope and often the same links, so the text of a value that holds the
// very same JSON as the previous one (JsonRef::same_as: the text written depends on nothing
// else) is copied instead of written again. The values must outlive the cache.
class PreviousJsonText {
 public:
  /// \brief The text kept for a value holding the same JSON as `value`, or nothing.
  const std::string* find(JsonRef value) const {
    return kept_ && value_.same_as(value) ? &text_ : nullptr;
  }
  /// \brief Keeps `text` as what was written for `value`.
  void keep(JsonRef value, std::string_view text) {
    kept_ = true;
    value_ = value;
    text_.assign(text);
  }

 private:
  bool kept_ = false;
  JsonRef value_;
  std::string text_;
};

std::string_view string_or_empty(JsonRef value) {
  return value.is_string() ? value.as_string() : std::string_view();
}

std::string_view string_member(JsonRef object, std::string_view name) {
  return string_or_empty(object.find(name));
}

void append_tags_array(json::JsonText& out, JsonRef attributes) {
  out.put('[');
  access::append_attribute_tags(out, attributes, true);
  out.put(']');
}

// The members of a span's resource, scope and status that the frame reads, each object
// walked once.
struct SpanParts {
  JsonRef resource_attributes;
  JsonRef scope_name;
  JsonRef scope_version;
  JsonRef scope_attributes;
  JsonRef status_code;
  JsonRef status_message;
};

SpanParts span_parts(const StoredSpan& span) {
  static constexpr std::array<std::string_view, 3> kScopeMembers{"name", "version",
                                                                 "attributes"};
  static constexpr std::array<std::string_view, 2> kStatusMembers{"code", "message"};
  SpanParts p;
  p.resource_attributes = span.resource.find("attributes");
  const auto [name, version, attributes] = span.scope.find_all(kScopeMembers);
  p.scope_name = name;
  p.scope_version = version;
  p.scope_attributes = attributes;
  const auto [code, message] = span.status.find_all(kStatusMembers);
  p.status_code = code;
  p.status_message = message;
  return p;
}

// The span's own attribute tags, the error tag, then the scope's tags under "otel.scope."
// (reused from `recent`, written there without a leading comma).
void append_span_tags(json::JsonText& out, const StoredSpan& span, const SpanParts& parts,
                      PreviousJsonText& recent) {
  out.put('[');
  bool first = access::append_attribute_tags(out, span.attributes, true);
  if (parts.status_code.is_string() && parts.status_code.as_string() == "error") {
    if (!first) out.put(',');
    first = false;
    out.put(R"({"key":"error","type":"boolean","value":true})");
  }
  const JsonRef scope = parts.scope_attributes;
  if (scope.is_object() && !scope.empty()) {
    if (!first) out.put(',');
    if (const std::string* text = recent.find(scope)) {
      out.put(*text);
    } else {
      const std::size_t from = out.size();
      access::append_attribute_tags(out, scope, true, "otel.scope.");
      recent.keep(scope, out.view().substr(from));
    }
  }
  out.put(']');
}

// The span's events as Grafana's trace view reads them; an error message on a bad event.
std::string_view append_span_logs(json::JsonText& out, const StoredSpan& span) {
  std::string_view error;
  out.put('[');
  bool first_event = true;
  span.events.for_each_element([&](JsonRef event) {
    if (!error.empty()) return;
    static constexpr std::array<std::string_view, 3> kEventMembers{"timestamp_ns", "name",
                                                                   "attributes"};
    const auto [ts, name, attributes] = event.find_all(kEventMembers);
    if (!ts.is_string()) {
      error = kEventTimestampMissing;
      return;
    }
    const auto ns = parse_decimal_u64(ts.as_string());
    if (!ns) {
      error = kInvalidEventTimestamp;
      return;
    }
    if (!first_event) out.put(',');
    first_event = false;
    out.put(R"({"fields":[)");
    const bool first = access::append_attribute_tags(out, attributes, true);
    if (!first) out.put(',');
    out.put(R"({"key":"event","value":)");
    json::append_json(out, name);
    out.put(R"(}],"name":)");
    json::append_json(out, name);
    out.put(R"(,"timestamp":)");
    out.put_double(static_cast<double>(*ns) / 1e6);
    out.put('}');
  });
  out.put(']');
  return error;
}

void append_span_references(json::JsonText& out, const StoredSpan& span) {
  out.put('[');
  bool first = true;
  span.links.for_each_element([&](JsonRef link) {
    if (!first) out.put(',');
    first = false;
    static constexpr std::array<std::string_view, 3> kLinkMembers{"span_id", "attributes",
                                                                  "trace_id"};
    const auto [span_id, attributes, trace_id] = link.find_all(kLinkMembers);
    out.put(R"({"spanID":)");
    json::append_json(out, span_id);
    out.put(R"(,"tags":)");
    append_tags_array(out, attributes);
    out.put(R"(,"traceID":)");
    json::append_json(out, trace_id);
    out.put('}');
  });
  out.put(']');
}

// 1 for "ok", 2 for "error", 0 otherwise, from the status `code` member.
std::int32_t status_code(JsonRef code) {
  if (!code.is_string()) return 0;
  if (code.as_string() == "ok") return 1;
  if (code.as_string() == "error") return 2;
  return 0;
}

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

lumo::expected<Frames, std::string> log_frames(access::SignalPage<StoredLog> page) {
  auto& records = page.records;
  const std::size_t rows = records.size();
  std::size_t body_bytes = 0;
  for (const StoredLog& log : records) {
    if (!instant_of_ms(log.timestamp_ms).valid) {
      return lumo::unexpected(std::string(kLogTimestampRange));
    }
    body_bytes += log.body_text.size();
  }

  grafana::Frame frame("Logs");
  auto& timestamp = frame.add_field(grafana::Field::time("timestamp", grafana::Nullable::yes));
  auto& body = frame.add_field(grafana::Field::text("body"));
  auto& severity = frame.add_field(grafana::Field::text("severity"));
  auto& id = frame.add_field(grafana::Field::text("id"));
  auto& labels = frame.add_field(grafana::Field::text("labels"));
  auto& trace_id = frame.add_field(grafana::Field::text("traceID"));
  auto& span_id = frame.add_field(grafana::Field::text("spanID"));
  timestamp.reserve(rows);
  body.reserve(rows, body_bytes);
  severity.reserve(rows, rows * 5);
  id.reserve(rows, rows * 16);
  trace_id.reserve(rows, rows * 32);
  span_id.reserve(rows, rows * 16);

  std::vector<json::JsonEntry> entries;
  json::JsonText value;
  json::JsonText text;
  // One pass over the page; each record is released once its row is written, so the page and
  // the frame are never both whole in memory.
  bool sized = false;
  for (StoredLog& log : records) {
    const FrameInstant at = instant_of_ms(log.timestamp_ms);
    if (at.ns) {
      timestamp.append_time(*at.ns);
    } else {
      timestamp.append_null();
    }
    body.append_text(log.body_text);
    severity.append_text(severity_level(log.severity_number));
    id.append_text(log.record_id);
    text.clear();
    append_log_labels(text, log, entries, value);
    if (!sized) {
      // Records of one page carry much the same labels: size the column by the first.
      labels.reserve(rows, rows * (text.size() + text.size() / 4 + 16));
      sized = true;
    }
    labels.append_text(text.view());
    trace_id.append_text(log.trace_id);
    span_id.append_text(log.span_id);
    log = StoredLog{};
  }
  frame.meta = signal_frame_meta(Signal::logs, kLogJsonFields, page.next_page_token, false);
  Frames out;
  out.push_back(std::move(frame));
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

TraceColumns add_trace_columns(grafana::Frame& frame, std::size_t rows) {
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
  for (grafana::Field* f : {&c.trace_id, &c.span_id, &c.parent_span_id, &c.operation_name,
                            &c.service_name, &c.service_namespace, &c.kind, &c.status_message,
                            &c.library_name, &c.library_version, &c.trace_state}) {
    f->reserve(rows, rows * 24);
  }
  c.start_time.reserve(rows);
  c.duration.reserve(rows);
  c.status_code.reserve(rows);
  return c;
}

// Writes JSON text columns through one scratch buffer.
class JsonColumnWriter {
 public:
  explicit JsonColumnWriter(std::size_t rows) : rows_(rows) {}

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
      write(start());
      append(field);
      return;
    }
    if (const std::string* reused = recent.find(value)) {
      field.append_text(*reused);
      return;
    }
    write(start());
    recent.keep(value, text_.view());
    append(field);
  }

 private:
  std::size_t rows_;
  json::JsonText text_;
};

// The JSON columns, one column at a time, in the order their failures are reported; the
// first span whose events cannot be read fails the frame with its message.
std::string_view append_trace_json_columns(const TraceColumns& c, std::span<const StoredSpan> spans,
                                           std::span<const SpanParts> parts) {
  JsonColumnWriter json(spans.size());
  PreviousJsonText recent_resource;
  for (const SpanParts& p : parts) {
    const JsonRef attributes = p.resource_attributes;
    json.append_reused(c.service_tags, recent_resource, attributes,
                       [&](json::JsonText& out) { append_tags_array(out, attributes); });
  }
  PreviousJsonText recent_scope;
  for (std::size_t row = 0; row < spans.size(); ++row) {
    append_span_tags(json.start(), spans[row], parts[row], recent_scope);
    json.append(c.tags);
  }
  for (const StoredSpan& span : spans) {
    if (auto error = append_span_logs(json.start(), span); !error.empty()) return error;
    json.append(c.logs);
  }
  PreviousJsonText recent_links;
  for (const StoredSpan& span : spans) {
    json.append_reused(c.references, recent_links, span.links,
                       [&](json::JsonText& out) { append_span_references(out, span); });
  }
  return {};
}

// startTime in milliseconds; false when a span's start is not a decimal that fits 64 bits.
bool append_start_times(grafana::Field& start_time, std::span<const StoredSpan> spans) {
  for (const StoredSpan& span : spans) {
    const auto ns = parse_decimal_u64(span.start_ns);
    if (!ns) return false;
    start_time.append_float64(static_cast<double>(*ns) / 1e6);
  }
  return true;
}

// The columns read straight from each span, which cannot fail.
void append_span_columns(const TraceColumns& c, std::span<const StoredSpan> spans,
                         std::span<const SpanParts> parts) {
  static constexpr std::array<std::string_view, 2> kServiceMembers{"service.name",
                                                                   "service.namespace"};
  for (std::size_t row = 0; row < spans.size(); ++row) {
    const StoredSpan& span = spans[row];
    const SpanParts& p = parts[row];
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

lumo::expected<Frames, std::string> trace_frames(access::SignalPage<StoredSpan> page,
                                                 bool trace_id_given) {
  const auto& spans = page.records;
  grafana::Frame frame("Trace");
  const TraceColumns columns = add_trace_columns(frame, spans.size());
  std::vector<SpanParts> parts;
  parts.reserve(spans.size());
  for (const StoredSpan& span : spans) parts.push_back(span_parts(span));

  if (auto error = append_trace_json_columns(columns, spans, parts); !error.empty()) {
    return lumo::unexpected(std::string(error));
  }
  if (!append_start_times(columns.start_time, spans)) {
    return lumo::unexpected(std::string(kInvalidStartTimestamp));
  }
  append_span_columns(columns, spans, parts);
  frame.meta =
      signal_frame_meta(Signal::traces, kTraceJsonFields, page.next_page_token, trace_id_given);
  Frames out;
  out.push_back(std::move(frame));
  return out;
}

TargetResult run_log_target(const TargetInput& in, std::uint64_t start_ms, std::uint64_t end_ms) {
  const Query& q = in.query;
  std::optional<std::string_view> search;
  if (!access::trim_white_space(q.search).empty()) search = q.search;
  auto page = access::list_logs(in.context, in.connection, static_cast<std::int64_t>(start_ms),
                                static_cast<std::int64_t>(end_ms), search, q.severity, q.labels,
                                q.limit, q.page_token);
  // Any failure of the listing reads the same to the user; the cause is dropped.
  if (!page) return lumo::unexpected(std::string(kLogQueryFailed));
  return log_frames(std::move(*page));
}

TargetResult run_trace_lookup_target(const TargetInput& in, std::uint64_t start_ms,
                                     std::uint64_t end_ms) {
  const Query& q = in.query;
  std::optional<std::string_view> search;
  if (!access::trim_white_space(q.search).empty()) search = q.search;
  auto page = access::lookup_trace(in.context, in.connection, static_cast<std::int64_t>(start_ms),
                                   static_cast<std::int64_t>(end_ms), q.trace_id, search, q.labels,
                                   q.limit, q.page_token);
  if (!page) return lumo::unexpected(std::string(kTraceQueryFailed));
  return trace_frames(std::move(*page), true);
}

}  // namespace lumo::plugin
