// How a byte is written inside a JSON string: the one escaping rule every writer of JSON text
// in the plugin follows (json::Writer and append_escaped, JsonText, append_json_escaped).
//
// `"` and `\` are escaped, the bytes 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, the other bytes
// below 0x20 as \u00xx (lower-case hex); every other byte stands for itself, so the input must
// already be UTF-8.
//
//   std::string out;
//   lumo::json::append_json_escaped(out, "say \"hi\"\n");   // say \"hi\"\n
//   char seq[6];
//   if (lumo::json::kEscapes[0x01]) out.append(seq, lumo::json::escape_sequence(0x01, seq));  // \u0001
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumo::json {

/// \brief For each byte: 0 when it stands for itself in a JSON string, else the letter after
/// the backslash ('u' for the \u00xx form).
struct EscapeTable {
  char letter[256]{};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) letter[c] = 'u';
    letter[0x08] = 'b';
    letter[0x09] = 't';
    letter[0x0A] = 'n';
    letter[0x0C] = 'f';
    letter[0x0D] = 'r';
    letter[0x22] = '"';
    letter[0x5C] = '\\';
  }
  constexpr char operator[](unsigned char c) const { return letter[c]; }
};
inline constexpr EscapeTable kEscapes;

/// \brief Writes the escape sequence of byte `c` (one that kEscapes marks) into `to`, which
/// has room for six bytes; returns its length (2 or 6).
inline std::size_t escape_sequence(unsigned char c, char* to) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char e = kEscapes[c];
  to[0] = '\\';
  to[1] = e;
  if (e != 'u') return 2;
  to[2] = '0';
  to[3] = '0';
  to[4] = kHex[c >> 4];
  to[5] = kHex[c & 15];
  return 6;
}

/// \brief Whether any byte of the word `w` (four or eight bytes) is below 0x20, a quote or a
/// backslash (the bytes kEscapes marks), tested all at once.
template <class Word>
inline bool needs_escape(Word w) {
  constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;  // 0x01 in every byte
  constexpr Word highs = ones * 0x80;
  const Word below = (w - ones * 0x20) & ~w;
  const Word q = w ^ (ones * '"');
  const Word b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | below) & highs;
}

/// \brief Appends `s` escaped as inside a JSON string, copying runs of plain bytes eight at a
/// time (json::append_escaped and so json::Writer escape through this).
void append_json_escaped(std::string& out, std::string_view s);

}  // namespace lumo::json
