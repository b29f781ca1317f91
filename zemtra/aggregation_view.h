// Aggregation results read in place from a QueryIndexResponse's wire bytes.
//
// A large metric answer is mostly small messages, a few per point; protobuf's message tree for
// it takes about ten times its wire size and a good share of the call's CPU just to free again.
// These views read the same fields where they lie: each is a slice of the answer's bytes with
// the accessors of the generated class it stands for (those the answer readers use), so a
// reader written once as a template reads either form.
//
// The views read as protobuf would only an answer `is_plain_answer` accepts: well formed, the
// fields they read with their declared wire types, and at most one value (bucket or metric) in
// every aggregation result. A sender may legally repeat a message field, which protobuf merges;
// such an answer is read from the parsed tree instead. On other bytes the views never read out
// of bounds, but what they return is unspecified.
//
//   auto answer = zemtra::WireMessage<v1::QueryIndexResponse>::check(std::move(bytes));
//   if (answer && zemtra::is_plain_answer(answer->bytes())) {
//     for (const zemtra::AggregationResultView& r : zemtra::aggregation_results(answer->bytes()))
//       if (r.name() == "series" && r.has_bucket()) use(r.bucket().entries_size());
//   }
#pragma once

#include <cstdint>
#include <iterator>
#include <string_view>

namespace lumo::zemtra {

namespace wire {

/// \brief Protobuf's wire types, numbered as in a field's key.
enum class Type : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  len = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

struct Field {
  std::uint32_t number = 0;
  Type type = Type::varint;
  std::uint64_t value = 0;  // a varint or fixed-width field
  std::string_view bytes;   // a length-delimited field
};

/// \brief The fields of one message's bytes, in order; groups are skipped whole.
class FieldReader {
 public:
  explicit FieldReader(std::string_view message) : rest_(message) {}
  /// \brief The next field; false at the end and at malformed bytes (failed() tells which).
  bool next(Field& out);
  bool failed() const { return failed_; }

 private:
  bool fail();
  std::string_view rest_;
  bool failed_ = false;
};

/// \brief The last length-delimited field `number` of `message`; empty when there is none.
std::string_view last_bytes(std::string_view message, std::uint32_t number, bool* found = nullptr);
/// \brief The last varint field `number` of `message`; 0 when there is none.
std::uint64_t last_varint(std::string_view message, std::uint32_t number);
/// \brief How many length-delimited fields `number` `message` holds.
int count_bytes(std::string_view message, std::uint32_t number);
/// \brief The `index`-th length-delimited field `number` of `message`; empty past the last.
std::string_view nth_bytes(std::string_view message, std::uint32_t number, int index);

}  // namespace wire

/// \brief The length-delimited fields `Number` of a message, each read as a `View`.
template <class View, std::uint32_t Number>
class RepeatedView {
 public:
  class iterator {
   public:
    using value_type = View;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(std::string_view message) : reader_(message) { advance(); }
    View operator*() const { return View(current_); }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator==(const iterator& other) const {
      return done_ == other.done_ && (done_ || current_.data() == other.current_.data());
    }

   private:
    void advance() {
      wire::Field f;
      while (reader_.next(f)) {
        if (f.number == Number && f.type == wire::Type::len) {
          current_ = f.bytes;
          done_ = false;
          return;
        }
      }
      done_ = true;
    }
    wire::FieldReader reader_{std::string_view()};
    std::string_view current_;
    bool done_ = true;
  };

  explicit RepeatedView(std::string_view message) : message_(message) {}
  iterator begin() const { return iterator(message_); }
  iterator end() const { return iterator(); }
  int size() const { return wire::count_bytes(message_, Number); }

 private:
  std::string_view message_;
};

/// \brief IndexAggregationValueCount.
class ValueCountView {
 public:
  explicit ValueCountView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view value_json() const { return wire::last_bytes(bytes_, 1); }
  std::uint64_t document_count() const { return wire::last_varint(bytes_, 2); }

 private:
  std::string_view bytes_;
};

/// \brief IndexAggregationMetricResult.
class MetricResultView {
 public:
  explicit MetricResultView(std::string_view bytes) : bytes_(bytes) {}
  bool has_value_json() const {
    bool found = false;
    wire::last_bytes(bytes_, 1, &found);
    return found;
  }
  std::string_view value_json() const { return wire::last_bytes(bytes_, 1); }
  std::uint64_t contributing_count() const { return wire::last_varint(bytes_, 2); }
  int top_values_size() const { return wire::count_bytes(bytes_, 5); }
  ValueCountView top_values(int i) const { return ValueCountView(wire::nth_bytes(bytes_, 5, i)); }
  RepeatedView<ValueCountView, 5> top_values() const { return RepeatedView<ValueCountView, 5>(bytes_); }

 private:
  std::string_view bytes_;
};

class AggregationResultView;
using AggregationResultsView = RepeatedView<AggregationResultView, 7>;

/// \brief IndexAggregationEntry.
class EntryView {
 public:
  explicit EntryView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view name() const { return wire::last_bytes(bytes_, 1); }
  int key_json_size() const { return wire::count_bytes(bytes_, 2); }
  std::string_view key_json(int i) const { return wire::nth_bytes(bytes_, 2, i); }
  std::uint64_t document_count() const { return wire::last_varint(bytes_, 3); }
  RepeatedView<AggregationResultView, 4> children() const;

 private:
  std::string_view bytes_;
};

/// \brief IndexAggregationBucketResult.
class BucketResultView {
 public:
  explicit BucketResultView(std::string_view bytes) : bytes_(bytes) {}
  RepeatedView<EntryView, 1> entries() const { return RepeatedView<EntryView, 1>(bytes_); }
  int entries_size() const { return wire::count_bytes(bytes_, 1); }
  std::string_view next_page_token() const { return wire::last_bytes(bytes_, 2); }
  // Lets a reader hold a view where it would hold a pointer to a message of the tree.
  const BucketResultView* operator->() const { return this; }

 private:
  std::string_view bytes_;
};

/// \brief IndexAggregationResult.
class AggregationResultView {
 public:
  explicit AggregationResultView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view name() const { return wire::last_bytes(bytes_, 1); }
  bool has_bucket() const { return count_of(2) != 0; }
  bool has_metric() const { return count_of(3) != 0; }
  BucketResultView bucket() const { return BucketResultView(wire::last_bytes(bytes_, 2)); }
  MetricResultView metric() const { return MetricResultView(wire::last_bytes(bytes_, 3)); }
  // Lets a reader hold a view where it would hold a pointer to a message of the tree.
  const AggregationResultView* operator->() const { return this; }

 private:
  int count_of(std::uint32_t number) const { return wire::count_bytes(bytes_, number); }
  std::string_view bytes_;
};

inline RepeatedView<AggregationResultView, 4> EntryView::children() const {
  return RepeatedView<AggregationResultView, 4>(bytes_);
}

/// \brief The aggregation_results of a QueryIndexResponse's bytes.
inline AggregationResultsView aggregation_results(std::string_view response) {
  return AggregationResultsView(response);
}

/// \brief Whether the views read the QueryIndexResponse `response` as protobuf would (see the
/// top of this file).
bool is_plain_answer(std::string_view response);

}  // namespace lumo::zemtra
