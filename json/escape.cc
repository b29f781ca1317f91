/*
 * Escapes text for a JSON string, skipping clean eight-byte words and copying each plain run with
 * one append.
 */
#include "json/escape.h"

namespace lumo::json {

void append_json_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* run = p;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    // Either a flagged word or a tail under eight bytes goes bytewise.
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (kEscapes[c] == 0) continue;
      out.append(run, static_cast<std::size_t>(p - run));
      char seq[6];
      out.append(seq, escape_sequence(c, seq));
      run = p + 1;
    }
  }
  // Plain bytes after the last escape are still pending; without escapes, that is all of `s`.
  out.append(run, static_cast<std::size_t>(end - run));
}

}  // namespace lumo::json
