/*
 * Turns JSON text into Json values, writes values back as canonical text, and orders them.
 * parse_json runs simdjson's on-demand parser over a padded copy of the input, and read_value
 * walks the document recursively, copying everything out so that the result does not depend on the
 * parser. append_canonical_json makes the opposite trip into one output string. compare_json ranks
 * values by kind first, compares scalars directly, and falls back on the canonical text for arrays
 * and objects, so a change to that text also changes their order and equality.
 */
#include "emulator/json_value.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumo::emulator {

// The uint64 kind therefore holds only values above INT64_MAX: 5 becomes an int64,
// 9223372036854775808 stays a uint64. compare_numbers relies on this when it orders an int64
// against a uint64 by kind alone.
Json Json::unsigned_integer(std::uint64_t u) {
  if (u <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(u));
  Json j;
  j.v_ = u;
  return j;
}

// Integers beyond 2^53 may be rounded, so 9007199254740993 gives 9007199254740992.0. Anything that
// is not a number gives 0.0, which the caller cannot tell from a real zero without checking the
// kind.
double Json::to_double() const {
  switch (kind()) {
    case Kind::int64: return static_cast<double>(as_int());
    case Kind::uint64: return static_cast<double>(as_uint());
    case Kind::number: return as_double_exact();
    default: return 0.0;
  }
}

// The pointer refers into the object's shared member map, so it stays valid only while some Json
// still holds that map and the member is in it. The map's transparent comparator lets the lookup
// run without building a std::string.
const Json* Json::find(std::string_view name) const {
  if (kind() != Kind::object) return nullptr;
  const auto& o = as_object();
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

namespace {

namespace od = simdjson::ondemand;

constexpr std::size_t kMaxDepth = 128;

std::string error_text(simdjson::error_code e) { return simdjson::error_message(e); }

lumo::expected<Json, std::string> read_value(od::value v);

// Scalars read the same way from a value and from a root document; simdjson gives both the
// same calls.
template <class Source>
lumo::expected<Json, std::string> read_number(Source& v) {
  od::number n;
  if (auto e = v.get_number().get(n); e) {
    // Integers beyond the 64-bit ranges are valid JSON; only a double overflow is refused.
    double d;
    if (auto e2 = v.get_double().get(d); e2) return lumo::unexpected(error_text(e2));
    if (!std::isfinite(d)) return lumo::unexpected(std::string("number out of range"));
    return Json::number(d);
  }
  // The spelling decides the kind: 3 becomes an int64, while 3.0 and 3e0 become doubles.
  switch (n.get_number_type()) {
    case od::number_type::signed_integer: return Json::integer(n.get_int64());
    case od::number_type::unsigned_integer: return Json::unsigned_integer(n.get_uint64());
    default: return Json::number(n.get_double());
  }
}

template <class Source>
lumo::expected<Json, std::string> read_scalar(Source& v, od::json_type t) {
  switch (t) {
    case od::json_type::null: {
      bool is_null = false;
      // The type is guessed from the first character alone, so a token such as nope arrives here
      // as null. Only this call checks the whole literal.
      if (auto e = v.is_null().get(is_null); e || !is_null) return lumo::unexpected(std::string("invalid literal"));
      return Json::null();
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b); e) return lumo::unexpected(error_text(e));
      return Json::boolean(b);
    }
    case od::json_type::number: return read_number(v);
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s); e) return lumo::unexpected(error_text(e));
      // The view points into the parser's string buffer, which the next parse on this thread
      // reuses, so the text has to be copied.
      return Json::string(std::string(s));
    }
    default: return lumo::unexpected(std::string("invalid JSON"));
  }
}

