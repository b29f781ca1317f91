#include "json/tape_view.h"

#include <algorithm>
#include <deque>

namespace lumo::json {
namespace {

using detail::same_name;
using Kind = JsonRef::Kind;

}  // namespace

JsonRef::Kind JsonRef::kind() const {
  switch (type()) {
    case 't':
    case 'f':
      return Kind::boolean;
    case 'l':
      return Kind::int64;
    case 'u':
      return Kind::uint64;
    case 'd':
      return Kind::number;
    case '"':
      return Kind::string;
    case '[':
      return Kind::array;
    case '{':
      return Kind::object;
    default:
      return Kind::null;
  }
}

double JsonRef::as_double() const {
  double d;
  std::memcpy(&d, &tape_[index_ + 1], sizeof d);
  return d;
}

std::size_t JsonRef::size() const {
  if (!is_array() && !is_object()) return 0;
  const std::uint64_t count = (payload() >> 32) & kCountMask;
  if (count < kCountMask) return static_cast<std::size_t>(count);
  std::size_t n = 0;
  if (is_array()) {
    for_each_element([&](JsonRef) { ++n; });
  } else {
    for_each_member([&](std::string_view, JsonRef) { ++n; });
  }
  return n;
}

namespace {

// Byte order of member names, eight bytes at a time, without calling memcmp.
inline bool name_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The first eight bytes of a name (zeros after a shorter one) as a big-endian number: names
// whose numbers differ compare as the numbers do.
inline std::uint64_t name_prefix(std::string_view a) {
  std::uint64_t x = 0;
  if (a.size() >= 8) {
    std::memcpy(&x, a.data(), 8);
  } else if (a.size() >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, a.data(), 4);
    std::memcpy(&hi, a.data() + a.size() - 4, 4);
    // The last four bytes overlap the first ones; shift them to their place.
    x = lo | (static_cast<std::uint64_t>(hi) << (8 * (a.size() - 4)));
  } else {
    for (std::size_t i = 0; i < a.size(); ++i) {
      x |= static_cast<std::uint64_t>(static_cast<unsigned char>(a[i])) << (8 * i);
    }
  }
  return __builtin_bswap64(x);
}

void append_json_at(JsonText& out, JsonRef v, std::size_t level) {
  switch (v.kind()) {
    case Kind::null:
      out.put("null");
      return;
    case Kind::boolean:
      out.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::int64:
      out.put_int64(v.as_int64());
      return;
    case Kind::uint64:
      out.put_uint64(v.as_uint64());
      return;
    case Kind::number:
      out.put_double(v.as_double());
      return;
    case Kind::string:
      out.put_string(v.as_string());
      return;
    case Kind::array: {
      out.put('[');
      bool first = true;
      v.for_each_element([&](JsonRef e) {
        if (!first) out.put(',');
        first = false;
        append_json_at(out, e, level + 1);
      });
      out.put(']');
      return;
    }
    case Kind::object: {
      auto& entries = member_scratch(level);
      v.sorted_members(entries);
      out.put('{');
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.put(',');
        out.put_string(entries[i].name);
        out.put(':');
        append_json_at(out, entries[i].value, level + 1);
      }
      out.put('}');
      return;
    }
  }
}

}  // namespace

