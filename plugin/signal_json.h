// The JSON texts the Logs and Trace frames carry in text fields: a log's labels, and a span's
// tags, events ("logs") and links ("references"), written the way Grafana's log and trace
// views read them. Objects are compact with members in byte order.
//
// Records of one page mostly repeat the same resource, scope and links, so the writers keep
// the text they wrote for the last such value and copy it when the next record holds the
// very same JSON (PreviousJsonText). The value kept must stay readable until the next call:
// records that own their storage, or records read in passing (the record before is kept
// alive).
//
//   lumo::plugin::LogLabelWriter labels;            // one per frame
//   json::JsonText text;
//   labels.append(text, log);   // {"attributes.http.route":"/api","lumo.collector.id":"c1",...}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "access/record_decoder.h"
#include "json/tape_view.h"
#include "json/text_buffer.h"

namespace lumo::plugin {

/// \brief The text written for the last JSON value seen in one place. The text written
/// depends on nothing but the value, so a value holding the very same JSON (JsonRef::same_as)
/// takes a copy of it instead of being written again.
class PreviousJsonText {
 public:
  /// \brief The text kept for a value holding the same JSON as `value`, or nothing. On a
  /// match `value` becomes the value kept, so the one before may go.
  const std::string* reuse(json::JsonRef value);
  /// \brief Keeps `text` as what was written for `value`.
  void keep(json::JsonRef value, std::string_view text);
  /// \brief Drops the value kept, for a record that did not consult this text (its value may
  /// not outlive the next record).
  void forget();

 private:
  bool kept_ = false;
  json::JsonRef value_;
  std::string text_;
};

/// \brief Writes a log's "labels" object: its attributes under "attributes.", its collector
/// as "lumo.collector.id", its resource's and scope's attributes under "resource." and
/// "scope."; each value the decoded typed value's text, or its JSON when not a string.
class LogLabelWriter {
 public:
  void append(json::JsonText& out, const access::StoredLog& log);

 private:
  void append_group(json::JsonText& out, std::string_view prefix, json::JsonRef attributes,
                    PreviousJsonText& recent);

  std::vector<json::JsonEntry> entries_;
  json::JsonText value_;
  PreviousJsonText recent_resource_;
  PreviousJsonText recent_scope_;
};

/// \brief The members of a span's resource, scope and status that the frame reads, each
/// object walked once.
struct SpanParts {
  json::JsonRef resource_attributes;
  json::JsonRef scope_name;
  json::JsonRef scope_version;
  json::JsonRef scope_attributes;
  json::JsonRef status_code;
  json::JsonRef status_message;
};
SpanParts span_parts(const access::StoredSpan& span);

/// \brief The text of a string value; empty for anything else.
std::string_view string_or_empty(json::JsonRef value);
/// \brief The text of an object's string member `name`; empty when there is none.
std::string_view string_member(json::JsonRef object, std::string_view name);

/// \brief `[` the attribute tags of an attribute object `]`.
void append_tags_array(json::JsonText& out, json::JsonRef attributes);

/// \brief The span's own attribute tags, the error tag, then the scope's tags under
/// "otel.scope." (reused from `recent`).
void append_span_tags(json::JsonText& out, const access::StoredSpan& span,
                      const SpanParts& parts, PreviousJsonText& recent);

/// \brief The span's events as Grafana's trace view reads them; an error message on an event
/// whose timestamp is missing or not a decimal that fits 64 bits, empty otherwise.
std::string_view append_span_logs(json::JsonText& out, const access::StoredSpan& span);

/// \brief The span's links as trace references.
void append_span_references(json::JsonText& out, const access::StoredSpan& span);

/// \brief 1 for "ok", 2 for "error", 0 otherwise, from the status `code` member.
std::int32_t status_code(json::JsonRef code);

}  // namespace lumo::plugin