// On-demand values are read in document order, so each child is read to its end before the loop
// moves on to the next. The first error is passed up unchanged and the partly built containers are
// dropped.
lumo::expected<Json, std::string> read_value(od::value v) {
  od::json_type t;
  if (auto e = v.type().get(t); e) return lumo::unexpected(error_text(e));
  switch (t) {
    case od::json_type::null:
    case od::json_type::boolean:
    case od::json_type::number:
    case od::json_type::string: return read_scalar(v, t);
    case od::json_type::array: {
      od::array a;
      if (auto e = v.get_array().get(a); e) return lumo::unexpected(error_text(e));
      JsonArray out;
      for (auto el : a) {
        od::value ev;
        if (auto e = el.get(ev); e) return lumo::unexpected(error_text(e));
        auto r = read_value(ev);
        if (!r) return r;
        out.push_back(std::move(*r));
      }
      return Json::array(std::move(out));
    }
    case od::json_type::object: {
      od::object o;
      if (auto e = v.get_object().get(o); e) return lumo::unexpected(error_text(e));
      JsonObject out;
      for (auto field : o) {
        std::string_view key;
        if (auto e = field.unescaped_key().get(key); e) return lumo::unexpected(error_text(e));
        std::string k(key);
        auto r = read_value(field.value());
        if (!r) return r;
        // Assigning rather than inserting lets the later duplicate win: {"a":1,"a":2} gives
        // {"a":2}.
        out.insert_or_assign(std::move(k), std::move(*r));
      }
      return Json::object(std::move(out));
    }
  }
  return lumo::unexpected(std::string("unknown JSON type"));
}

// One parser per thread keeps its buffers between calls and needs no lock. It can serve one
// document at a time, which holds because parse_json finishes with its document before it returns.
od::parser& thread_parser() {
  thread_local od::parser parser(simdjson::SIMDJSON_MAXSIZE_BYTES);
  // The initializer runs once per thread and sizes the buffers for 65536 bytes up front. Longer
  // texts make the parser grow, up to the capacity given to its constructor.
  thread_local bool ready = [] {
    return parser.allocate(1 << 16, kMaxDepth) == simdjson::SUCCESS;
  }();
  (void)ready;
  return parser;
}

}  // namespace

lumo::expected<Json, std::string> parse_json(std::string_view text) {
  // simdjson reads some bytes past the end of its input, so the text is copied into a buffer with
  // padding. The copy must live as long as doc, which points into it.
  simdjson::padded_string padded(text);
  od::parser& parser = thread_parser();
  od::document doc;
  if (auto e = parser.iterate(padded).get(doc); e) return lumo::unexpected(error_text(e));
  bool scalar = false;
  if (auto e = doc.is_scalar().get(scalar); e) return lumo::unexpected(error_text(e));
  if (scalar) {
    // Root scalars are read through the document itself; simdjson checks the trailing bytes.
    od::json_type t;
    if (auto e = doc.type().get(t); e) return lumo::unexpected(error_text(e));
    return read_scalar(doc, t);
  }
  od::value root;
  if (auto e = doc.get_value().get(root); e) return lumo::unexpected(error_text(e));
  auto r = read_value(root);
  if (!r) return r;
  // This check works only after read_value has consumed the whole root. The location is then out
  // of bounds if no token is left, so "{} 1" is refused while trailing white space passes.
  const char* loc = nullptr;
  if (doc.current_location().get(loc) != simdjson::OUT_OF_BOUNDS)
    return lumo::unexpected(std::string("trailing content after the JSON value"));
  return r;
}

// Bytes that need no escape are copied in runs instead of one by one. For a"b the loop appends a,
// then the escaped quote, and the final append adds b.
void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With a signed char, the bytes of UTF-8 sequences would be negative and look like control
    // characters. As unsigned values they are 0x80 or more and pass through unchanged.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// to_chars supplies the shortest digits that read back as the same double, and the rest only lays
