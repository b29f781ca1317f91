// Stored telemetry records and signal retrieval: the log listing and the trace lookup.
//
// Collectors write every log record and span as one JSON document. A retrieval asks the index
// for the records of a query, checks that every hit belongs to the tenant and bucket asked
// for, reads the records with BatchGet in batches of 100 (one batch at a time), bounds the
// bytes read, and decodes each record as soon as its batch arrives. The decoded records keep
// their JSON members parsed (`JsonRef`) so that the frame builders walk them without parsing
// again; the raw bytes of a record are dropped once it is decoded, except that a large record
// keeps its texts in its own bytes rather than in a copy of them.
//
//   using namespace lumo::access;
//   auto page = list_logs(ctx, connection, start_ms, end_ms, "disk full", 9,
//                         {{"service.name", "checkout"}}, 100, /*page_token=*/"");
//   if (!page) return page.error().message;      // "invalid severity", "index hit has no ..."
//   for (const StoredLog& log : page->records) use(log.body_text, log.attributes);
//   more = !page->next_page_token.empty();
//
//   auto log = decode_stored_log(bytes);          // one record, object or array form
//   json::Value v = decode_typed_value(log->attributes.find("http.status_code"));
//
// Failures are `Error` values (zemtra/errors.h) carrying one message; the caller decides what
// the user sees.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "access/lib.h"
#include "access/profiling.h"
#include "base/expected.h"
#include "json/value.h"
#include "zemtra/typed_json_query.h"

namespace lumo::access {

// ---------------------------------------------------------------------------------------------
// Parsed JSON of decoded records
// ---------------------------------------------------------------------------------------------

struct JsonEntry;

namespace detail {
// Equality of member names, short ones compared without calling memcmp.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n <= 16 && n >= 8) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&a1, a.data() + n - 8, 8);
    std::memcpy(&b1, b.data() + n - 8, 8);
    return a0 == b0 && a1 == b1;
  }
  if (n < 8) {
    for (std::size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  return std::memcmp(a.data(), b.data(), n) == 0;
}
}  // namespace detail

/// \brief A read-only view of one JSON value of a decoded record; a default JsonRef is an
/// absent value (which reads as null). Views stay valid while the record (or a copy of it)
/// lives. Numbers keep what the text said as exactly as json::Value does. Object members stay
/// in document order; readers resolve a repeated name to its last value and write members in
/// ascending byte order of their names.
///
/// A record's JSON is kept in simdjson's tape layout (one 64-bit word per value, a type byte
/// on top; a container's word points past its end; numbers take a second word; strings point
/// at a 32-bit length and their bytes in the record's string buffer), which the decoder copies
/// straight out of the parser.
class JsonRef {
 public:
  enum class Kind : std::uint8_t { null, boolean, int64, uint64, number, string, array, object };
  JsonRef() = default;
  JsonRef(const std::uint64_t* tape, const char* strings, std::uint32_t index)
      : tape_(tape), strings_(strings), index_(index) {}

  bool present() const { return tape_ != nullptr; }
  Kind kind() const;
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_int64() const { return type() == 'l'; }
  bool is_uint64() const { return type() == 'u'; }
  bool is_double() const { return type() == 'd'; }
  bool is_string() const { return type() == '"'; }
  bool is_array() const { return type() == '['; }
  bool is_object() const { return type() == '{'; }

  // Accessors: the caller checks the kind first.
  bool as_bool() const { return type() == 't'; }
  std::int64_t as_int64() const { return static_cast<std::int64_t>(tape_[index_ + 1]); }
  std::uint64_t as_uint64() const { return tape_[index_ + 1]; }
  double as_double() const;
  [[gnu::always_inline]] std::string_view as_string() const {
    const std::uint64_t w = tape_[index_];
    if (w & kInPlaceString) [[unlikely]] return in_place_string(w);
    const char* at = strings_ + payload();
    std::uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return std::string_view(at + sizeof n, n);
  }
  /// \brief Elements of an array or members of an object as written (repeats included).
  std::size_t size() const;
  /// \brief True for an array or object with nothing in it (and for any other kind).
  bool empty() const {
    const char t = type();
    if (t != '{' && t != '[') return true;
    return static_cast<char>(tape_[index_ + 1] >> 56) == (t == '{' ? '}' : ']');
  }