bool JsonRef::same_as(JsonRef other) const {
  if (tape_ == other.tape_ && index_ == other.index_ && strings_ == other.strings_) return true;
  if (!tape_ || !other.tape_) return false;
  const std::uint64_t* a = tape_ + index_;
  const std::uint64_t* b = other.tape_ + other.index_;
  const char t = static_cast<char>(a[0] >> 56);
  if (t != static_cast<char>(b[0] >> 56)) return false;
  // One value, or a container's words up to its closing word; numbers take two words.
  std::uint32_t words = 1;
  if (t == '{' || t == '[') {
    words = static_cast<std::uint32_t>(a[0]) - index_;
    if (static_cast<std::uint32_t>(b[0]) - other.index_ != words) return false;
  } else if (t == 'l' || t == 'u' || t == 'd') {
    words = 2;
  }
  // Strings in the string buffers: each must sit at the same distance from the first one in
  // both values, and then one comparison of the spans they cover compares them all.
  bool any_string = false;
  std::uint64_t base_a = 0;
  std::uint64_t base_b = 0;
  std::uint64_t low = 0;   // span covered, relative to the first string of `a`
  std::uint64_t high = 0;
  for (std::uint32_t k = 0; k < words; ++k) {
    const std::uint64_t wa = a[k];
    const std::uint64_t wb = b[k];
    const char type = static_cast<char>(wa >> 56);
    if (type != static_cast<char>(wb >> 56)) return false;
    switch (type) {
      case '"': {
        const std::uint64_t pa = wa & kPayloadMask;
        const std::uint64_t pb = wb & kPayloadMask;
        if (!any_string) {
          any_string = true;
          base_a = pa;
          base_b = pb;
        }
        // Offsets relative to the first string, wrapping below it; compared as such. Equal
        // lengths too, so that the span compared at the end lies within both buffers.
        const std::uint64_t rel = pa - base_a;
        if (pb - base_b != rel) return false;
        std::uint32_t n;
        std::uint32_t nb;
        std::memcpy(&n, strings_ + pa, sizeof n);
        std::memcpy(&nb, other.strings_ + pb, sizeof nb);
        if (n != nb) return false;
        const std::uint64_t end = rel + sizeof n + n;
        if (static_cast<std::int64_t>(rel) < static_cast<std::int64_t>(low)) low = rel;
        if (static_cast<std::int64_t>(end) > static_cast<std::int64_t>(high)) high = end;
        break;
      }
      case 'l':
      case 'u':
      case 'd':
        if (a[k + 1] != b[k + 1]) return false;
        ++k;
        break;
      case '{':
      case '[':
        // Same extent relative to the container, so the same shape inside.
        if (static_cast<std::uint32_t>(wa) - static_cast<std::uint32_t>(wb) !=
            index_ - other.index_) {
          return false;
        }
        break;
      default:
        break;
    }
  }
  if (!any_string) return true;
  return std::memcmp(strings_ + (base_a + low), other.strings_ + (base_b + low), high - low) == 0;
}

JsonRef JsonRef::find(std::string_view name) const {
  JsonRef found;
  for_each_member([&](std::string_view key, JsonRef value) {
    if (same_name(key, name)) found = value;
  });
  return found;
}

void JsonRef::sorted_members(std::vector<Entry>& out) const {
  out.clear();
  bool ascending = true;
  for_each_member([&](std::string_view key, JsonRef value) {
    if (!out.empty() && !name_less(out.back().name, key)) ascending = false;
    out.push_back(Entry{key, value});
  });
  if (ascending) return;
  auto less = [](const Entry& a, const Entry& b) { return name_less(a.name, b.name); };
  if (out.size() <= 24) {
    // Attribute objects are small: a stable insertion sort beats allocating a merge buffer.
    // Each name's first eight bytes, as a big-endian number, decide most comparisons.
    std::array<std::uint64_t, 24> keys;
    for (std::size_t i = 0; i < out.size(); ++i) keys[i] = name_prefix(out[i].name);
    for (std::size_t i = 1; i < out.size(); ++i) {
      const Entry e = out[i];
      const std::uint64_t k = keys[i];
      std::size_t j = i;
      while (j > 0 && (k < keys[j - 1] || (k == keys[j - 1] && less(e, out[j - 1])))) {
        out[j] = out[j - 1];
        keys[j] = keys[j - 1];
        --j;
      }
      out[j] = e;
      keys[j] = k;
    }
  } else {
    std::stable_sort(out.begin(), out.end(), less);
  }
  // Of a run of equal names the last written wins (stable sort kept written order).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && same_name(out[i + 1].name, out[i].name)) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

Value JsonRef::to_value() const {
  switch (kind()) {
    case Kind::null:
      return Value();
    case Kind::boolean:
      return Value(as_bool());
    case Kind::int64:
      return Value(as_int64());
    case Kind::uint64:
      return Value(as_uint64());
    case Kind::number:
      return Value(as_double());
    case Kind::string:
      return Value(as_string());
    case Kind::array: {
      Array a;
      a.reserve(size());
      for_each_element([&](JsonRef e) { a.push_back(e.to_value()); });
      return Value(std::move(a));
    }
    case Kind::object: {
      Object o;
      o.reserve(size());
      for_each_member([&](std::string_view key, JsonRef value) {
        o.push_back(Member{std::string(key), value.to_value()});
      });
      return Value::object(std::move(o));
    }
  }
  return Value();
}

std::vector<JsonEntry>& member_scratch(std::size_t level) {
  // A deque, so that growing it for a deeper level leaves the shallower lists in place.
  thread_local std::deque<std::vector<JsonEntry>> levels;
  if (levels.size() <= level) levels.resize(level + 1);
  return levels[level];
}

void append_json(JsonText& out, JsonRef v, std::size_t level) { append_json_at(out, v, level); }

void append_json(JsonText& out, JsonRef v) { append_json_at(out, v, 0); }

void append_json(std::string& out, JsonRef v) {
  JsonText text;
  append_json(text, v);
  out.append(text.view());
}

}  // namespace lumo::json