// them out. Zero is handled first so that its sign survives.
std::string canonical_double(double d) {
  if (d == 0.0) return std::signbit(d) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  // from_chars accepts a minus sign but not a plus sign, so a '+' is stepped over. For 1.2345e+02
  // this leaves digits 12345 and e = 2.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), e);
  const int n = static_cast<int>(digits.size());
  // Exponents from -5 to 15 are written in plain notation: 1e15 gives 1000000000000000.0, while
  // 1e16 gives 1e+16 and 0.000001 gives 1e-6.
  if (e >= -5 && e <= 15) {
    // For 0.00123 the digits are 123 and e is -3, so two zeros follow the point.
    if (e < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out += digits;
    } else if (e < n - 1) {
      // The point falls inside the digits: 12345 with e = 2 gives 123.45.
      out += digits.substr(0, e + 1);
      out.push_back('.');
      out += digits.substr(e + 1);
    } else {
      out += digits;
      // Zeros fill up to the units place: 1200 has digits 12 and e = 3, so two are added. The ".0"
      // keeps the text distinct from that of the integer 1200.
      out.append(static_cast<std::size_t>(e - n + 1), '0');
      out += ".0";
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

void append_canonical_json(std::string& out, const Json& v) {
  switch (v.kind()) {
    case Json::Kind::null: out += "null"; break;
    case Json::Kind::boolean: out += v.as_bool() ? "true" : "false"; break;
    case Json::Kind::int64: out += std::to_string(v.as_int()); break;
    case Json::Kind::uint64: out += std::to_string(v.as_uint()); break;
    case Json::Kind::number: out += canonical_double(v.as_double_exact()); break;
    case Json::Kind::string: append_json_string(out, v.as_string()); break;
    case Json::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& el : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_canonical_json(out, el);
      }
      out.push_back(']');
      break;
    }
    case Json::Kind::object: {
      out.push_back('{');
      bool first = true;
      // JsonObject iterates in byte order of the names, so the text does not depend on the order
      // in which members were parsed.
      for (const auto& [k, el] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_canonical_json(out, el);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

namespace {

// The three number kinds share a rank so that compare_json hands them to compare_numbers instead
// of ordering them by kind.
int kind_rank(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::null: return 0;
    case Json::Kind::boolean: return 1;
    case Json::Kind::int64:
    case Json::Kind::uint64:
    case Json::Kind::number: return 2;
    case Json::Kind::string: return 3;
    case Json::Kind::array: return 4;
    case Json::Kind::object: return 5;
  }
  return 6;
}

// Exact comparison of an integer with a double, without rounding the integer first.
std::weak_ordering compare_int_double(long double i, double d) {
  if (std::isnan(d)) return std::weak_ordering::less;
  // Widening a double is exact. 9007199254740993 thus compares greater than 9007199254740992.0,
  // although converting it to double would make the two equal.
  long double ld = d;
  if (i < ld) return std::weak_ordering::less;
  if (i > ld) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// long double holds every int64 and uint64 exactly on x86-64.
long double exact_integer(const Json& v) {
  return v.kind() == Json::Kind::int64 ? static_cast<long double>(v.as_int()) : static_cast<long double>(v.as_uint());
}

std::weak_ordering compare_numbers(const Json& a, const Json& b) {
  using K = Json::Kind;
  if (a.kind() == K::int64 && b.kind() == K::int64) return a.as_int() <=> b.as_int();
  if (a.kind() == K::uint64 && b.kind() == K::uint64) return a.as_uint() <=> b.as_uint();
  if (a.kind() == K::int64 && b.kind() == K::uint64) return std::weak_ordering::less;  // a uint64 is above INT64_MAX
  if (a.kind() == K::uint64 && b.kind() == K::int64) return std::weak_ordering::greater;
  if (a.kind() == K::number && b.kind() == K::number) {
    double x = a.as_double_exact(), y = b.as_double_exact();
    if (x < y) return std::weak_ordering::less;
    if (x > y) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
  }
  if (b.kind() == K::number) return compare_int_double(exact_integer(a), b.as_double_exact());
  // Here a is the double, so the operands are swapped and the result has to be turned round.
  auto r = compare_int_double(exact_integer(b), a.as_double_exact());
  if (r == std::weak_ordering::less) return std::weak_ordering::greater;
  if (r == std::weak_ordering::greater) return std::weak_ordering::less;
  return r;
}

}  // namespace

std::weak_ordering compare_json(const Json& a, const Json& b) {
  int ra = kind_rank(a), rb = kind_rank(b);
  if (ra != rb) return ra <=> rb;
  switch (ra) {
    case 0: return std::weak_ordering::equivalent;
    case 1: return a.as_bool() <=> b.as_bool();
    case 2: return compare_numbers(a, b);
    case 3: {
      // The comparison goes by unsigned bytes, without regard to locale, which matches the order
      // of object members.
      int c = a.as_string().compare(b.as_string());
      return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater
                                                      : std::weak_ordering::equivalent;
    }
    default: {
      // Text order is not numeric order: [10] sorts before [9]. It also tells number kinds apart
      // inside containers, so [1] and [1.0] differ although 1 and 1.0 are equal.
      int c = canonical_json(a).compare(canonical_json(b));
      return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater
                                                      : std::weak_ordering::equivalent;
    }
  }
}

bool json_equal(const Json& a, const Json& b) { return compare_json(a, b) == 0; }

}  // namespace lumo::emulator
