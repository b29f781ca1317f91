// Arbitrary bytes as an Arrow IPC file. The reader either refuses them with a message or hands
// back a frame whose every field holds one value a row, each of which renders.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grafana/arrow/reader.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto frame = lumo::grafana::read_arrow_file(bytes);
  if (!frame) {
    check(frame.error().starts_with("arrow: "));
    return 0;
  }
  for (const auto& field : frame->fields) {
    check(field.size() == frame->rows);
    check(field.text.size() + field.ints.size() + field.uints.size() + field.floats.size() ==
          frame->rows);
    for (std::size_t r = 0; r < field.size(); ++r) field.value(r);
  }
  return 0;
}
