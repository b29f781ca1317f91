// Arbitrary bytes as a query target and as datasource settings: decoding must answer with a
// value or an error, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugin/query.h"
#include "plugin/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto q = lumo::plugin::decode_query(text);
  if (q) {
    // A decoded target is internally consistent.
    (void)lumo::plugin::operation_name(q->operation);
  }
  (void)lumo::plugin::decode_settings(text);
  return 0;
}
