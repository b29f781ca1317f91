// Grafana data frames as the plugin builds them, stored ready for the Arrow IPC writer.
//
// A Frame is a name, a refId, optional metadata and a list of equally long Fields. Each field
// keeps its column exactly as Arrow lays it out: fixed-width values in one contiguous vector,
// text as int32 offsets plus one data buffer, and a validity bitmap that exists only once a
// null has been appended. Writing a frame (grafana/arrow/writer.h) is then one copy per buffer.
//
//   lumo::grafana::Frame frame("Log volume");
//   auto& time = frame.add_field(lumo::grafana::Field::time("Time"));
//   auto& count = frame.add_field(lumo::grafana::Field::uint64("Log count"));
//   time.reserve(n); count.reserve(n);
//   for (...) { time.append_time(ns); count.append_uint64(c); }
//
// Appending a value of the wrong type to a field, or a null to a field not declared nullable,
// is a programming error: it is recorded on the field and reported by check()/the writer
// rather than corrupting the column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "json/value.h"

namespace lumo::grafana {

enum class FieldType {
  text,     // UTF-8 text (Arrow Utf8)
  int32,    // signed 32-bit integer
  uint64,   // unsigned 64-bit integer
  float64,  // 64-bit IEEE float
  time,     // nanoseconds since the Unix epoch, UTC (Arrow Timestamp ns, no time zone)
};

/// \brief The name Grafana's type system gives a field type ("string", "int32", ...), for messages.
std::string_view field_type_name(FieldType t);

enum class Nullable : bool { no = false, yes = true };

using Labels = std::map<std::string, std::string>;

/// \brief One column of a frame.
class Field {
 public:
  Field(std::string name, FieldType type, Nullable nullable = Nullable::no)
      : name_(std::move(name)), type_(type), nullable_(nullable == Nullable::yes) {
    if (type_ == FieldType::text) offsets_.push_back(0);
  }

  static Field text(std::string name, Nullable n = Nullable::no) {
    return Field(std::move(name), FieldType::text, n);
  }
  static Field int32(std::string name, Nullable n = Nullable::no) {
    return Field(std::move(name), FieldType::int32, n);
  }
  static Field uint64(std::string name, Nullable n = Nullable::no) {
    return Field(std::move(name), FieldType::uint64, n);
  }
  static Field float64(std::string name, Nullable n = Nullable::no) {
    return Field(std::move(name), FieldType::float64, n);
  }
  static Field time(std::string name, Nullable n = Nullable::no) {
    return Field(std::move(name), FieldType::time, n);
  }

  const std::string& name() const { return name_; }
  void set_name(std::string n) { name_ = std::move(n); }
  FieldType type() const { return type_; }
  bool nullable() const { return nullable_; }

  /// Labels, written as the field's `labels` metadata (a JSON object of strings) when not empty.
  Labels& labels() { return labels_; }
  const Labels& labels() const { return labels_; }
  void set_labels(Labels l) { labels_ = std::move(l); }

  /// Field configuration (displayName, unit, links, ...), written as the `config` metadata.
  const std::optional<json::Value>& config() const { return config_; }
  void set_config(json::Value c) { config_ = std::move(c); }

  std::size_t size() const { return rows_; }
  std::size_t null_count() const { return null_count_; }

  /// \brief Reserves room for `rows` values (and, for text, `text_bytes` bytes of text).
  void reserve(std::size_t rows, std::size_t text_bytes = 0);

  void append_text(std::string_view v) {
    if (type_ != FieldType::text) return misuse();
    data_.append(v);
    push_offset();
    mark_valid();
  }
  void append_int32(std::int32_t v) {
    if (type_ != FieldType::int32) return misuse();
    i32_.push_back(v);
    mark_valid();
  }
  void append_uint64(std::uint64_t v) {
    if (type_ != FieldType::uint64) return misuse();
    u64_.push_back(v);
    mark_valid();
  }
  void append_float64(double v) {
    if (type_ != FieldType::float64) return misuse();
    f64_.push_back(v);
    mark_valid();
  }
  /// \brief Appends a time as nanoseconds since the Unix epoch (UTC).
  void append_time(std::int64_t ns) {
    if (type_ != FieldType::time) return misuse();
    i64_.push_back(ns);
    mark_valid();
  }
  /// \brief Appends a null entry; the field must have been declared nullable.
  void append_null();

