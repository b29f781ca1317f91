// Arbitrary bytes as stored log and span records. A record held in storage of its own must
// read as the same record read in passing. Whatever decodes must read back the same through
// both views of its JSON members: the parsed tree written directly, and the same tree copied
// into json::Value and written by the canonical writer. Typed values and attribute tags must
// agree between the two as well.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/record_decoder.h"
#include "access/typed_values.h"
#include "json/value.h"

namespace {

using lumo::json::JsonRef;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_member(JsonRef v) {
  std::string direct;
  lumo::json::append_json(direct, v);
  const lumo::json::Value copy = v.to_value();
  check(direct == lumo::json::to_json(copy));

  std::string typed;
  lumo::access::append_decoded_typed_value(typed, v);
  check(typed == lumo::json::to_json(lumo::access::decode_typed_value(copy)));
  check(typed == lumo::json::to_json(lumo::access::decode_typed_value(v)));
  std::string text;
  if (lumo::access::append_decoded_typed_text(text, v)) {
    check(lumo::access::decode_typed_value(copy).is_string());
    check(text == lumo::access::decode_typed_value(copy).as_string());
  }

  std::string tags = "[";
  lumo::access::append_attribute_tags(tags, v, true);
  tags += "]";
  check(tags == lumo::json::to_json(lumo::access::attribute_tags(copy)));
  check(tags == lumo::json::to_json(lumo::access::attribute_tags(v)));
}

std::string json_of(JsonRef v) {
  std::string out;
  lumo::json::append_json(out, v);
  return out;
}

using lumo::access::StoredLog;
using lumo::access::StoredSpan;

constexpr std::array<std::string_view StoredLog::*, 10> kLogTexts{
    &StoredLog::signal,        &StoredLog::record_id,    &StoredLog::collector_id,
    &StoredLog::timestamp_ns,  &StoredLog::observed_timestamp_ns, &StoredLog::severity_text,
    &StoredLog::body_text,     &StoredLog::trace_id,     &StoredLog::span_id,
    &StoredLog::event_name};
constexpr std::array<JsonRef StoredLog::*, 4> kLogJson{&StoredLog::body, &StoredLog::resource,
                                                       &StoredLog::scope, &StoredLog::attributes};
constexpr std::array<std::string_view StoredSpan::*, 10> kSpanTexts{
    &StoredSpan::signal,         &StoredSpan::collector_id, &StoredSpan::trace_id,
    &StoredSpan::span_id,        &StoredSpan::parent_span_id, &StoredSpan::trace_state,
    &StoredSpan::name,           &StoredSpan::kind,         &StoredSpan::start_ns,
    &StoredSpan::end_ns};
constexpr std::array<JsonRef StoredSpan::*, 6> kSpanJson{
    &StoredSpan::status,     &StoredSpan::resource, &StoredSpan::scope,
    &StoredSpan::attributes, &StoredSpan::events,   &StoredSpan::links};

// A decoded record's JSON members, and the record held in storage of its own against the same
// record read in passing: every text and JSON member.
template <class Record, std::size_t Texts, std::size_t Jsons>
void check_record(const lumo::expected<Record, std::string>& owned,
                  const lumo::expected<Record, std::string>& read,
                  const std::array<std::string_view Record::*, Texts>& texts,
                  const std::array<JsonRef Record::*, Jsons>& jsons) {
  check(static_cast<bool>(owned) == static_cast<bool>(read));
  if (!owned) return;
  for (auto member : jsons) check_member((*owned).*member);
  for (auto text : texts) check((*owned).*text == (*read).*text);
  for (auto member : jsons) check(json_of((*owned).*member) == json_of((*read).*member));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lumo::access::RecordDecoder decoder;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto log = decoder.decode_log(bytes);
  check_record(log, decoder.read_log(bytes), kLogTexts, kLogJson);
  auto span = decoder.decode_span(bytes);
  check_record(span, decoder.read_span(bytes), kSpanTexts, kSpanJson);
  return 0;
}
