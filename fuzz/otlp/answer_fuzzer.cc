// libFuzzer target: arbitrary bytes as a server's answer to an HTTP/1.1 request (the OTLP
// exporter's collector, or a proxy).
//
// The first byte picks how the bytes arrive (in pieces of 1 to 256 bytes, or all at once).
// Checked properties:
//   - reading never crashes and never reads past the bounds (a complete answer has a status
//     of three digits);
//   - how the bytes are split does not change the outcome.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] == 0 ? 16384 : data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = lumo::net::http::check_answer(bytes, piece);
  const auto whole = lumo::net::http::check_answer(bytes, 1 << 20);
  if (split.complete && (split.status < 100 || split.status > 999)) std::abort();
  if (split.complete != whole.complete || split.status != whole.status || split.retry != whole.retry) {
    std::abort();
  }
  return 0;
}
