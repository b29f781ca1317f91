// Conversions from our plain values into the generated OTLP messages (internal to lumo_otlp).
#pragma once

#include <cstdint>
#include <limits>

#include "otlp/v1/otlp.pb.h"
#include "plugin/otlp/model.h"

namespace lumo::otlp {

// get_if gives null for every alternative but the one held, so at most one setter runs. A value of
// some other alternative leaves `out` as it was.
inline void fill_value(const AttributeValue& value, v1::AnyValue* out) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    out->set_string_value(*s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    out->set_bool_value(*b);
  } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
    out->set_int_value(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    out->set_double_value(*d);
  }
}

// Appends after whatever `out` already holds, in the given order; a key listed twice is sent
// twice.
template <class Repeated>
void fill_attributes(const Attributes& attrs, Repeated* out) {
  for (const Attribute& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    fill_value(a.value, kv->mutable_value());
  }
}

// Resource values are plain text, so they bypass fill_value and go out as strings.
inline void fill_resource(const Resource& resource, v1::Resource* out) {
  for (const auto& [key, value] : resource.attributes) {
    auto* kv = out->add_attributes();
    kv->set_key(key);
    kv->mutable_value()->set_string_value(value);
  }
}

}  // namespace lumo::otlp
