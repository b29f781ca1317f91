/*
 * Holds the out-of-line parts of JsonText: growing the buffer, escaping text and formatting
 * numbers. Each writer reserves its worst case first, writes through raw pointers, then sets size_
 * from where it stopped.
 */
#include "json/text_buffer.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "json/escape.h"
#include "json/writer.h"

namespace lumo::json {

void JsonText::grow(std::size_t n) {
  // Doubling keeps many small appends cheap; size_ + n covers one large piece. With 250 of 256
  // bytes used, asking for 10 gives 512.
  const std::size_t cap = std::max({std::size_t{256}, 2 * capacity_, size_ + n});
  std::unique_ptr<char[]> more(new char[cap]);
  if (size_) std::memcpy(more.get(), data_.get(), size_);
  data_ = std::move(more);
  capacity_ = cap;
}

void JsonText::put_escaped(std::string_view s) {
  // Room for the worst case (every byte as \u00XX), so the loop writes without checks.
  reserve_more(6 * s.size() + 8);
  const char* p = s.data();
  const char* const end = p + s.size();
  char* to = data_.get() + size_;
  if (s.size() >= 8) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // From the first word that needs escaping, the byte loop below handles the rest.
      if (needs_escape(w)) break;
      std::memcpy(to, &w, 8);
      to += 8;
      p += 8;
    }
    if (p != end && end - p < 8) {
      // The last few bytes: the eight ending the text, whose front part is already written.
      std::uint64_t w;
      std::memcpy(&w, end - 8, 8);
      if (!needs_escape(w)) {
        // For 11 plain bytes, 3 remain after the first word: bytes 3 to 10 are loaded and written
        // at offset 3, rewriting five bytes with the same values.
        std::memcpy(to + (end - p) - 8, &w, 8);
        to += end - p;
        p = end;
      }
    }
  } else if (s.size() >= 4) {
    // Short texts as two overlapping four-byte words.
    std::uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, end - 4, 4);
    if (!needs_escape(a) && !needs_escape(b)) {
      std::memcpy(to, &a, 4);
      std::memcpy(to + s.size() - 4, &b, 4);
      to += s.size();
      p = end;
    }
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kEscapes[c] == 0) {
      *to++ = static_cast<char>(c);
      continue;
    }
    to += escape_sequence(c, to);
  }
  size_ = static_cast<std::size_t>(to - data_.get());
}

void JsonText::put_int64(std::int64_t v) {
  // The longest 64-bit integer takes 20 characters, so to_chars always has room and its error code
  // needs no check.
  reserve_more(24);
  auto r = std::to_chars(data_.get() + size_, data_.get() + size_ + 24, v);
  size_ = static_cast<std::size_t>(r.ptr - data_.get());
}

void JsonText::put_uint64(std::uint64_t v) {
  reserve_more(24);
  auto r = std::to_chars(data_.get() + size_, data_.get() + size_ + 24, v);
  size_ = static_cast<std::size_t>(r.ptr - data_.get());
}

void JsonText::put_double(double v) {
  // Keeps its capacity between calls on a thread, so later numbers seldom allocate.
  thread_local std::string scratch;
  scratch.clear();
  json::append_double(scratch, v);
  put(scratch);
}

}  // namespace lumo::json