  /// \brief The last member called `name` of an object; absent when there is none or this is
  /// not an object.
  JsonRef find(std::string_view name) const;

  /// \brief find() of several names in one pass over the members.
  template <std::size_t N>
  std::array<JsonRef, N> find_all(const std::array<std::string_view, N>& names) const {
    std::array<JsonRef, N> found{};
    for_each_member([&](std::string_view key, JsonRef value) {
      for (std::size_t i = 0; i < N; ++i) {
        if (detail::same_name(key, names[i])) found[i] = value;
      }
    });
    return found;
  }

  /// \brief Calls f(JsonRef) for each element of an array, in order.
  template <class F>
  void for_each_element(F&& f) const {
    if (!is_array()) return;
    for (std::uint32_t i = index_ + 1; (tape_[i] >> 56) != ']'; i = after(i)) {
      f(JsonRef(tape_, strings_, i));
    }
  }
  /// \brief Calls f(name, JsonRef) for each member of an object in document order, repeats
  /// included.
  template <class F>
  void for_each_member(F&& f) const {
    if (!is_object()) return;
    for (std::uint32_t i = index_ + 1; (tape_[i] >> 56) != '}'; i = after(i + 1)) {
      f(JsonRef(tape_, strings_, i).as_string(), JsonRef(tape_, strings_, i + 1));
    }
  }
  /// \brief The members of an object in ascending byte order of their names, a repeated name
  /// resolved to its last value (the order JSON is written in). Empty for other kinds.
  using Entry = JsonEntry;
  void sorted_members(std::vector<Entry>& out) const;

  /// \brief A json::Value copy (members sorted, last repeat wins); absent reads as null.
  json::Value to_value() const;

  /// \brief The value's position in its record's tape.
  std::uint32_t tape_index() const { return index_; }

  /// \brief True when `other` holds the very same JSON: the same kinds in the same places,
  /// members in the same order under the same names, the same texts and the same number bits.
  /// Whatever is written from one value is then byte for byte what is written from the other,
  /// so text written for one may stand for the other. Absent equals only absent.
  bool same_as(JsonRef other) const;

  // A string word may instead name its text by position and length: in the bytes the record
  // was decoded from (`strings` then points at them), or, with kBesideTape, after the tape.
  static constexpr std::uint64_t kInPlaceString = 1ULL << 55;
  static constexpr std::uint64_t kBesideTape = 1ULL << 54;
  static constexpr unsigned kInPlaceBits = 27;  // each of position and length
  static constexpr std::uint64_t kInPlaceMask = (1ULL << kInPlaceBits) - 1;

