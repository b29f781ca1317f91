// UTF-8 and Unicode white space, for every room: decoding one code point, validating, trimming
// and encoding.
//
// Two strictnesses of decoding exist on purpose. Well-formed (the default) is Unicode's: no
// overlong forms, no surrogates, nothing above U+10FFFF; it decides what is valid text. By shape
// only: a lead byte C2..F4 and the right number of continuation bytes, so that the overlong
// three- and four-byte forms, surrogates and values up to U+13FFFF decode too; trimming user
// input takes this reading.
//
// JSON's own four white-space bytes (between tokens) are another rule and are not these.
//
//   char32_t c;
//   lumo::utf8::decode("\xC3\xA9", 0, c);            // 2, c == U+00E9
//   lumo::utf8::is_valid("\xED\xA0\x80");             // false: a surrogate
//   lumo::utf8::trim_white_space("\u3000 disk \n");   // "disk"
//   lumo::utf8::has_non_space("\u2028\t");            // false
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumo::utf8 {

enum class Check { well_formed, shape };

/// \brief Decodes one UTF-8 sequence at s[i] (i < s.size()) into `out`; returns its length, or
/// 0 when the bytes there are not a sequence (`out` is then unspecified).
inline std::size_t decode(std::string_view s, std::size_t i, char32_t& out,
                          Check check = Check::well_formed) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  const bool strict = check == Check::well_formed;
  if (c >= 0xC2 && c <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (strict && c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (strict && c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (strict && c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (strict && c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

/// \brief The code point at s[i], advancing `i` past it; a byte that starts no well-formed
/// sequence reads as U+FFFD and is passed alone.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t c = 0;
  const std::size_t n = decode(s, i, c);
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return c;
}

/// \brief Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above
/// U+10FFFF). Plain ASCII is passed eight bytes at a time.
inline bool is_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

/// \brief Unicode White_Space.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

/// \brief `text` without Unicode white space at either end. Sequences are read by shape; a byte
/// that starts none is content.
inline std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t n = decode(text, i, c, Check::shape);
    const bool space = n != 0 && is_white_space(c);
    if (n == 0) n = 1;  // a stray byte is content
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

/// \brief Whether `text` holds anything but Unicode white space. Bytes that are not
/// well-formed UTF-8 count as content.
inline bool has_non_space(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode(text, i, c);
    if (n == 0 || !is_white_space(c)) return true;
    i += n;
  }
  return false;
}

/// \brief Appends the UTF-8 encoding of `c` (at most U+10FFFF).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace lumo::utf8
