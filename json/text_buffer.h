// JsonText: the buffer the frame builders write JSON text into.
//
// A frame of a thousand log lines or spans holds tens of thousands of short JSON texts (labels,
// tags, attributes). JsonText makes those cheap: appends are inlined, short pieces are copied
// without calling memcpy, and escaping copies plain bytes eight at a time. What it writes is
// byte for byte what json::Writer writes for the same value (json/escape.h, append_double).
//
//   lumo::json::JsonText text;
//   text.put('{');
//   text.put_string("level");           // "level"
//   text.put(':');
//   text.put_int64(9);
//   text.put('}');
//   field.append_text(text.view());     // {"level":9}
//   text.clear();                       // the memory stays for the next row
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace lumo::json {

/// \brief A growable buffer that JSON text is written into, faster than std::string for the
/// many short pieces of a frame's JSON fields.
class JsonText {
 public:
  void clear() { size_ = 0; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return std::string_view(data_.get(), size_); }

  void put(char c) {
    reserve_more(1);
    data_[size_++] = c;
  }
  void put(std::string_view s) {
    reserve_more(s.size());
    copy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
  }
  /// \brief `s` escaped as inside a JSON string (the canonical writer's escapes).
  void put_escaped(std::string_view s);
  /// \brief `s` as a quoted JSON string.
  void put_string(std::string_view s) {
    put('"');
    put_escaped(s);
    put('"');
  }
  void put_int64(std::int64_t v);
  void put_uint64(std::uint64_t v);
  /// \brief The canonical form of a double (json::append_double's).
  void put_double(double v);

 private:
  void reserve_more(std::size_t n) {
    if (capacity_ - size_ < n) [[unlikely]] grow(n);
  }
  void grow(std::size_t n);
  static void copy(char* to, const char* from, std::size_t n) {
    if (n <= 16 && n >= 8) {
      std::uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n < 8 && n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n < 4) {
      for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
      std::memcpy(to, from, n);
    }
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace lumo::json