 private:
  std::string_view in_place_string(std::uint64_t w) const {
    const char* base = (w & kBesideTape) ? reinterpret_cast<const char*>(tape_) : strings_;
    return std::string_view(base + (w & kInPlaceMask),
                            static_cast<std::size_t>((w >> kInPlaceBits) & kInPlaceMask));
  }
  char type() const { return tape_ ? static_cast<char>(tape_[index_] >> 56) : 'n'; }
  std::uint64_t payload() const { return tape_[index_] & 0x00FF'FFFF'FFFF'FFFFULL; }
  // The index of the value after the one at `i`.
  [[gnu::always_inline]] std::uint32_t after(std::uint32_t i) const {
    const std::uint64_t word = tape_[i];
    switch (static_cast<char>(word >> 56)) {
      case '{':
      case '[':
        return static_cast<std::uint32_t>(word);
      case 'l':
      case 'u':
      case 'd':
        return i + 2;
      default:
        return i + 1;
    }
  }
  const std::uint64_t* tape_ = nullptr;
  const char* strings_ = nullptr;
  std::uint32_t index_ = 0;
};

/// \brief One member of an object.
struct JsonEntry {
  std::string_view name;
  JsonRef value;
};

/// \brief A growable buffer that JSON text is written into, faster than std::string for the
/// many short pieces of a frame's JSON fields: appends are inlined, short pieces are copied
/// without calling memcpy, and escaping copies plain bytes eight at a time.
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

/// \brief Appends the canonical compact JSON of `v` (members sorted, last repeat wins).
void append_json(std::string& out, JsonRef v);
void append_json(JsonText& out, JsonRef v);

// ---------------------------------------------------------------------------------------------
// Stored records
// ---------------------------------------------------------------------------------------------

/// \brief A typed value as collectors store attributes: {"type": kind name, "value": any}.
using TypedValue = json::Value;

/// \brief One stored log record. Text members and JSON members are views into `storage`,
/// which the record shares with the other records decoded next to it (immutable), so records
/// may be moved and copied freely and memory goes when the last record using it goes.
struct StoredLog {
  std::uint32_t schema_version = 0;
  std::string_view signal;
  std::string_view record_id;
  std::string_view collector_id;
  std::int64_t timestamp_ms = 0;
  std::string_view timestamp_ns;
  std::string_view observed_timestamp_ns;
  std::int32_t severity_number = 0;
  std::string_view severity_text;
  std::string_view body_text;
  JsonRef body;
  std::string_view trace_id;
  std::string_view span_id;
  std::uint32_t flags = 0;
  JsonRef resource;
  JsonRef scope;
  JsonRef attributes;
  std::uint32_t dropped_attributes_count = 0;
  std::string_view event_name;
  std::shared_ptr<const void> storage;
};

/// \brief One stored span. `events` and `links` are JSON arrays.
struct StoredSpan {
  std::uint32_t schema_version = 0;
  std::string_view signal;
  std::string_view collector_id;
  std::string_view trace_id;
  std::string_view span_id;
  std::string_view parent_span_id;
  std::string_view trace_state;
  std::string_view name;
  std::string_view kind;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string_view start_ns;
  std::string_view end_ns;
  std::uint64_t duration_ns = 0;
  JsonRef status;
  JsonRef resource;
  JsonRef scope;
  JsonRef attributes;
  JsonRef events;
  JsonRef links;
  std::uint32_t flags = 0;
  std::uint32_t dropped_attributes_count = 0;
  std::uint32_t dropped_events_count = 0;
  std::uint32_t dropped_links_count = 0;
  std::shared_ptr<const void> storage;
};

/// \brief Records from this size on keep their texts in the bytes they were decoded from,
/// when the caller keeps those alive (RecordDecoder).
inline constexpr std::size_t kInPlaceRecordBytes = 16 * 1024;

/// \brief Records nested deeper than this many levels (the record object is level 1) are
/// refused.
inline constexpr std::size_t kMaxRecordDepth = 128;

/// \brief Decodes records straight from received bytes, reusing its parser and buffers across
/// records, and placing what the records keep in shared blocks of a few dozen records each.
/// Not thread-safe; one per retrieval.
class RecordDecoder {
 public:
  RecordDecoder();
  ~RecordDecoder();
  RecordDecoder(const RecordDecoder&) = delete;
  RecordDecoder& operator=(const RecordDecoder&) = delete;

