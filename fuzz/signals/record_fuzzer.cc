// Arbitrary bytes as stored log and span records. Whatever decodes must read back the same
// through both views of its JSON members: the parsed tree written directly, and the same tree
// copied into json::Value and written by the canonical writer. Typed values and attribute
// tags must agree between the two as well.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lumo::access::RecordDecoder decoder;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto log = decoder.decode_log(bytes)) {
    for (JsonRef v : {log->body, log->resource, log->scope, log->attributes}) check_member(v);
  }
  if (auto span = decoder.decode_span(bytes)) {
    for (JsonRef v : {span->status, span->resource, span->scope, span->attributes, span->events,
                      span->links}) {
      check_member(v);
    }
  }
  return 0;
}
