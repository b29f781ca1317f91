#include "plugin/signal_json.h"

#include <array>

#include "access/typed_values.h"
#include "plugin/signal_frames.h"

namespace lumo::plugin {

using access::StoredLog;
using access::StoredSpan;
using json::JsonRef;

const std::string* PreviousJsonText::reuse(JsonRef value) {
  if (!kept_ || !value_.same_as(value)) return nullptr;
  value_ = value;
  return &text_;
}

void PreviousJsonText::keep(JsonRef value, std::string_view text) {
  kept_ = true;
  value_ = value;
  text_.assign(text);
}

void PreviousJsonText::forget() {
  kept_ = false;
  value_ = JsonRef();
}

namespace {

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

}  // namespace

// Member names sort "attributes." < "lumo.collector.id" < "resource." < "scope.", so writing
// the groups in that order keeps the whole object in byte order. The resource and scope
// groups always follow the collector, so each is written with a leading comma, and its text
// depends on nothing but its attributes.
void LogLabelWriter::append(json::JsonText& out, const StoredLog& log) {
  out.put('{');
  bool first = true;
  append_attribute_labels(out, "attributes.", log.attributes, first, entries_, value_);
  out.put(first ? std::string_view("\"lumo.collector.id\":\"")
                : std::string_view(",\"lumo.collector.id\":\""));
  first = false;
  out.put_escaped(log.collector_id);
  out.put('"');
  append_group(out, "resource.", log.resource.find("attributes"), recent_resource_);
  append_group(out, "scope.", log.scope.find("attributes"), recent_scope_);
  out.put('}');
}

void LogLabelWriter::append_group(json::JsonText& out, std::string_view prefix,
                                  JsonRef attributes, PreviousJsonText& recent) {
  if (const std::string* text = recent.reuse(attributes)) {
    out.put(*text);
    return;
  }
  const std::size_t from = out.size();
  bool first = false;
  append_attribute_labels(out, prefix, attributes, first, entries_, value_);
  recent.keep(attributes, out.view().substr(from));
}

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
    if (const std::string* text = recent.reuse(scope)) {
      out.put(*text);
    } else {
      const std::size_t from = out.size();
      access::append_attribute_tags(out, scope, true, "otel.scope.");
      recent.keep(scope, out.view().substr(from));
    }
  } else {
    recent.forget();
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


}  // namespace lumo::plugin
