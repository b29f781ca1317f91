// Canonical JSON writing: compact (no white space), object members in ascending byte order of
// their names, the minimal string escapes, exact integers and the shortest decimal form of a
// double that reads back as the same double, so that equal values always give equal bytes.
//
// This is the general writer (json::Value, settings, resource answers and other small texts).
// The hot paths that write the JSON fields of frames from decoded records use the
// faster JsonText (json/text_buffer.h) and append_json (json/tape_view.h) instead; they keep to
// the same rules, with the same escaping table (json/escape.h) and this file's append_double, so
// their bytes are the ones this writer would give.
//
// Numbers: doubles keep a fraction or an exponent so that they read back as doubles
// (2.0 → "2.0", 1e16 → "1e+16", 0.000001 → "1e-6", -0.0 → "-0.0"); positional notation for
// decimal exponents -5..15, scientific otherwise. NaN and the infinities have no JSON form: the
// free functions write `null` for them and `append_finite_double` reports them instead.
//
// Strings: escaped as json/escape.h says (`"` and `\`, \b \t \n \f \r, other bytes below 0x20 as
// \u00xx); every other byte is copied, so the input must already be UTF-8 (the plugin's strings
// come from a validating parser or from our code).
//
//   std::string out;
//   lumo::json::Writer w(out);
//   w.begin_object();
//   w.key("text"); w.string("disk full");
//   w.key("severity"); w.int64(9);     // written first: members are sorted on end_object()
//   w.end_object();                    // out == {"severity":9,"text":"disk full"}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::json {

/// \brief Appends `s` as a quoted JSON string.
void append_string(std::string& out, std::string_view s);
/// \brief Appends the escaped content of `s` without the surrounding quotes.
void append_escaped(std::string& out, std::string_view s);
void append_int64(std::string& out, std::int64_t v);
void append_uint64(std::string& out, std::uint64_t v);
/// \brief Appends the canonical form of `v`; `null` for NaN and the infinities.
void append_double(std::string& out, double v);
/// \brief Appends the canonical form of `v`; false (and nothing appended) for NaN or infinite.
bool append_finite_double(std::string& out, double v);
void append_bool(std::string& out, bool v);
void append_null(std::string& out);

/// \brief `s` as one quoted JSON string.
std::string quote(std::string_view s);
/// \brief The canonical text of a double (`null` for NaN and the infinities).
std::string double_text(double v);

/// \brief Streaming writer appending compact JSON to a caller's string.
///
/// Commas and colons are placed automatically. Members of an object may be written in any
/// order: end_object() puts them in ascending byte order of their names, and a name written
/// twice keeps its last value. Objects whose members arrive in order cost nothing extra.
/// Misuse (a value where a key is due, unbalanced ends) is a programming error and is caught
/// by assertions in debug builds only.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void null();
  void boolean(bool v);
  void int64(std::int64_t v);
  void uint64(std::uint64_t v);
  void number(double v);  // `null` for NaN and the infinities
  void string(std::string_view v);
  /// \brief Inserts an already-valid JSON text as the next value (copied as it stands).
  void raw(std::string_view json);

  /// \brief Convenience: key then string value.
  void member(std::string_view name, std::string_view value) {
    key(name);
    string(value);
  }

  std::string& out() { return out_; }
  /// \brief True when every opened object and array has been closed.
  bool complete() const { return stack_.empty(); }

 private:
  struct Member {
    std::string name;
    std::size_t begin;  // offset of the member's opening quote
    std::size_t end;    // offset just past its value
  };
  struct Scope {
    bool object;
    bool sorted = true;     // members so far strictly ascending
    std::size_t begin;      // offset just past the '{' or '['
    std::size_t count = 0;  // values (arrays) or members (objects) written
    std::vector<Member> members;  // objects only
  };
  void before_value();
  void after_value();
  void reorder(Scope& s);

  std::string& out_;
  std::vector<Scope> stack_;
  bool key_pending_ = false;
};

}  // namespace lumo::json
