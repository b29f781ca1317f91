/*
 * Holds the parts of the column and frame types that are not inline: growing a column, tracking
 * nulls in a bitmap that exists only once a null has been appended, and rendering frame metadata
 * as JSON. Appending reports no error to its caller; a column remembers trouble in flags, and
 * check() must be called to turn them into an error before the data is used.
 */
#include "grafana/frame.h"

#include "json/writer.h"

namespace lumo::grafana {

std::string_view field_type_name(FieldType t) {
  switch (t) {
    case FieldType::text:
      return "string";
    case FieldType::int32:
      return "int32";
    case FieldType::uint64:
      return "uint64";
    case FieldType::float64:
      return "float64";
    case FieldType::time:
      return "time";
  }
  // Reached only by a value outside the enum.
  return "unknown";
}

void Field::reserve(std::size_t rows, std::size_t text_bytes) {
  switch (type_) {
    case FieldType::text:
      // Text needs one more offset than it has rows, since each row lies between two offsets.
      offsets_.reserve(rows + 1);
      data_.reserve(text_bytes);
      break;
    case FieldType::int32:
      i32_.reserve(rows);
      break;
    case FieldType::uint64:
      u64_.reserve(rows);
      break;
    case FieldType::float64:
      f64_.reserve(rows);
      break;
    case FieldType::time:
      i64_.reserve(rows);
      break;
  }
  // An empty bitmap means no nulls so far, so space is reserved only where one is already in use.
  if (!validity_.empty()) validity_.reserve((rows + 7) / 8);
}

// Bits run from the lowest up: row 10 is byte 1, mask 4. Bytes added by growth are zero, so their
// rows count as null until set.
void Field::set_validity_bit(std::size_t row, bool valid) {
  const std::size_t byte = row >> 3;
  if (byte >= validity_.size()) validity_.resize(byte + 1, 0);
  const auto bit = static_cast<std::uint8_t>(1u << (row & 7));
  if (valid) {
    validity_[byte] |= bit;
  } else {
    validity_[byte] &= static_cast<std::uint8_t>(~bit);
  }
}

void Field::append_null() {
  // Leaves before anything changes, so a refused null adds no row.
  if (!nullable_) return misuse();
  if (validity_.empty()) {
    // First null: every earlier row was valid.
    validity_.assign((rows_ + 8) / 8, 0);
    // With 10 earlier rows the bitmap gets 18 / 8 = 2 bytes, the new row included: byte 0 becomes
    // 0xFF here and the next loop sets rows 8 and 9.
    for (std::size_t i = 0; i < rows_ / 8; ++i) validity_[i] = 0xFF;
    for (std::size_t r = rows_ / 8 * 8; r < rows_; ++r) set_validity_bit(r, true);
  }
  set_validity_bit(rows_, false);
  // A null still takes a slot in the value array, so that index and row number stay in step; for
  // text only an offset is added, no bytes.
  switch (type_) {
    case FieldType::text:
      push_offset();
      break;
    case FieldType::int32:
      i32_.push_back(0);
      break;
    case FieldType::uint64:
      u64_.push_back(0);
      break;
    case FieldType::float64:
      f64_.push_back(0);
      break;
    case FieldType::time:
      i64_.push_back(0);
      break;
  }
  // Comes last because the steps above use rows_ as the index of the new row.
  ++rows_;
  ++null_count_;
}

lumo::expected<void, std::string> Field::check() const {
  if (misused_) {
    return lumo::unexpected("field \"" + name_ + "\" (" + std::string(field_type_name(type_)) +
                            ") was given a value of another type or an undeclared null");
  }
  if (text_overflow_) {
    return lumo::unexpected("field \"" + name_ + "\" holds more than 2147483647 bytes of text");
  }
  return {};
}

// Returns the first failure in field order, and a field's own error comes before a wrong length.
lumo::expected<void, std::string> Frame::check() const {
  const std::size_t n = rows();
  for (const Field& f : fields) {
    if (auto ok = f.check(); !ok) return ok;
    if (f.size() != n) {
      return lumo::unexpected("field \"" + f.name() + "\" has " + std::to_string(f.size()) +
                              " rows where the frame has " + std::to_string(n));
    }
  }
  return {};
}

// Keys are written in alphabetical order, in the object and in each notice. Since typeVersion is
// always written, the result is never empty, and the writer therefore stores a meta entry for any
// frame that has metadata.
std::string frame_meta_json(const FrameMeta& meta) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (meta.custom && !meta.custom->is_null()) {
    w.key("custom");
    w.raw(json::to_json(*meta.custom));
  }
  if (!meta.executed_query_string.empty()) w.member("executedQueryString", meta.executed_query_string);
  if (!meta.notices.empty()) {
    w.key("notices");
    w.begin_array();
    for (const Notice& n : meta.notices) {
      w.begin_object();
      if (n.inspect != 0) {
        w.key("inspect");
        w.int64(n.inspect);
      }
      if (!n.link.empty()) w.member("link", n.link);
      w.key("severity");
      // Anything other than error or warning is written as info.
      w.string(n.severity == NoticeSeverity::error     ? "error"
               : n.severity == NoticeSeverity::warning ? "warning"
                                                       : "info");
      w.member("text", n.text);
      w.end_object();
    }
    w.end_array();
  }
  if (!meta.preferred_visualisation.empty()) {
    w.member("preferredVisualisationType", meta.preferred_visualisation);
  }
  if (!meta.type.empty()) w.member("type", meta.type);
  w.key("typeVersion");
  w.begin_array();
  w.uint64(0);
  w.uint64(0);
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace lumo::grafana