  /// \brief One log record: an object (members by name, any order, others ignored) or an
  /// array of the 19 member values in declared order; nothing after it but white space.
  ///
  /// When `owner` keeps `bytes` alive and the record is at least kInPlaceRecordBytes long,
  /// the record's texts stay in those bytes (the record shares `owner`) instead of being
  /// copied: a large record is then held once, not twice.
  lumo::expected<StoredLog, std::string> decode_log(std::string_view bytes,
                                                    std::shared_ptr<const void> owner = {});
  /// \brief One span record: as decode_log, 24 members.
  lumo::expected<StoredSpan, std::string> decode_span(std::string_view bytes,
                                                      std::shared_ptr<const void> owner = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// \brief Decodes one log record with a decoder of its own.
lumo::expected<StoredLog, std::string> decode_stored_log(std::string_view bytes);
/// \brief Decodes one span record with a decoder of its own.
lumo::expected<StoredSpan, std::string> decode_stored_span(std::string_view bytes);

/// \brief The plain value of a typed value: maps and arrays decoded member by member, an
/// "integer" of magnitude 2^53 or more (within int64) as its decimal text, anything else its
/// `value` unchanged; null for a non-object or an object without members. Never fails.
json::Value decode_typed_value(const json::Value& v);
json::Value decode_typed_value(JsonRef v);
/// \brief Appends the canonical JSON of decode_typed_value(v) without building it.
void append_decoded_typed_value(std::string& out, JsonRef v);
void append_decoded_typed_value(JsonText& out, JsonRef v);
/// \brief When decode_typed_value(v) is a JSON string, appends its text (unquoted) and
/// returns true; otherwise appends nothing and returns false.
bool append_decoded_typed_text(std::string& out, JsonRef v);
/// \brief Appends decode_typed_value(v) as the content of a JSON string: a string's text,
/// anything else its canonical JSON, escaped. `scratch` is room to build the latter in.
void append_decoded_typed_label(JsonText& out, JsonRef v, JsonText& scratch);
/// \brief The text of decode_typed_value(v) when that is a JSON string (digits of a large
/// integer are written into `digits`), or nothing.
std::optional<std::string_view> decoded_typed_text(JsonRef v, std::array<char, 24>& digits);

/// \brief Appends `s` escaped as inside a JSON string, exactly as json::append_escaped does,
/// but copying runs of plain bytes eight at a time.
void append_json_escaped(std::string& out, std::string_view s);

/// \brief One tag object {key, type, value} per member of an attribute object, in ascending
/// byte order of the names; empty for anything but an object. Never fails.
json::Value attribute_tags(const json::Value& attributes);
json::Value attribute_tags(JsonRef attributes);
/// \brief Appends the tag objects of `attributes` as array elements (comma-separated, a comma
/// first unless `first`), each key prefixed with `key_prefix`. Returns the new `first`.
bool append_attribute_tags(std::string& out, JsonRef attributes, bool first,
                           std::string_view key_prefix = {});
bool append_attribute_tags(JsonText& out, JsonRef attributes, bool first,
                           std::string_view key_prefix = {});

// ---------------------------------------------------------------------------------------------
// Signal retrieval
// ---------------------------------------------------------------------------------------------

inline constexpr std::string_view kLogIndex = "lumo_logs_v2";
inline constexpr std::string_view kSpanIndex = "lumo_spans_v2";
inline constexpr std::uint64_t kMaxRecordLimit = 1000;
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::size_t kMaxRecordBytes = 262'144;        // 256 KiB
inline constexpr std::size_t kMaxRetrievalBytes = 33'554'432;  // 32 MiB
inline constexpr std::chrono::seconds kRetrievalTimeout{60};

// Messages of the retrieval (the user sees the fixed log or trace texts instead).
inline constexpr std::string_view kInvalidLogRange = "invalid log time range";
inline constexpr std::string_view kInvalidSeverity = "invalid severity";
inline constexpr std::string_view kLabelNotIndexed = "signal label is not indexed: ";
inline constexpr std::string_view kInvalidTraceId = "invalid trace id";
inline constexpr std::string_view kTraceWithFilters =
    "open a trace ID without span filters to display the complete trace";
inline constexpr std::string_view kRecordLimit = "record limit must be 1..=1000";
inline constexpr std::string_view kPartialTrace =
    "trace exceeds the requested span limit; increase it up to 1000; partial traces are not "
    "displayed";
inline constexpr std::string_view kHitWithoutAddress = "index hit has no address";
inline constexpr std::string_view kWrongOwner = "index returned a different telemetry owner";
inline constexpr std::string_view kIncompleteBatch = "incomplete BatchGet response";
inline constexpr std::string_view kBatchIdentity = "invalid BatchGet result identity";
inline constexpr std::string_view kRecordUnreadable =
    "Zemtra could not read a selected telemetry record";
inline constexpr std::string_view kRecordSize = "invalid telemetry record size";
inline constexpr std::string_view kResponseTooLarge = "signal response exceeds 32 MiB";

using Labels = std::map<std::string, std::string>;

/// \brief The index field a label key filters on (host.name -> host_name, ...), or nothing
/// for a key that is not indexed. Exact, case-sensitive.
std::optional<std::string_view> label_index_field(std::string_view key);

/// \brief `text` without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

/// \brief One sort key of an index search.
struct SortKey {
  std::string field;
  v1::SortDirection direction = v1::SORT_DIRECTION_ASCENDING;
};

/// \brief What a retrieval asks the index for: the index, one conjunction and the sort keys.
struct SignalQuery {
  std::string index;
  zemtra::CheckedPredicate filter;
  std::vector<SortKey> sort;
};

/// \brief The IndexQuery (variant search) of a SignalQuery: filter and sort, nothing else.
v1::IndexQuery index_query(const SignalQuery& query);

/// \brief Decoded records in index order and the store's next page token (empty: no more).
template <class Record>
struct SignalPage {
  std::vector<Record> records;
  std::string next_page_token;
};

/// \brief The log filter over [start_ms, end_ms), optional full text, minimum severity and
/// labels, newest first (timestamp_ms, then record_id, descending).
lumo::expected<SignalQuery, Error> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                   std::optional<std::string_view> search,
                                                   std::optional<std::int32_t> severity,
                                                   const Labels& labels);

/// \brief The spans of one trace (the ID lower-cased), by start_ms then span_id ascending.
lumo::expected<SignalQuery, Error> build_trace_query(std::string_view trace_id,
                                                     std::optional<std::string_view> search,
                                                     const Labels& labels);

/// \brief Appends one equality predicate per label (keys ascending), or fails naming the
/// first key that is not indexed.
lumo::expected<void, Error> label_predicates(const Labels& labels,
                                             std::vector<zemtra::CheckedPredicate>& out);

/// \brief Time limits of a retrieval; tests shorten them.
struct RetrievalOptions {
  std::chrono::steady_clock::duration timeout = kRetrievalTimeout;
};

/// \brief One page of log records.
lumo::expected<SignalPage<StoredLog>, Error> list_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, const RetrievalOptions& options = {});

/// \brief Every span of one trace, or an error when the trace needs more than `limit` spans.
/// The range is accepted but does not restrict the lookup.
lumo::expected<SignalPage<StoredSpan>, Error> lookup_trace(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::string_view trace_id, std::optional<std::string_view> search,
    const Labels& labels, std::uint64_t limit, std::string_view page_token,
    const RetrievalOptions& options = {});

/// \brief The retrieval proper: index query, owner checks, batched reads, byte bounds and
/// decoding, all before `deadline`.
lumo::expected<SignalPage<StoredLog>, Error> fetch_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    const SignalQuery& query, std::uint32_t limit, std::string_view page_token,
    bool complete_trace_required, Deadline deadline);
lumo::expected<SignalPage<StoredSpan>, Error> fetch_spans(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    const SignalQuery& query, std::uint32_t limit, std::string_view page_token,
    bool complete_trace_required, Deadline deadline);

/// \brief An index hit that passed the owner checks.
struct SelectedRecord {
  v1::ObjectAddress address;
  std::uint64_t version = 0;
};

/// \brief One BatchGet of up to 100 selected records: one record byte string per address,
/// in address order, whatever order the outcomes came in.
lumo::expected<std::vector<std::string>, Error> read_selected_records(
    const ObjectClient& client, std::string_view authorization,
    std::span<const SelectedRecord> batch, Deadline deadline);

}  // namespace lumo::access