  // Column access (Arrow layout). Values of null rows are zero (an empty slice for text).
  const std::vector<std::int32_t>& int32_values() const { return i32_; }
  const std::vector<std::uint64_t>& uint64_values() const { return u64_; }
  const std::vector<double>& float64_values() const { return f64_; }
  const std::vector<std::int64_t>& time_values() const { return i64_; }
  /// rows + 1 offsets into text_data(), the first 0.
  const std::vector<std::int32_t>& text_offsets() const { return offsets_; }
  const std::string& text_data() const { return data_; }
  /// Empty while the field holds no null; otherwise one bit per row, 1 = valid.
  const std::vector<std::uint8_t>& validity() const { return validity_; }

  bool is_null(std::size_t row) const {
    return !validity_.empty() && !(validity_[row >> 3] & (1u << (row & 7)));
  }
  /// \brief Text of a row (empty for null).
  std::string_view text_at(std::size_t row) const {
    return std::string_view(data_).substr(static_cast<std::size_t>(offsets_[row]),
                                          static_cast<std::size_t>(offsets_[row + 1] - offsets_[row]));
  }

  /// \brief Why this field cannot be written, or nothing when it can.
  lumo::expected<void, std::string> check() const;

 private:
  void push_offset() {
    // Offsets are Arrow's int32; past that range the column cannot be written at all, which
    // check() reports. Keep appending so sizes stay consistent.
    if (data_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      text_overflow_ = true;
      offsets_.push_back(0);
    } else {
      offsets_.push_back(static_cast<std::int32_t>(data_.size()));
    }
  }
  void mark_valid() {
    if (!validity_.empty()) set_validity_bit(rows_, true);
    ++rows_;
  }
  void set_validity_bit(std::size_t row, bool valid);
  void misuse() { misused_ = true; }

  std::string name_;
  FieldType type_;
  bool nullable_;
  bool misused_ = false;        // a value of another type, or an undeclared null, was offered
  bool text_overflow_ = false;  // text beyond the int32 offset range
  Labels labels_;
  std::optional<json::Value> config_;
  std::size_t rows_ = 0;
  std::size_t null_count_ = 0;

  std::vector<std::int32_t> i32_;
  std::vector<std::uint64_t> u64_;
  std::vector<double> f64_;
  std::vector<std::int64_t> i64_;
  std::vector<std::int32_t> offsets_;
  std::string data_;
  std::vector<std::uint8_t> validity_;
};

enum class NoticeSeverity { info, warning, error };

/// \brief A message Grafana shows above the data.
struct Notice {
  NoticeSeverity severity = NoticeSeverity::info;
  std::string text;
  std::string link;     // omitted when empty
  int inspect = 0;      // inspector tab to open: 0 none, 1 meta, 2 error, 3 data, 4 stats
};

/// \brief Frame metadata (Grafana's FrameMeta); members left empty are not written.
struct FrameMeta {
  std::string type;                      // e.g. "timeseries-multi", "log-lines"
  std::string preferred_visualisation;   // "graph", "table", "logs", "trace", "nodeGraph", ...
  std::string executed_query_string;
  std::optional<json::Value> custom;     // data-source specific, written as given
  std::vector<Notice> notices;
};

/// \brief The FrameMeta JSON text: members sorted, typeVersion always [0,0].
std::string frame_meta_json(const FrameMeta& meta);

class Frame {
 public:
  Frame() = default;
  explicit Frame(std::string name) : name(std::move(name)) {}

  /// \brief Adds a field and returns it for filling; the reference stays valid while the
  /// frame lives (fields are kept in a deque, so adding more does not move them).
  Field& add_field(Field f) {
    fields.push_back(std::move(f));
    return fields.back();
  }
  /// \brief Rows of the frame (the first field's length; 0 without fields).
  std::size_t rows() const { return fields.empty() ? 0 : fields.front().size(); }
  /// \brief Why this frame cannot be written (unequal lengths, a misused field), or nothing.
  lumo::expected<void, std::string> check() const;

  std::string name;
  std::string ref_id;
  std::deque<Field> fields;
  std::optional<FrameMeta> meta;
};

}  // namespace lumo::grafana
