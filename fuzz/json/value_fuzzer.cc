// Any bytes through parse_document: never a crash or hang, and whatever parses must come back
// unchanged through the canonical writer, which must be a fixed point. The Writer, fed the same
// members in reverse order, must sort them into the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"

namespace {

void write_reversed(lumo::json::Writer& w, const lumo::json::Value& v) {
  using lumo::json::Kind;
  switch (v.kind()) {
    case Kind::null:
      w.null();
      return;
    case Kind::boolean:
      w.boolean(v.as_bool());
      return;
    case Kind::int64:
      w.int64(v.as_int64());
      return;
    case Kind::uint64:
      w.uint64(v.as_uint64());
      return;
    case Kind::number:
      w.number(v.as_double());
      return;
    case Kind::string:
      w.string(v.as_string());
      return;
    case Kind::array:
      w.begin_array();
      for (const auto& e : v.as_array()) write_reversed(w, e);
      w.end_array();
      return;
    case Kind::object: {
      w.begin_object();
      const auto& m = v.as_object();
      for (auto it = m.rbegin(); it != m.rend(); ++it) {
        w.key(it->name);
        write_reversed(w, it->value);
      }
      w.end_object();
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = lumo::json::parse_document(text, 64);
  if (!v) return 0;
  const std::string once = lumo::json::to_json(*v);
  auto again = lumo::json::parse_document(once, 64);
  if (!again) std::abort();                                 // our own output must parse
  if (!(*again == *v)) std::abort();                        // and mean the same
  if (lumo::json::to_json(*again) != once) std::abort();    // canonical text is a fixed point
  std::string streamed;
  lumo::json::Writer w(streamed);
  write_reversed(w, *v);
  if (!w.complete() || streamed != once) std::abort();
  return 0;
}
