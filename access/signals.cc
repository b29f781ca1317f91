/*
 * Turns a log or trace request into an index query, reads the records it hits in batches, and
 * decodes each record's JSON into a struct of views over a compact tape, which further functions
 * write back out as JSON. Control runs from list_logs or lookup_trace through a query builder into
 * fetch, which checks the hits, calls read_selected_records batch by batch and hands the bytes to
 * one RecordDecoder. The decoder parses with simdjson's DOM parser, or on demand when that refuses
 * a number, then checks the members and places the tape in storage the record shares, so a record
 * may outlive its decoder. The JSON writers keep thread-local lists of sorted members by nesting
 * level, so a nested call must pass a deeper level.
 */
#include "access/signals.h"

#include <simdjson.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "access/native.h"
#include "base/cancel.h"
#include "json/writer.h"

namespace lumo::access {
namespace {

using simdjson::ondemand::json_type;
using Kind = JsonRef::Kind;

// A tape word keeps its type character in the top byte and its payload in the 56 bits below.
// Depending on the type, the payload is a string offset, the index of another word, or a
// container's end index with its count above it.
constexpr std::uint64_t kPayloadMask = 0x00FF'FFFF'FFFF'FFFFULL;
constexpr std::uint64_t kCountMask = 0xFF'FFFF;  // a container's saturated count, bits 32-55

// Builds one tape word. The payload has to fit in 56 bits, since higher bits would be or-ed into
// the type: word('[', 5) has 0x5B in the top byte and 5 at the bottom. The cast to unsigned char
// stops a negative char from spreading its sign into the payload.
constexpr std::uint64_t word(char type, std::uint64_t payload) {
  return (static_cast<std::uint64_t>(static_cast<unsigned char>(type)) << 56) | payload;
}

// ---------------------------------------------------------------------------------------------
// The record's JSON while it is decoded
// ---------------------------------------------------------------------------------------------

using detail::same_name;

// The message joins the caller's fixed text with simdjson's own description of the code, so no
// bytes of the record get into it.
std::string reader_error(std::string_view what, simdjson::error_code e) {
  std::string m(what);
  m += ": ";
  m += simdjson::error_message(e);
  return m;
}

// JSON's number grammar, for the numbers simdjson will not hand over (integers beyond 64 bits).
bool valid_number_syntax(std::string_view t) {
  std::size_t i = 0;
  // Moves i past a run of digits and reports whether there was at least one. Requiring one is what
  // refuses "-", "1." and "1e".
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero stands alone: for "01" the zero is consumed, no fraction or exponent follows,
  // and the final length check fails with i at 1 of 2.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// A raw token from the on-demand parser may carry the white space that follows it, and the grammar
// check and from_chars both have to end exactly at the token's last character.
std::string_view trim_token(std::string_view tok) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' ||
                          tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  return tok;
}

// A tape and string buffer in the parser's layout, written by the reader of last resort (the
// on-demand walk). Strings never outgrow the record's bytes, so reset() sizes that buffer once.
class TapeWriter {
 public:
  // Empties both buffers but keeps the tape's capacity, so one writer serves record after record
  // without allocating its tape anew. Pointers obtained earlier from tape() and strings() are no
  // longer usable after this.
  void reset(std::size_t bytes) {
    tape_.clear();
    strings_.clear();
    strings_.reserve(bytes + 4 * 64);
  }
  std::size_t size() const { return tape_.size(); }
  const std::uint64_t* tape() const { return tape_.data(); }
  std::size_t strings_size() const { return strings_.size(); }
  const char* strings() const { return strings_.data(); }

  void push(char type, std::uint64_t payload = 0) { tape_.push_back(word(type, payload)); }
  // Numbers take two words: the type word, then the raw 64 bits. A walk over the tape must step
  // over the second word, because its top byte can look like any type.
  void push_number(char type, std::uint64_t bits) {
    push(type);
    tape_.push_back(bits);
  }
  void push_string(std::string_view s) {
    // The word holds the offset at which the string's entry starts. An entry is a four-byte length
    // in native byte order, the text, then a zero byte, so the text may itself contain zeros and
    // readers go by the length. "abc" at offset 0 takes 8 bytes, and the next entry starts at 8.
    push('"', strings_.size());
    const auto n = static_cast<std::uint32_t>(s.size());
    strings_.append(reinterpret_cast<const char*>(&n), sizeof n);
    strings_.append(s);
    strings_.push_back('\0');
  }
  // Opens a container; close() with the returned index ends it.
  std::size_t open(char type) {
    tape_.push_back(word(type, 0));
    return tape_.size() - 1;
  }
  // Links the two ends of a container. The closing word points back at the opening one, and the
  // opening word gets the index just past the closing one plus the count, capped at 24 bits. An
  // empty array opened at index 1 closes at index 2, so its opening word ends up holding 3 and
  // count 0. The type is read back from the word that open() left there.
  void close(std::size_t at, char type, std::uint64_t count) {
    const std::uint64_t after = tape_.size() + 1;
    tape_.push_back(word(type, at));
    tape_[at] = word(static_cast<char>(tape_[at] >> 56),
                     after | (std::min(count, kCountMask) << 32));
  }

 private:
  std::vector<std::uint64_t> tape_;
  std::string strings_;
};

// Appends one value read on demand and everything inside it. `level` is the nesting level the
// value sits at (the record is level 1); containers deeper than kMaxRecordDepth are refused.
class OnDemandReader {
 public:
  explicit OnDemandReader(TapeWriter& out) : out_(out) {}

  // Dispatches on the value's type and writes it to the tape, recursing through array() and
  // object(). A failure can leave an opened container on the tape without its end, so after an
  // error the caller must drop what was written.
  lumo::expected<void, std::string> value(simdjson::ondemand::value v, std::size_t level) {
    json_type t{};
    if (auto e = v.type().get(t)) return lumo::unexpected(reader_error("invalid JSON", e));
    switch (t) {
      case json_type::array:
        return array(v, level);
      case json_type::object:
        return object(v, level);
      case json_type::number:
        return number(v);
      case json_type::string: {
        std::string_view s;
        if (auto e = v.get_string().get(s)) {
          return lumo::unexpected(reader_error("invalid JSON string", e));
        }
        out_.push_string(s);
        return {};
      }
      case json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return lumo::unexpected(reader_error("invalid JSON", e));
        out_.push(b ? 't' : 'f');
        return {};
      }
      case json_type::null: {
        bool is_null = false;
        // The parser's view that the value starts like a null is not enough: is_null has to
        // confirm it. A token that turns out to be something else is reported as an incorrect
        // type.
        if (auto e = v.is_null().get(is_null); e || !is_null) {
          return lumo::unexpected(
              reader_error("invalid JSON", e ? e : simdjson::INCORRECT_TYPE));
        }
        out_.push('n');
        return {};
      }
    }
    return lumo::unexpected(std::string("invalid JSON"));
  }

 private:
  // Bounds the recursion, and so the stack used for deeply nested input. Containers are checked
  // but scalars are not, so a number directly inside a container at level 128 is accepted while
  // another array there is refused.
  static lumo::expected<void, std::string> check_level(std::size_t level) {
    if (level > kMaxRecordDepth) {
      return lumo::unexpected(std::string("JSON nesting exceeds 128 levels"));
    }
    return {};
  }

  lumo::expected<void, std::string> array(simdjson::ondemand::value& v, std::size_t level) {
    if (auto r = check_level(level); !r) return r;
    simdjson::ondemand::array arr;
    if (auto e = v.get_array().get(arr)) return lumo::unexpected(reader_error("invalid JSON array", e));
    // The opening word goes out before the elements and is patched by close() once the count and
    // the end are known.
    const std::size_t at = out_.open('[');
    std::uint64_t count = 0;
    for (auto item : arr) {
      simdjson::ondemand::value elem;
      if (auto e = std::move(item).get(elem)) {
        return lumo::unexpected(reader_error("invalid JSON array", e));
      }
      if (auto r = value(elem, level + 1); !r) return r;
      ++count;
    }
    out_.close(at, ']', count);
    return {};
  }

  // As array(), with a key string before each value. Repeated keys are written as they come and
  // counted each time; settling repeats is left to the code that reads the tape.
  lumo::expected<void, std::string> object(simdjson::ondemand::value& v, std::size_t level) {
    if (auto r = check_level(level); !r) return r;
    simdjson::ondemand::object obj;
    if (auto e = v.get_object().get(obj)) {
      return lumo::unexpected(reader_error("invalid JSON object", e));
    }
    const std::size_t at = out_.open('{');
    std::uint64_t count = 0;
    for (auto item : obj) {
      simdjson::ondemand::field field;
      if (auto e = std::move(item).get(field)) {
        return lumo::unexpected(reader_error("invalid JSON object", e));
      }
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) {
        return lumo::unexpected(reader_error("invalid JSON object key", e));
      }
      // The key is copied to the tape before the value is touched, because the on-demand parser
      // moves forward through the text and the value has to be read after its key.
      out_.push_string(key);
      if (auto r = value(field.value(), level + 1); !r) return r;
      ++count;
    }
    out_.close(at, '}', count);
    return {};
  }

  // Takes the number as simdjson classifies it, keeping integers apart from floating-point values
  // since the member checks later tell them apart. What simdjson gives no 64-bit or double value
  // for falls through to the text-based path below.
  lumo::expected<void, std::string> number(simdjson::ondemand::value& v) {
    simdjson::ondemand::number n;
    if (v.get_number().get(n) == simdjson::SUCCESS) {
      switch (n.get_number_type()) {
        case simdjson::ondemand::number_type::signed_integer:
          out_.push_number('l', static_cast<std::uint64_t>(n.get_int64()));
          return {};
        case simdjson::ondemand::number_type::unsigned_integer:
          out_.push_number('u', n.get_uint64());
          return {};
        case simdjson::ondemand::number_type::floating_point_number:
          return push_double(n.get_double());
      }
    }
    // An integer beyond 64 bits is valid JSON: keep it as the nearest double.
    std::string_view tok = trim_token(v.raw_json_token());
    // The grammar is checked first because from_chars accepts forms JSON does not, such as "01",
    // "1." or "inf". For 18446744073709551616, one above the 64-bit maximum, the check passes and
    // the nearest double is stored as type 'd'. A member that must be an integer will then refuse
    // it.
    if (!valid_number_syntax(tok)) return lumo::unexpected(std::string("invalid number"));
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(d))) {
      return lumo::unexpected(std::string("number out of range"));
    }
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) {
      return lumo::unexpected(std::string("invalid number"));
    }
    return push_double(d);
  }

  lumo::expected<void, std::string> push_double(double d) {
    // The double's bit pattern is copied rather than its value converted, and as_double() copies
    // it back the same way.
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    out_.push_number('d', bits);
    return {};
  }

  // Not owned: the writer has to outlive the reader. read() points it at the real tape or at a
  // throw-away one, depending on whether the member's name is known.
  TapeWriter& out_;
};

// ---------------------------------------------------------------------------------------------
// Record layouts
// ---------------------------------------------------------------------------------------------

enum class MemberType : std::uint8_t { text, u32, i32, i64, u64, json, json_list };

// One expected member of a record. Its position in the table is its identity: the decoder stores
// tape indexes by it, and the array form of a record lists its values in this order.
struct MemberSpec {
  std::string_view name;
  MemberType type;
};

// The order is fixed in two places beyond this table. decode_log picks members by number, so
// timestamp_ms must stay at 4 and event_name at 18, and records written as arrays are matched to
// the table by position. A member moved or inserted here has to be moved there too.
constexpr std::array<MemberSpec, 19> kLogMembers{{
    {"schema_version", MemberType::u32},
    {"signal", MemberType::text},
    {"record_id", MemberType::text},
    {"collector_id", MemberType::text},
    {"timestamp_ms", MemberType::i64},
    {"timestamp_ns", MemberType::text},
    {"observed_timestamp_ns", MemberType::text},
    {"severity_number", MemberType::i32},
    {"severity_text", MemberType::text},
    {"body_text", MemberType::text},
    {"body", MemberType::json},
    {"trace_id", MemberType::text},
    {"span_id", MemberType::text},
    {"flags", MemberType::u32},
    {"resource", MemberType::json},
    {"scope", MemberType::json},
    {"attributes", MemberType::json},
    {"dropped_attributes_count", MemberType::u32},
    {"event_name", MemberType::text},
}};

// Positions here are the numbers decode_span uses, and the order of values in the array form. The
// 24 entries fill the `seen` and MemberIndexes arrays completely, so a further member needs both
// of them enlarged.
constexpr std::array<MemberSpec, 24> kSpanMembers{{
    {"schema_version", MemberType::u32},
    {"signal", MemberType::text},
    {"collector_id", MemberType::text},
    {"trace_id", MemberType::text},
    {"span_id", MemberType::text},
    {"parent_span_id", MemberType::text},
    {"trace_state", MemberType::text},
    {"name", MemberType::text},
    {"kind", MemberType::text},
    {"start_ms", MemberType::i64},
    {"end_ms", MemberType::i64},
    {"start_ns", MemberType::text},
    {"end_ns", MemberType::text},
    {"duration_ns", MemberType::u64},
    {"status", MemberType::json},
    {"resource", MemberType::json},
    {"scope", MemberType::json},
    {"attributes", MemberType::json},
    {"events", MemberType::json_list},
    {"links", MemberType::json_list},
    {"flags", MemberType::u32},
    {"dropped_attributes_count", MemberType::u32},
    {"dropped_events_count", MemberType::u32},
    {"dropped_links_count", MemberType::u32},
}};

// Where each member's value sits in the record's tape.
using MemberIndexes = std::array<std::uint32_t, 24>;

// A linear search that gives the member's position, or -1 for a name the record type does not
// define. member_at() avoids most of these searches by trying a remembered position first.
template <std::size_t N>
int member_index(const std::array<MemberSpec, N>& specs, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (same_name(specs[i].name, key)) return static_cast<int>(i);
  }
  return -1;
}

std::string member_error(std::string_view record, std::string_view member, std::string_view what) {
  std::string m(record);
  m += ": member `";
  m += member;
  m += "` ";
  m += what;
  return m;
}

// Whether the value at `ref` has the shape its member's type asks for; the message if not.
const char* shape_error(MemberType type, JsonRef ref) {
  switch (type) {
    case MemberType::text:
      return ref.is_string() ? nullptr : "must be a string";
    case MemberType::u32:
      // Integers that fit in a signed 64-bit value are typed 'l' on the tape, so testing for int64
      // is enough for this range. A value written as 1.0 is typed 'd' and refused, even though it
      // is whole.
      if ((ref.is_int64() && ref.as_int64() >= 0 && ref.as_int64() <= 0xFFFF'FFFFLL)) return nullptr;
      return "must be an integer from 0 to 4294967295";
    case MemberType::u64:
      // Values above the signed maximum arrive as type 'u' and the rest as 'l', so both types are
      // accepted here, and decode_span has to read both.
      if ((ref.is_int64() && ref.as_int64() >= 0) || ref.is_uint64()) return nullptr;
      return "must be an integer from 0 to 18446744073709551615";
    case MemberType::i32:
      if (ref.is_int64() && ref.as_int64() >= -2147483648LL && ref.as_int64() <= 2147483647LL) {
        return nullptr;
      }
      return "must be an integer from -2147483648 to 2147483647";
    case MemberType::i64:
      return ref.is_int64() ? nullptr : "must be a signed 64-bit integer";
    // Any JSON value will do, null included; code that uses such a member must check its kind.
    case MemberType::json:
      return nullptr;
    case MemberType::json_list:
      return ref.is_array() ? nullptr : "must be an array";
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RecordDecoder
// ---------------------------------------------------------------------------------------------

// A block of decoded records' tapes and strings. Records share it; it goes with the last of
// them.
struct RecordBlock {
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;

  // Gets n bytes from one of three sources: a mapping of its own for large blocks, the pool for
  // blocks of the pooled size, or malloc. A failed mapping falls through to malloc, and `mapped`
  // stays null so that the destructor knows which way to release the memory.
  explicit RecordBlock(std::size_t n, bool large) : size(n) {
    if (large) {
      // Large records fill blocks mapped on their own and backed by huge pages where the
      // system allows it: tens of megabytes come in a few page faults rather than thousands,
      // and go back to the system as soon as the block's last record is gone.
      mapped_size = n + kHugePage;
      void* m = mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
      if (m != MAP_FAILED) {
        mapped = static_cast<char*>(m);
        const auto at = reinterpret_cast<std::uintptr_t>(mapped);
        // Moves the start up to a 2 MiB boundary; the extra 2 MiB in the mapping makes room for
        // this shift. A mapping that begins 4096 bytes past a boundary is entered 2,093,056 bytes
        // in, and one already aligned at 0.
        bytes = mapped + ((kHugePage - at % kHugePage) % kHugePage);
        // The call is a hint whose result is ignored: without huge pages the block works the same
        // on ordinary ones.
        madvise(bytes, n, MADV_HUGEPAGE);
        return;
      }
      mapped_size = 0;
    }
    if (n == kPooledBytes) bytes = pool().take();
    if (!bytes) bytes = static_cast<char*>(std::malloc(n));
    if (!bytes) throw std::bad_alloc();
  }
  // A mapping is released from its true start, not from the aligned `bytes`. A block of the pooled
  // size is offered to the pool and freed here if the pool is full, and other sizes go straight to
  // free.
  ~RecordBlock() {
    if (mapped) {
      munmap(mapped, mapped_size);
    } else if (size != kPooledBytes || !pool().give(bytes)) {
      std::free(bytes);
    }
  }

  // Small blocks that records have let go of, kept (a few MiB at most) for the next records:
  // a page of records then reuses memory that is already mapped instead of faulting fresh
  // pages in, which costs a query of small records about as much as parsing them.
  static constexpr std::size_t kPooledBytes = 64 * 1024;
  // A locked free list shared by the whole process. The lock is needed because decoders on
  // different threads take blocks from it, and the last record holding a block may be dropped on
  // yet another thread.
  class Pool {
   public:
    char* take() {
      std::lock_guard<std::mutex> lock(mutex_);
      // Null means the pool is empty, and the constructor then turns to malloc.
      if (free_.empty()) return nullptr;
      char* b = free_.back();
      free_.pop_back();
      return b;
    }
    bool give(char* b) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Refusing leaves ownership with the caller, which must free the block itself. 96 blocks of
      // 64 KiB make the 6 MiB cap.
      if (free_.size() >= kMaxBlocks) return false;
      free_.push_back(b);
      return true;
    }

   private:
    static constexpr std::size_t kMaxBlocks = 96;  // 6 MiB
    std::mutex mutex_;
    std::vector<char*> free_;
  };
  static Pool& pool() {
    // Never destroyed, so that blocks still in use at exit can come back to it.
    static Pool* p = new Pool;
    return *p;
  }
  // A copy would release the same memory twice, so blocks are shared through shared_ptr instead.
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  char* bytes = nullptr;
  std::size_t size = 0;
  // Bytes handed out so far. It only grows: space inside a block is not reclaimed record by
  // record, but all at once when the block goes.
  std::size_t used = 0;
  char* mapped = nullptr;  // the whole mapping of a large block
  std::size_t mapped_size = 0;
};

constexpr std::size_t kBlockBytes = RecordBlock::kPooledBytes;
constexpr std::size_t kLargeBlockBytes = 2 * RecordBlock::kHugePage;  // about 16 records of 256 KiB

// Everything the decoder keeps between records: both parsers, scratch buffers that hold on to
// their capacity, the remembered member order, and the blocks being filled. Since read()
// overwrites this state, one decoder serves one record at a time and must not be shared between
// threads without a lock.
struct RecordDecoder::Impl {
  simdjson::dom::parser dom;
  simdjson::ondemand::parser on_demand;
  std::string padded;   // the record's bytes followed by simdjson's padding
  TapeWriter written;   // the record as the on-demand reader writes it
  TapeWriter skipped;   // members with other names, read (so checked) and dropped
  std::array<bool, 24> seen{};
  // Filled by read_members and used by decode_log or decode_span straight after. Indexes count
  // from the start of the tape, so they hold equally for the parser's tape and for the copy made
  // of it, until the next read overwrites them.
  MemberIndexes indexes{};
  std::uint32_t last_member = 1;  // tape index of the root's last key or element
  // Records of one batch come with their members in the same order: the order of the last
  // record is tried first, so that a name is usually matched by one comparison.
  std::array<std::int8_t, 32> order{};
  std::shared_ptr<RecordBlock> block;
  std::shared_ptr<RecordBlock> large_block;
  std::vector<std::uint64_t> in_place_tape;  // the tape of an in-place record while it is built
  std::string beside;                         // its escaped strings, unescaped

  // What an in-place record holds: the bytes' owner, and its tape with the escaped strings.
  struct InPlaceRecord {
    // Keeps the received bytes alive, because the tape's string words point into them.
    std::shared_ptr<const void> owner;
    std::unique_ptr<std::uint64_t[]> words;
  };

  Impl() {
    // -1 marks a position with no remembered member, which sends member_at() to the full search.
    order.fill(-1);
    // 128 levels of nesting, the record itself being the first.
    if (dom.allocate(64 * 1024, kMaxRecordDepth) != simdjson::SUCCESS) {
      // Nothing to do: the first parse allocates again (and reports a failure then).
    }
  }

  // Room for `n` bytes (8-aligned) in a shared block, and the block that owns them.
  char* place(std::size_t n, std::shared_ptr<RecordBlock>& owner) {
    // Rounding up to a multiple of 8 keeps the next record's tape aligned for 64-bit words: 13
    // bytes take 16.
    n = (n + 7) & ~std::size_t{7};
    // Large records go to blocks of their own kind and leave the small ones' block alone.
    const bool large = n > kBlockBytes / 4;
    std::shared_ptr<RecordBlock>& current = large ? large_block : block;
    // When the rest of a block is too small it is simply left behind. The decoder lets go of that
    // block, and the records already in it keep it alive. Small requests are at most 16 KiB, so a
    // fresh 64 KiB block fits them. A large one gets a size rounded up to a multiple of 4 MiB: 256
    // KiB gives 4 MiB, and 5 MiB gives 8 MiB.
    if (!current || current->size - current->used < n) {
      const std::size_t size =
          large ? (n + kLargeBlockBytes - 1) / kLargeBlockBytes * kLargeBlockBytes : kBlockBytes;
      current = std::make_shared<RecordBlock>(size, large);
    }
    char* at = current->bytes + current->used;
    current->used += n;
    owner = current;
    return at;
  }

  template <std::size_t N>
  int member_at(const std::array<MemberSpec, N>& specs, std::size_t position,
                std::string_view key) {
    if (position < order.size()) {
      // The remembered order may come from the other record type, as logs and spans share it. The
      // bound check keeps a guess inside this table, and the name comparison makes a stale guess
      // cost one comparison rather than give a wrong answer.
      const int guess = order[position];
      if (guess >= 0 && static_cast<std::size_t>(guess) < N && same_name(specs[guess].name, key)) {
        return guess;
      }
    }
    const int index = member_index(specs, key);
    // Remembers the result for the next record, an unknown name as -1 included, so such a name is
    // searched for in full every time. Positions from 32 on are not remembered.
    if (position < order.size()) order[position] = static_cast<std::int8_t>(index);
    return index;
  }

  // Maps the record's members (root at tape index 1) to their tape indexes, checking names,
  // repeats, presence and shapes.
  template <std::size_t N>
  lumo::expected<void, std::string> read_members(const std::uint64_t* tape, const char* strings,
                                                 const std::array<MemberSpec, N>& specs,
                                                 std::string_view record) {
    const JsonRef root(tape, strings, 1);
    // Both results are reset before each record, so nothing from the previous one can satisfy a
    // presence check.
    seen.fill(false);
    last_member = 1;
    std::string_view error;
    std::size_t failed = 0;
    if (root.is_object()) {
      std::size_t position = 0;
      root.for_each_member([&](std::string_view key, JsonRef value) {
        // A member's key is the single word before its value, so this is the key's index. It is
        // updated ahead of the error check and for unknown names as well, because read_dom needs
        // the truly last member to find where the strings end.
        last_member = value.tape_index() - 1;
        // The walk cannot be stopped from inside the callback, so after the first error the
        // remaining members are passed over and that first error is the one reported.
        if (!error.empty()) return;
        const int index = member_at(specs, position++, key);
        if (index < 0) return;  // other names are ignored
        if (seen[index]) {
          error = "is repeated";
          failed = static_cast<std::size_t>(index);
          return;
        }
        seen[index] = true;
        if (const char* e = shape_error(specs[index].type, value)) {
          error = e;
          failed = static_cast<std::size_t>(index);
          return;
        }
        indexes[index] = index_of(value);
      });
      if (!error.empty()) return lumo::unexpected(member_error(record, specs[failed].name, error));
      // Presence is checked after the walk, in table order, so with several members missing the
      // message names the first in the table. A member holding null is present, and its shape
      // check decides whether null will do.
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return lumo::unexpected(member_error(record, specs[i].name, "is missing"));
      }
      return {};
    }
    // The array form carries no names: the n-th value is the n-th member of the table. It must
    // hold exactly N values, and neither trailing nor omitted ones are tolerated.
    if (root.is_array()) {
      std::size_t count = 0;
      bool too_many = false;
      root.for_each_element([&](JsonRef value) {
        last_member = value.tape_index();
        if (!error.empty() || too_many) return;
        if (count == N) {
          too_many = true;
          return;
        }
        if (const char* e = shape_error(specs[count].type, value)) {
          error = e;
          failed = count;
          return;
        }
        indexes[count++] = index_of(value);
      });
      if (!error.empty()) return lumo::unexpected(member_error(record, specs[failed].name, error));
      if (too_many) {
        return lumo::unexpected(std::string(record) + ": array form holds more than " +
                                std::to_string(N) + " values");
      }
      if (count < N) return lumo::unexpected(member_error(record, specs[count].name, "is missing"));
      return {};
    }
    // A bare string, number, boolean or null parses as JSON but is no record.
    return lumo::unexpected(std::string(record) + ": expected a JSON object or array");
  }

  static std::uint32_t index_of(JsonRef ref) { return ref.tape_index(); }

  // Copies a tape and the used part of its string buffer into a shared block.
  struct Placed {
    // A record's tape, the base its string offsets count from, and the owner of both. The base is
    // the string buffer after the copied tape for a copied record, and the received bytes for an
    // in-place one.
    const std::uint64_t* tape;
    const char* strings;
    std::shared_ptr<const void> storage;
  };
  Placed place_record(const std::uint64_t* tape, std::size_t words, const char* strings,
                      std::size_t string_bytes) {
    // The tape goes first because it needs 8-byte alignment, which place() gives to the start of
    // the space; the strings behind it need none. The copy is required since the parser reuses its
    // own buffers for the next record.
    const std::size_t tape_bytes = words * sizeof(std::uint64_t);
    std::shared_ptr<RecordBlock> owner;
    char* at = place(tape_bytes + string_bytes, owner);
    std::memcpy(at, tape, tape_bytes);
    if (string_bytes) std::memcpy(at + tape_bytes, strings, string_bytes);
    return Placed{reinterpret_cast<const std::uint64_t*>(at), at + tape_bytes, std::move(owner)};
  }

  // The whole record at once with the DOM parser, whose tape and strings are then copied as
  // they are. Nothing when the parser refused a number (an integer beyond 64 bits, which is
  // valid JSON), so that the caller reads the record on demand instead.
  // A record whose bytes outlive it (`owner`): the tape is copied with each string word
  // naming its text inside `raw`, and only strings written with escapes are copied, after the
  // tape. The parser's tape lists strings in document order and nothing but strings holds a
  // quote, so each string is the next quote's; a string whose unescaped length ends on an
  // unescaped quote was written without escapes. Nothing when the record does not fit the
  // in-place form (the caller then copies it).
  std::optional<Placed> place_in_place(const std::uint64_t* tape, std::size_t words,
                                       const char* strings, std::string_view raw,
                                       std::shared_ptr<const void>& owner) {
    constexpr std::uint64_t kLimit = JsonRef::kInPlaceMask;
    const char* const text = padded.data();  // the same bytes as `raw`, in cache
    const std::size_t size = raw.size();
    // Starts from a full copy so that words keep their positions, which lets the member indexes
    // found on the parser's tape serve for this one. The loop then rewrites the string words and
    // nothing else.
    in_place_tape.assign(tape, tape + words);
    beside.clear();
    std::size_t cursor = 0;
    for (std::size_t i = 1; i + 1 < words;) {
      const std::uint64_t w = tape[i];
      const char type = static_cast<char>(w >> 56);
      if (type != '"') {
        // Stepping two words over numbers matters here: a number's raw bits could carry a quote in
        // the top byte and be taken for a string.
        i += (type == 'l' || type == 'u' || type == 'd') ? 2 : 1;
        continue;
      }
      std::uint32_t n;
      std::memcpy(&n, strings + (w & kPayloadMask), sizeof n);
      // Looks for the opening quote from just past the previous string. In {"a":"bc"} the key
      // opens at 1 with length 1, so its closing quote is expected at 3 and the search resumes at
      // 4. The value then opens at 5 and closes at 8.
      const auto* q = static_cast<const char*>(std::memchr(text + cursor, '"', size - cursor));
      if (!q) return std::nullopt;
      const std::size_t open = static_cast<std::size_t>(q - text);
      const std::size_t close = open + 1 + n;
      // An escape takes more bytes written than unescaped, so the quote is not found where the
      // unescaped length predicts. For a, backslash, n, b the unescaped length is 3 and the byte
      // at that distance is b, which sends the string to the other branch. The test of the byte
      // before refuses a quote that is itself escaped.
      if (close < size && text[close] == '"' && (n == 0 || text[close - 1] != '\\')) {
        in_place_tape[i] = word('"', JsonRef::kInPlaceString | (std::uint64_t{n} << JsonRef::kInPlaceBits) |
                                         (open + 1));
        cursor = close + 1;
      } else {
        // Escaped: the unescaped text goes beside the tape; the written form ends at the
        // first quote after an even run of backslashes.
        std::size_t at = open + 1;
        for (;;) {
          const auto* e = static_cast<const char*>(std::memchr(text + at, '"', size - at));
          if (!e) return std::nullopt;
          // Counts the backslashes just before the quote, going no further back than the string's
          // first character. An odd count means the quote is escaped and the search goes on; two
          // backslashes are one escaped backslash, so the quote after them ends the string.
          std::size_t slashes = 0;
          while (e - slashes > text + open + 1 && e[-1 - static_cast<std::ptrdiff_t>(slashes)] == '\\') {
            ++slashes;
          }
          at = static_cast<std::size_t>(e - text) + 1;
          if (slashes % 2 == 0) break;
        }
        cursor = at;
        // The offset of the text from the start of the tape, as if the escaped strings already
        // stood right behind the last word. They are put there below, once their total size is
        // known.
        const std::uint64_t beside_at = words * sizeof(std::uint64_t) + beside.size();
        if (beside_at + n > kLimit) return std::nullopt;
        in_place_tape[i] = word('"', JsonRef::kInPlaceString | JsonRef::kBesideTape |
                                         (std::uint64_t{n} << JsonRef::kInPlaceBits) | beside_at);
        beside.append(strings + (w & kPayloadMask) + sizeof n, n);
      }
      ++i;
    }
    const std::size_t tape_bytes = words * sizeof(std::uint64_t);
    auto held = std::make_shared<InPlaceRecord>();
    // The owner is taken over only here, past the returns that give up, so a caller that falls
    // back to copying still holds the bytes. The returned string base is `raw`, so the owner must
    // be the one that keeps `raw` alive.
    held->owner = std::move(owner);
    // Rounds the escaped text up to whole words: 10 bytes beside the tape take 2 more.
    held->words.reset(new std::uint64_t[words + (beside.size() + 7) / 8]);
    std::memcpy(held->words.get(), in_place_tape.data(), tape_bytes);
    if (!beside.empty()) {
      std::memcpy(reinterpret_cast<char*>(held->words.get()) + tape_bytes, beside.data(),
                  beside.size());
    }
    const std::uint64_t* placed_tape = held->words.get();
    return Placed{placed_tape, raw.data(), std::move(held)};
  }

  template <std::size_t N>
  std::optional<lumo::expected<Placed, std::string>> read_dom(std::string_view raw,
                                                             std::shared_ptr<const void>& owner,
                                                             const std::array<MemberSpec, N>& specs,
                                                             std::string_view record) {
    const std::size_t length = raw.size();
    simdjson::dom::element root;
    // The last argument tells simdjson not to copy the input, which is allowed because read() has
    // already put the padding behind it.
    if (auto e = dom.parse(padded.data(), length, false).get(root)) {
      // The same code also covers malformed numbers, so it does not settle whether the record is
      // valid. The second reader does: it keeps a valid oversized integer and refuses "01".
      if (e == simdjson::NUMBER_ERROR) return std::nullopt;
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    }
    const std::uint64_t* tape = dom.doc.tape.get();
    const char* strings = reinterpret_cast<const char*>(dom.doc.string_buf.get());
    if (auto r = read_members(tape, strings, specs, record); !r) return lumo::unexpected(r.error());
    // In-place storage needs an owner to keep the bytes, a record large enough to be worth it, and
    // offsets that fit in the string word. Without an owner the strings are copied, so the caller
    // may drop its bytes after decoding.
    if (owner && length >= kInPlaceRecordBytes && length <= JsonRef::kInPlaceMask) {
      const std::size_t words = static_cast<std::size_t>(tape[0] & kPayloadMask) + 1;
      if (auto placed = place_in_place(tape, words, strings, raw, owner)) return std::move(*placed);
    }
    // The root word points at the closing root word. Strings are laid down in tape order, so
    // the last one is in the record's last member: a pass over that member finds where it ends.
    const std::size_t words = static_cast<std::size_t>(tape[0] & kPayloadMask) + 1;
    // Finds how much of the parser's string buffer is in use, so that no more than that is copied.
    // Because strings are laid down in tape order, the last string word seen has the highest
    // offset.
    std::uint64_t last_string = 0;
    bool any_string = false;
    auto scan = [&](std::size_t from) {
      for (std::size_t i = from; i + 1 < words;) {
        const std::uint64_t w = tape[i];
        const char type = static_cast<char>(w >> 56);
        if (type == '"') {
          last_string = w & kPayloadMask;
          any_string = true;
        }
        i += (type == 'l' || type == 'u' || type == 'd') ? 2 : 1;
      }
    };
    scan(last_member);
    // A last element without strings (the array form ends with a number): look further back.
    if (!any_string && last_member > 1) scan(1);
    std::size_t string_bytes = 0;
    if (any_string) {
      std::uint32_t n;
      std::memcpy(&n, strings + last_string, sizeof n);
      // The end is the offset plus the four-byte length, the text and its closing zero. A last
      // string of 3 bytes at offset 40 gives 48 bytes to copy.
      string_bytes = last_string + sizeof n + n + 1;
    }
    return place_record(tape, words, strings, string_bytes);
  }

  template <std::size_t N>
  lumo::expected<Placed, std::string> read(std::string_view bytes,
                                           std::shared_ptr<const void>& owner,
                                           const std::array<MemberSpec, N>& specs,
                                           std::string_view record) {
    // Both parsers read past the end of their input in wide steps, so the bytes are copied into a
    // buffer with simdjson's padding behind them. Reusing the buffer keeps its capacity from
    // record to record.
    padded.assign(bytes);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    // An engaged result is final, be it a record or an error. An empty one means the DOM parser
    // stumbled over a number, and the same padded bytes are then read again on demand.
    if (auto r = read_dom(bytes, owner, specs, record)) return std::move(*r);
    auto invalid = [&](simdjson::error_code e) {
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    };
    written.reset(bytes.size());
    // The root word comes first so that the record sits at tape index 1, where read_members
    // expects it on either kind of tape. It holds no end index, as place_record is given the
    // writer's size below.
    written.push('r');
    simdjson::ondemand::document doc;
    if (auto e = on_demand.iterate(padded.data(), bytes.size(), padded.size()).get(doc)) {
      return invalid(e);
    }
    json_type t{};
    if (auto e = doc.type().get(t)) return invalid(e);
    if (t == json_type::object) {
      simdjson::ondemand::object obj;
      if (auto e = doc.get_object().get(obj)) return invalid(e);
      const std::size_t at = written.open('{');
      std::uint64_t count = 0;
      for (auto item : obj) {
        simdjson::ondemand::field field;
        if (auto e = std::move(item).get(field)) return invalid(e);
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) return invalid(e);
        // The top level is walked here rather than by OnDemandReader, so that messages can name
        // the member and unknown members can be left out of the tape.
        const int index = member_index(specs, key);
        if (index < 0) {
          // Emptied for each unknown member, so that dropped values do not pile up. They still
          // have to be read: an on-demand parser finds bad JSON just in what it visits.
          skipped.reset(bytes.size());
        } else {
          written.push_string(key);
          ++count;
        }
        OnDemandReader reader(index < 0 ? skipped : written);
        // The record is level 1, so its members are read at level 2. This keeps the 128-level
        // limit the same as the DOM parser's.
        if (auto r = reader.value(field.value(), 2); !r) {
          // Only names of our own go into messages, never text taken from the record.
          return lumo::unexpected(index < 0 ? std::string(record) + ": " + r.error()
                                            : member_error(record, specs[index].name, r.error()));
        }
      }
      written.close(at, '}', count);
    } else if (t == json_type::array) {
      simdjson::ondemand::array arr;
      if (auto e = doc.get_array().get(arr)) return invalid(e);
      const std::size_t at = written.open('[');
      std::uint64_t count = 0;
      OnDemandReader reader(written);
      for (auto item : arr) {
        simdjson::ondemand::value v;
        if (auto e = std::move(item).get(v)) return invalid(e);
        if (auto r = reader.value(v, 2); !r) return lumo::unexpected(std::string(record) + ": " + r.error());
        ++count;
      }
      written.close(at, ']', count);
    } else {
      return lumo::unexpected(std::string(record) + ": expected a JSON object or array");
    }
    // After a container, a location exists only when something follows it.
    const char* after = nullptr;
    // The on-demand parser stops at the end of the container, so content after it has to be looked
    // for.
    if (doc.current_location().get(after) == simdjson::SUCCESS) {
      return lumo::unexpected(std::string(record) + ": content after the record");
    }
    written.push('r', 0);
    // Runs the same checks as the DOM path, so a record is accepted or refused by the same rules
    // whichever parser read it.
    if (auto r = read_members(written.tape(), written.strings(), specs, record); !r) {
      return lumo::unexpected(r.error());
    }
    return place_record(written.tape(), written.size(), written.strings(), written.strings_size());
  }
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {}
RecordDecoder::~RecordDecoder() = default;

// Reads the record, then fills the struct from the member indexes that read() left in the decoder.
// Texts and JSON members are views into the storage handed over at the end. `owner` may be null;
// if given, it has to keep `bytes` alive, and is released on return unless the record was stored
// in place.
lumo::expected<StoredLog, std::string> RecordDecoder::decode_log(
    std::string_view bytes, std::shared_ptr<const void> owner) {
  Impl& d = *impl_;
  auto placed = d.read(bytes, owner, kLogMembers, "log record");
  if (!placed) return lumo::unexpected(std::move(placed).error());
  const auto& p = *placed;
  const auto& at = d.indexes;
  // Pairs the placed tape with the stored index of member i. The numbers used below are positions
  // in kLogMembers.
  auto ref = [&](std::size_t i) { return JsonRef(p.tape, p.strings, at[i]); };
  auto text = [&](std::size_t i) { return ref(i).as_string(); };
  StoredLog log;
  // The casts lose nothing, because shape_error has already held these members to the ranges of
  // their types.
  log.schema_version = static_cast<std::uint32_t>(ref(0).as_int64());
  log.signal = text(1);
  log.record_id = text(2);
  log.collector_id = text(3);
  log.timestamp_ms = ref(4).as_int64();
  log.timestamp_ns = text(5);
  log.observed_timestamp_ns = text(6);
  log.severity_number = static_cast<std::int32_t>(ref(7).as_int64());
  log.severity_text = text(8);
  log.body_text = text(9);
  log.body = ref(10);
  log.trace_id = text(11);
  log.span_id = text(12);
  log.flags = static_cast<std::uint32_t>(ref(13).as_int64());
  log.resource = ref(14);
  log.scope = ref(15);
  log.attributes = ref(16);
  log.dropped_attributes_count = static_cast<std::uint32_t>(ref(17).as_int64());
  log.event_name = text(18);
  // The storage has to travel with the record: the views set above dangle once the last owner of
  // that memory is gone.
  log.storage = std::move(placed->storage);
  return log;
}

lumo::expected<StoredSpan, std::string> RecordDecoder::decode_span(
    std::string_view bytes, std::shared_ptr<const void> owner) {
  Impl& d = *impl_;
  auto placed = d.read(bytes, owner, kSpanMembers, "span record");
  if (!placed) return lumo::unexpected(std::move(placed).error());
  const auto& p = *placed;
  const auto& at = d.indexes;
  auto ref = [&](std::size_t i) { return JsonRef(p.tape, p.strings, at[i]); };
  auto text = [&](std::size_t i) { return ref(i).as_string(); };
  // duration_ns may exceed the signed range and is then typed 'u', otherwise 'l'. The u32 members
  // go through the same helper, having been checked as non-negative.
  auto u64 = [&](std::size_t i) {
    const JsonRef r = ref(i);
    return r.is_uint64() ? r.as_uint64() : static_cast<std::uint64_t>(r.as_int64());
  };
  StoredSpan span;
  span.schema_version = static_cast<std::uint32_t>(u64(0));
  span.signal = text(1);
  span.collector_id = text(2);
  span.trace_id = text(3);
  span.span_id = text(4);
  span.parent_span_id = text(5);
  span.trace_state = text(6);
  span.name = text(7);
  span.kind = text(8);
  span.start_ms = ref(9).as_int64();
  span.end_ms = ref(10).as_int64();
  span.start_ns = text(11);
  span.end_ns = text(12);
  span.duration_ns = u64(13);
  span.status = ref(14);
  span.resource = ref(15);
  span.scope = ref(16);
  span.attributes = ref(17);
  span.events = ref(18);
  span.links = ref(19);
  span.flags = static_cast<std::uint32_t>(u64(20));
  span.dropped_attributes_count = static_cast<std::uint32_t>(u64(21));
  span.dropped_events_count = static_cast<std::uint32_t>(u64(22));
  span.dropped_links_count = static_cast<std::uint32_t>(u64(23));
  span.storage = std::move(placed->storage);
  return span;
}

// For a single record. It sets up a whole decoder with its parsers for the one call, so a loop
// should keep a RecordDecoder instead, as fetch does. The result stays valid after the decoder is
// gone because it shares ownership of its storage.
lumo::expected<StoredLog, std::string> decode_stored_log(std::string_view bytes) {
  RecordDecoder decoder;
  return decoder.decode_log(bytes);
}

lumo::expected<StoredSpan, std::string> decode_stored_span(std::string_view bytes) {
  RecordDecoder decoder;
  return decoder.decode_span(bytes);
}

// ---------------------------------------------------------------------------------------------
// JsonRef
// ---------------------------------------------------------------------------------------------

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
  // The value is in the word after the type word and is copied bit by bit. This holds for type 'd'
  // alone: the same bits of an integer would give a meaningless double.
  std::memcpy(&d, &tape_[index_ + 1], sizeof d);
  return d;
}

std::size_t JsonRef::size() const {
  if (!is_array() && !is_object()) return 0;
  // The stored count is exact up to 16,777,214. The next value, the mask itself, stands for that
  // many or more, and then the members have to be counted one by one.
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
    // Swapping the bytes makes the first character the most significant, so comparing the numbers
    // on a little-endian machine compares the text in byte order. Equal words say nothing yet, and
    // the loop moves on.
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; i < n; ++i) {
    // Compared as unsigned, as the eight-byte step does; with signed chars the bytes of non-ASCII
    // UTF-8 would sort before ASCII.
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
  // A zero pad can equal a real zero byte, so equal prefixes do not prove equal names and the
  // caller must compare in full. "ab" and "abc" already differ in the third byte, 0 against c,
  // which puts the shorter one first.
  return __builtin_bswap64(x);
}

// Scratch lists of sorted members, one per nesting level, so that writing a tree allocates
// only while the lists first grow.
std::vector<JsonRef::Entry>& scratch_entries(std::size_t level) {
  // A deque, so that growing it for a deeper level leaves the shallower lists in place.
  thread_local std::deque<std::vector<JsonRef::Entry>> levels;
  // Lists are added up to the requested level and kept for the thread's lifetime. A caller may
  // hold its reference while deeper levels are used, but another use of the same level overwrites
  // the entries.
  if (levels.size() <= level) levels.resize(level + 1);
  return levels[level];
}

// Writes a value as compact JSON, with object members in byte order of their names and the last of
// repeated names kept. Equal objects written in different member orders thus give the same text.
// Recursion goes as deep as the value is nested, which the decoder limits for stored records.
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
      // This list stays in use across the recursive calls in the loop, which is why they are given
      // level + 1.
      auto& entries = scratch_entries(level);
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

// Compares two values as they were written, without decoding them. Member order and number type
// count: 5 and 5.0 differ, and so do two objects holding the same members in different order. A
// true result means equal values, while false can also come from a different way of writing the
// same one.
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
    // The low half of an opening word is the index just past the container, so subtracting its own
    // index gives the number of words. A container at 4 that holds 9 spans 5 words, 4 to 8.
    // Different extents already mean different contents.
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
  constexpr std::uint64_t kPayload = 0x00FF'FFFF'FFFF'FFFFULL;
  for (std::uint32_t k = 0; k < words; ++k) {
    const std::uint64_t wa = a[k];
    const std::uint64_t wb = b[k];
    const char type = static_cast<char>(wa >> 56);
    if (type != static_cast<char>(wb >> 56)) return false;
    switch (type) {
      case '"': {
        // The payload of an in-place string is not an offset into a string buffer, so if either
        // side is in place the two texts are compared directly and left out of the span
        // comparison.
        if (((wa | wb) & kInPlaceString) != 0) {
          if (JsonRef(tape_, strings_, index_ + k).as_string() !=
              JsonRef(other.tape_, other.strings_, other.index_ + k).as_string()) {
            return false;
          }
          break;
        }
        const std::uint64_t pa = wa & kPayload;
        const std::uint64_t pb = wb & kPayload;
        if (!any_string) {
          any_string = true;
          base_a = pa;
          base_b = pb;
        }
        // Offsets relative to the first string, wrapping below it; compared as such. Equal
        // lengths too, so that the span compared at the end lies within both buffers.
        const std::uint64_t rel = pa - base_a;
        // Equal distances let one memcmp cover the strings together. With first strings at 100 and
        // 40, a string at 112 must be matched by one at 52, both 12 further on.
        if (pb - base_b != rel) return false;
        std::uint32_t n;
        std::uint32_t nb;
        std::memcpy(&n, strings_ + pa, sizeof n);
        std::memcpy(&nb, other.strings_ + pb, sizeof nb);
        if (n != nb) return false;
        const std::uint64_t end = rel + sizeof n + n;
        // The offsets are unsigned and wrap when a string lies before the first one, so they are
        // compared as signed to order them correctly.
        if (static_cast<std::int64_t>(rel) < static_cast<std::int64_t>(low)) low = rel;
        if (static_cast<std::int64_t>(end) > static_cast<std::int64_t>(high)) high = end;
        break;
      }
      case 'l':
      case 'u':
      case 'd':
        // Numbers are compared by their raw bits, so 0.0 and -0.0 count as different. The extra
        // step passes the second word.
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
  // Covers the length fields, the texts and the zero bytes between the lowest start and the
  // highest end in one comparison.
  return std::memcmp(strings_ + (base_a + low), other.strings_ + (base_b + low), high - low) == 0;
}

JsonRef JsonRef::find(std::string_view name) const {
  JsonRef found;
  // The walk runs to the end on purpose: of a repeated name the last value is returned, which
  // agrees with sorted_members. A name that is not there gives a default JsonRef.
  for_each_member([&](std::string_view key, JsonRef value) {
    if (same_name(key, name)) found = value;
  });
  return found;
}

void JsonRef::sorted_members(std::vector<Entry>& out) const {
  out.clear();
  bool ascending = true;
  for_each_member([&](std::string_view key, JsonRef value) {
    // Strictly ascending names need no sorting and cannot contain a repeat. An equal neighbour
    // clears the flag too, so that the pass removing repeats gets to run.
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
      // Shifts larger entries up and stops at an equal one, which keeps equal names in written
      // order. The full comparison is made just when the eight-byte prefixes are equal, as for
      // service.name and service.version.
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
    // An entry is skipped when the next has the same name, so the last of a run stays. Sorted
    // entries a=1, a=2, b=3 become a=2, b=3.
    if (i + 1 < out.size() && same_name(out[i + 1].name, out[i].name)) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

// Builds an owning tree, so the result does not depend on the record's storage. Object members are
// passed on in the order they were written, unlike append_json, which sorts them.
json::Value JsonRef::to_value() const {
  switch (kind()) {
    case Kind::null:
      return json::Value();
    case Kind::boolean:
      return json::Value(as_bool());
    case Kind::int64:
      return json::Value(as_int64());
    case Kind::uint64:
      return json::Value(as_uint64());
    case Kind::number:
      return json::Value(as_double());
    case Kind::string:
      return json::Value(as_string());
    case Kind::array: {
      json::Array a;
      a.reserve(size());
      for_each_element([&](JsonRef e) { a.push_back(e.to_value()); });
      return json::Value(std::move(a));
    }
    case Kind::object: {
      json::Object o;
      o.reserve(size());
      for_each_member([&](std::string_view key, JsonRef value) {
        o.push_back(json::Member{std::string(key), value.to_value()});
      });
      return json::Value::object(std::move(o));
    }
  }
  return json::Value();
}

void append_json(JsonText& out, JsonRef v) { append_json_at(out, v, 0); }

// Writes into a fresh buffer and appends it in one go. The JsonText overload saves that copy when
// several values go to the same output.
void append_json(std::string& out, JsonRef v) {
  JsonText text;
  append_json(text, v);
  out.append(text.view());
}

// ---------------------------------------------------------------------------------------------
// Typed values and attribute tags
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::int64_t kExactDoubleLimit = 9'007'199'254'740'992;  // 2^53

// From 2^53 on, neighbouring integers share a double, so a reader that keeps numbers as doubles
// could show a wrong one. The limit itself counts as beyond, because 2^53 + 1 rounds to it:
// 9007199254740991 stays a number and 9007199254740992 becomes text.
bool beyond_exact_double(std::int64_t i) { return i >= kExactDoubleLimit || i <= -kExactDoubleLimit; }

bool is_type(const json::Value* t, std::string_view name) {
  return t && t->is_string() && t->as_string() == name;
}
bool is_type(JsonRef t, std::string_view name) { return t.is_string() && t.as_string() == name; }

// An empty object is treated like a value that is no object, and both decode to null.
bool has_members(JsonRef v) { return v.is_object() && !v.empty(); }

// Packs four characters in the order memcpy loads them on a little-endian machine, so that a name
// can be tested with one integer comparison.
constexpr std::uint32_t word4(const char (&s)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

// The `type` and `value` members of a typed value, found in one pass (the last of a repeat).
struct TypedParts {
  JsonRef type;
  JsonRef value;
};
TypedParts typed_parts(JsonRef v) {
  TypedParts p;
  v.for_each_member([&](std::string_view key, JsonRef m) {
    // The names looked for have 4 and 5 characters. The length test also guarantees the four bytes
    // that the memcpy below reads.
    if (key.size() < 4 || key.size() > 5) return;
    std::uint32_t head;
    std::memcpy(&head, key.data(), 4);
    if (key.size() == 4) {
      if (head == word4("type")) p.type = m;
    } else if (head == word4("valu") && key[4] == 'e') {
      p.value = m;
    }
  });
  return p;
}

// The kinds of typed value decoded other than by taking `value` as it is.
enum class TypeName { other, map, array, integer };
[[gnu::always_inline]] inline TypeName type_name(JsonRef t) {
  if (!t.is_string()) return TypeName::other;
  const std::string_view name = t.as_string();
  // The length is tested first, so a type name is compared with at most one candidate. An unknown
  // name, or a type that is no string, counts as other and its value is taken as it is.
  switch (name.size()) {
    case 3:
      return same_name(name, "map") ? TypeName::map : TypeName::other;
    case 5:
      return same_name(name, "array") ? TypeName::array : TypeName::other;
    case 7:
      return same_name(name, "integer") ? TypeName::integer : TypeName::other;
    default:
      return TypeName::other;
  }
}

// The decoded value's text when it is a JSON string: an "integer" beyond 2^53 as digits, or a
// string `value` of any type other than map and array.
bool typed_string(JsonRef v, std::string_view& text, std::array<char, 24>& digits) {
  // On success `text` points either into the record or into `digits`, so the caller has to keep
  // both while it uses the text. The longest 64-bit integer takes 20 characters with its sign,
  // which fits the 24.
  if (!has_members(v)) return false;
  const auto [t, x] = typed_parts(v);
  const TypeName type = type_name(t);
  if (type == TypeName::map || type == TypeName::array) return false;
  if (type == TypeName::integer && x.is_int64() && beyond_exact_double(x.as_int64())) {
    auto r = std::to_chars(digits.data(), digits.data() + digits.size(), x.as_int64());
    text = std::string_view(digits.data(), static_cast<std::size_t>(r.ptr - digits.data()));
    return true;
  }
  if (x.is_string()) {
    text = x.as_string();
    return true;
  }
  return false;
}

void append_typed_at(JsonText& out, JsonRef v, std::size_t level);

// append_typed_at of a typed value with members whose `type` and `value` are `t` and `x`.
void append_typed_parts(JsonText& out, JsonRef t, JsonRef x, std::size_t level) {
  // Unwraps a typed value into plain JSON. A map whose value is {"a":{"type":"integer","value":5}}
  // comes out as {"a":5}: the member goes through append_typed_at, its integer is within the exact
  // range, and the plain writer below puts 5. A map whose `value` is no object gives {}.
  switch (type_name(t)) {
    case TypeName::map:
      out.put('{');
      if (x.is_object()) {
        auto& entries = scratch_entries(level);
        x.sorted_members(entries);
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (i) out.put(',');
          out.put_string(entries[i].name);
          out.put(':');
          append_typed_at(out, entries[i].value, level + 1);
        }
      }
      out.put('}');
      return;
    case TypeName::array: {
      out.put('[');
      bool first = true;
      x.for_each_element([&](JsonRef e) {
        if (!first) out.put(',');
        first = false;
        append_typed_at(out, e, level + 1);
      });
      out.put(']');
      return;
    }
    case TypeName::integer:
      // Quoted so that the digits survive a reader that turns numbers into doubles. Smaller
      // integers leave the switch and are written as plain numbers.
      if (x.is_int64() && beyond_exact_double(x.as_int64())) {
        out.put('"');
        out.put_int64(x.as_int64());
        out.put('"');
        return;
      }
      break;
    case TypeName::other:
      break;
  }
  // The common plain kinds without the general writer's dispatch.
  if (x.is_string()) {
    out.put_string(x.as_string());
  } else if (x.is_int64()) {
    out.put_int64(x.as_int64());
  } else {
    // The same level can be passed on because the branch that uses this level's list has returned
    // by now. The value is written as stored, without looking for typed values inside it.
    append_json_at(out, x, level);
  }
}

void append_typed_at(JsonText& out, JsonRef v, std::size_t level) {
  if (!has_members(v)) {
    out.put("null");
    return;
  }
  const auto [t, x] = typed_parts(v);
  append_typed_parts(out, t, x, level);
}

}  // namespace

json::Value decode_typed_value(const json::Value& v) {
  // The same rules as the JsonRef overload below, for a tree that is already built. Members keep
  // the order they have in the tree here, while the JsonRef overload sorts them by name and drops
  // repeats.
  if (!v.is_object() || v.as_object().empty()) return json::Value();
  const json::Value* t = v.find("type");
  const json::Value* x = v.find("value");
  if (is_type(t, "map")) {
    json::Object members;
    if (x && x->is_object()) {
      members.reserve(x->as_object().size());
      for (const json::Member& m : x->as_object()) {
        members.push_back(json::Member{m.name, decode_typed_value(m.value)});
      }
    }
    return json::Value::object(std::move(members));
  }
  if (is_type(t, "array")) {
    json::Array elements;
    if (x && x->is_array()) {
      elements.reserve(x->as_array().size());
      for (const json::Value& e : x->as_array()) elements.push_back(decode_typed_value(e));
    }
    return json::Value(std::move(elements));
  }
  if (is_type(t, "integer") && x && x->is_int64() && beyond_exact_double(x->as_int64())) {
    return json::Value(std::to_string(x->as_int64()));
  }
  return x ? *x : json::Value();
}

json::Value decode_typed_value(JsonRef v) {
  if (!has_members(v)) return json::Value();
  const JsonRef t = v.find("type");
  const JsonRef x = v.find("value");
  if (is_type(t, "map")) {
    json::Object members;
    // A list of its own rather than a scratch one: the recursion below carries no level, so nested
    // calls would overwrite a shared list.
    std::vector<JsonRef::Entry> entries;
    x.sorted_members(entries);
    members.reserve(entries.size());
    for (const auto& e : entries) {
      members.push_back(json::Member{std::string(e.name), decode_typed_value(e.value)});
    }
    return json::Value::object(std::move(members));
  }
  if (is_type(t, "array")) {
    json::Array elements;
    elements.reserve(x.size());
    x.for_each_element([&](JsonRef e) { elements.push_back(decode_typed_value(e)); });
    return json::Value(std::move(elements));
  }
  if (is_type(t, "integer") && x.is_int64() && beyond_exact_double(x.as_int64())) {
    return json::Value(std::to_string(x.as_int64()));
  }
  return x.to_value();
}

void append_decoded_typed_value(JsonText& out, JsonRef v) { append_typed_at(out, v, 0); }

void append_decoded_typed_value(std::string& out, JsonRef v) {
  JsonText text;
  append_typed_at(text, v, 0);
  out.append(text.view());
}

bool append_decoded_typed_text(std::string& out, JsonRef v) {
  std::string_view text;
  std::array<char, 24> digits{};
  // When the decoded value is not a text, `out` is left as it was and the caller has to render it
  // some other way.
  if (!typed_string(v, text, digits)) return false;
  out.append(text);
  return true;
}

// Writes the decoded value for use inside a JSON string: strings are escaped but not quoted. Maps
// and arrays are first written as JSON to `scratch` and that text is then escaped, so {"a":1}
// comes out with a backslash before both quotes. `scratch` is cleared here and must not be the
// same object as `out`.
void append_decoded_typed_label(JsonText& out, JsonRef v, JsonText& scratch) {
  if (!has_members(v)) {
    out.put("null");
    return;
  }
  const auto [t, x] = typed_parts(v);
  const TypeName type = type_name(t);
  if (type != TypeName::map && type != TypeName::array) {
    if (x.is_string()) {
      out.put_escaped(x.as_string());
      return;
    }
    // Numbers (an integer beyond 2^53 as its digits), booleans and null need no escaping.
    if (x.is_int64()) {
      out.put_int64(x.as_int64());
      return;
    }
  }
  scratch.clear();
  append_typed_parts(scratch, t, x, 0);
  out.put_escaped(scratch.view());
}

std::optional<std::string_view> decoded_typed_text(JsonRef v, std::array<char, 24>& digits) {
  std::string_view text;
  if (!typed_string(v, text, digits)) return std::nullopt;
  return text;
}

namespace {

// Whether any of the eight bytes of `w` is below 0x20, a quote or a backslash.
inline bool needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  // Subtracting 0x20 sets a byte's high bit when the byte was smaller, and ~w rules out bytes that
  // had it set already. For 0x1F this gives 0xFF & 0xE0, high bit set; for 'A' it gives 0x21,
  // clear. A borrow can disturb the next byte, but it comes from a byte that matches anyway, so
  // the yes-or-no answer stays right.
  const std::uint64_t below = (w - ones * 0x20) & ~w;
  // The exclusive or turns a quote into zero, and a zero byte is the one that has its high bit set
  // after subtracting 1 and masking with ~q. The backslash is found the same way.
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | below) & highs;
}

inline bool needs_escape4(std::uint32_t w) {
  constexpr std::uint32_t ones = 0x01010101U;
  constexpr std::uint32_t highs = 0x80808080U;
  const std::uint32_t below = (w - ones * 0x20) & ~w;
  const std::uint32_t q = w ^ (ones * '"');
  const std::uint32_t b = w ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | below) & highs;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  // The start of the stretch not yet copied. Plain bytes are appended in whole runs: for a, b,
  // quote, c the run ab is appended, then the escaped quote, and c by the append after the loop.
  const char* run = p;
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!needs_escape(w)) {
        p += 8;
        continue;
      }
    }
    // After a word with something to escape, just its eight bytes are looked at one by one, and
    // then the word-wise scan resumes.
    const char* const stop = end - p >= 8 ? p + 8 : end;
    for (; p != stop; ++p) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      out.append(run, static_cast<std::size_t>(p - run));
      json::append_escaped(out, std::string_view(p, 1));
      run = p + 1;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

// Turns an attribute object into a list of key, type and value tags. The type is null for an
// attribute that is no object or is empty, and its value then decodes to null as well. Anything
// but an object gives an empty list.
json::Value attribute_tags(const json::Value& attributes) {
  json::Array tags;
  if (!attributes.is_object()) return json::Value(std::move(tags));
  tags.reserve(attributes.as_object().size());
  for (const json::Member& m : attributes.as_object()) {
    const json::Value* type = nullptr;
    if (m.value.is_object() && !m.value.as_object().empty()) type = m.value.find("type");
    json::Object tag;
    tag.reserve(3);
    tag.push_back(json::Member{"key", json::Value(m.name)});
    tag.push_back(json::Member{"type", type ? *type : json::Value()});
    tag.push_back(json::Member{"value", decode_typed_value(m.value)});
    tags.push_back(json::Value::object(std::move(tag)));
  }
  return json::Value(std::move(tags));
}

json::Value attribute_tags(JsonRef attributes) {
  json::Array tags;
  std::vector<JsonRef::Entry> entries;
  attributes.sorted_members(entries);
  tags.reserve(entries.size());
  for (const auto& e : entries) {
    json::Object tag;
    tag.reserve(3);
    tag.push_back(json::Member{"key", json::Value(e.name)});
    tag.push_back(json::Member{"type", has_members(e.value) ? e.value.find("type").to_value()
                                                           : json::Value()});
    tag.push_back(json::Member{"value", decode_typed_value(e.value)});
    tags.push_back(json::Value::object(std::move(tag)));
  }
  return json::Value(std::move(tags));
}

// Writes the tags as comma-separated objects without the enclosing brackets, so that several
// attribute sets can go into one array. `first` says whether a comma is needed; the caller passes
// the returned value to the next call, and it stays true while nothing has been written.
bool append_attribute_tags(JsonText& out, JsonRef attributes, bool first,
                           std::string_view key_prefix) {
  if (!attributes.is_object()) return first;
  // Level 0 of the scratch lists belongs to this loop; the values below it use level 1 on.
  auto& entries = scratch_entries(0);
  attributes.sorted_members(entries);
  for (const auto& e : entries) {
    out.put(first ? std::string_view("{\"key\":\"") : std::string_view(",{\"key\":\""));
    first = false;
    // The key's opening quote is already out, so prefix and name are escaped into the same string.
    // Prefix "resource." and name "host.name" make one key, resource.host.name.
    out.put_escaped(key_prefix);
    out.put_escaped(e.name);
    if (has_members(e.value)) {
      const auto [t, x] = typed_parts(e.value);
      if (t.is_string()) {
        // This text also closes the key's quote. The two branches differ in who writes the quotes
        // around the type: here they are part of the fixed text, while below the general writer
        // adds them where needed.
        out.put("\",\"type\":\"");
        out.put_escaped(t.as_string());
        out.put("\",\"value\":");
      } else {
        out.put("\",\"type\":");
        append_json_at(out, t, 1);
        out.put(",\"value\":");
      }
      append_typed_parts(out, t, x, 1);
    } else {
      out.put("\",\"type\":null,\"value\":null");
    }
    out.put('}');
  }
  return first;
}

bool append_attribute_tags(std::string& out, JsonRef attributes, bool first,
                           std::string_view key_prefix) {
  JsonText text;
  first = append_attribute_tags(text, attributes, first, key_prefix);
  out.append(text.view());
  return first;
}

// ---------------------------------------------------------------------------------------------
// JsonText
// ---------------------------------------------------------------------------------------------

void JsonText::grow(std::size_t n) {
  // Doubling keeps the cost of many small writes low, and size_ + n covers a single large one.
  // With capacity 256, size 250 and 1000 more bytes wanted, the new capacity is 1250. The buffer
  // moves, so pointers into it from before are invalid.
  const std::size_t cap = std::max({std::size_t{256}, 2 * capacity_, size_ + n});
  std::unique_ptr<char[]> more(new char[cap]);
  if (size_) std::memcpy(more.get(), data_.get(), size_);
  data_ = std::move(more);
  capacity_ = cap;
}

namespace {

// For each byte: 0 when it stands for itself in a JSON string, else the letter after the
// backslash ('u' for the \u00XX form).
struct EscapeTable {
  char v[256]{};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) v[c] = 'u';
    v[0x08] = 'b';
    v[0x09] = 't';
    v[0x0A] = 'n';
    v[0x0C] = 'f';
    v[0x0D] = 'r';
    v[0x22] = '"';
    v[0x5C] = '\\';
  }
};
constexpr EscapeTable kEscapes;

}  // namespace

void JsonText::put_escaped(std::string_view s) {
  // Room for the worst case (every byte as \u00XX), so the loop writes without checks.
  reserve_more(6 * s.size() + 8);
  const char* p = s.data();
  const char* const end = p + s.size();
  // A raw write position, valid because the reservation above rules out another growth during the
  // loop. size_ is set from it at the end.
  char* to = data_.get() + size_;
  if (s.size() >= 8) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // At the first word with something to escape the fast path is given up, and the rest of the
      // text goes through the byte loop.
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
        // For 11 bytes the first word covers 0 to 7, and this one loads 3 to 10 and stores them at
        // 3. Bytes 3 to 7 are written again with the same values, which is right because
        // everything before was copied unchanged. The text has at least 8 bytes here, so the load
        // stays within it.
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
    // Five bytes are read as 0 to 3 and 1 to 4; the overlap is written twice with equal bytes.
    if (!needs_escape4(a) && !needs_escape4(b)) {
      std::memcpy(to, &a, 4);
      std::memcpy(to + s.size() - 4, &b, 4);
      to += s.size();
      p = end;
    }
  }
  for (; p != end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    const char e = kEscapes.v[c];
    if (e == 0) {
      *to++ = static_cast<char>(c);
      continue;
    }
    *to++ = '\\';
    *to++ = e;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char digits[4] = {'0', '0', kHex[c >> 4], kHex[c & 15]};
      std::memcpy(to, digits, 4);
      to += 4;
    }
  }
  size_ = static_cast<std::size_t>(to - data_.get());
}

void JsonText::put_int64(std::int64_t v) {
  // 20 characters hold the longest value, -9223372036854775808, so to_chars cannot run out of
  // room.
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
  // Kept per thread, so that its capacity is reused from one number to the next.
  thread_local std::string scratch;
  scratch.clear();
  json::append_double(scratch, v);
  put(scratch);
}

// ---------------------------------------------------------------------------------------------
// Signal retrieval
// ---------------------------------------------------------------------------------------------

namespace {

using zemtra::CheckedPredicate;
using zemtra::PredicateScalar;

// The two helpers keep the causes apart: refusal is for a request that cannot be served as asked,
// bad_answer for an answer from the store that does not hold together.
Error refusal(std::string_view message) { return Error(ErrorKind::kInvalidInput, message); }
Error bad_answer(std::string_view message) { return Error(ErrorKind::kStatus, message); }
// The retrieval's time-out reads like the index-query runner's.
Error deadline_elapsed() { return Error(ErrorKind::kTimeout, kDeadlineElapsed, 4); }

Error predicate_failure(zemtra::PredicateError e) {
  return refusal(zemtra::predicate_error_text(e));
}

// Decodes one UTF-8 sequence at s[i]; 0 when the bytes there are not well-formed.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& out) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The caller must pass an i inside the text, since the first byte is read without a check.
  // Further bytes are read after `left` has shown they exist.
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. The bytes C2
  // A0 give (2 << 6) | 0x20 = 0xA0, the no-break space, which trimming removes.
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(1)) {
    out = (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(1) && cont(2)) {
    out = (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(1) && cont(2) && cont(3)) {
    out = (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
          (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return 4;
  }
  return 0;
}

bool is_white_space(char32_t c) {
  // The range ends at 0x200A, so the zero-width space 0x200B counts as content.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

lumo::expected<CheckedPredicate, Error> leaf(std::string_view field, v1::ComparisonOperator op,
                                             const PredicateScalar& value) {
  auto p = zemtra::compare(field, op, value);
  if (!p) return lumo::unexpected(predicate_failure(p.error()));
  return std::move(*p);
}

// The index query through the one runner every index query takes, bounded by its own
// deadline and by what is left of the retrieval's.
lumo::expected<v1::QueryIndexResponse, Error> run_index(const QueryContext& ctx,
                                                        const StoreConnection& connection,
                                                        std::string_view index,
                                                        v1::IndexQuery query,
                                                        std::string_view page_token,
                                                        std::uint32_t limit, Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  // An elapsed deadline is reported without sending the query, and without computing a negative
  // time left.
  if (now >= deadline) return lumo::unexpected(deadline_elapsed());
  auto timeout = index_query_timeout();
  if (deadline != kNoDeadline) {
    // Rounded up, so that a remainder under a millisecond does not become a time-out of 0: 0.4 ms
    // left gives 1 ms. The shorter of the two limits wins.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left < timeout) timeout = left;
  }
  return run_index_query(ctx, connection, index, std::move(query), std::string(page_token), limit,
                         timeout);
}

bool deadline_passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

template <class Record>
lumo::expected<Record, std::string> decode_record(RecordDecoder& decoder, std::string_view bytes,
                                                  std::shared_ptr<const void> owner);
template <>
lumo::expected<StoredLog, std::string> decode_record<StoredLog>(
    RecordDecoder& decoder, std::string_view bytes, std::shared_ptr<const void> owner) {
  return decoder.decode_log(bytes, std::move(owner));
}
template <>
lumo::expected<StoredSpan, std::string> decode_record<StoredSpan>(
    RecordDecoder& decoder, std::string_view bytes, std::shared_ptr<const void> owner) {
  return decoder.decode_span(bytes, std::move(owner));
}

template <class Record>
lumo::expected<SignalPage<Record>, Error> fetch(const QueryContext& ctx,
                                                const StoreConnection& connection,
                                                std::string_view index, const SignalQuery& query,
                                                std::uint32_t limit, std::string_view page_token,
                                                bool complete_trace_required, Deadline deadline) {
  // Queries the index, checks the hits, then reads and decodes them batch by batch in index order.
  // A failure at any step drops the records gathered so far, so the caller gets a whole page or an
  // error. The limit is used as given, so its range has to be checked before.
  SignalPage<Record> page;
  std::vector<SelectedRecord> selected;
  {
    auto response =
        run_index(ctx, connection, index, index_query(query), page_token, limit, deadline);
    if (!response) return lumo::unexpected(std::move(response).error());
    // A next page token means the index has more hits than the limit allowed, so the trace would
    // be cut short.
    if (complete_trace_required && !response->next_page_token().empty()) {
      return lumo::unexpected(bad_answer(kPartialTrace));
    }
    // Every hit is checked before anything is read: a wrong owner anywhere reads nothing.
    selected.reserve(static_cast<std::size_t>(response->hits_size()));
    for (auto& hit : *response->mutable_hits()) {
      if (!hit.has_address()) return lumo::unexpected(bad_answer(kHitWithoutAddress));
      const v1::ObjectAddress& address = hit.address();
      if (address.tenant() != connection.tenant() || address.bucket() != connection.bucket()) {
        return lumo::unexpected(bad_answer(kWrongOwner));
      }
      // The address is moved out of the response, which is possible because the checks on it are
      // done. The version is kept with it so that the read asks for the very version the index
      // named.
      selected.push_back(SelectedRecord{std::move(*hit.mutable_address()), hit.object_version()});
    }
    page.next_page_token = std::move(*response->mutable_next_page_token());
  }
  // A page without hits needs neither credentials nor a read. The next page token is already set,
  // so paging can go on from an empty page.
  if (selected.empty()) return page;

  auto client = connection.object_client();
  // The retrieval's own time-out text stands for any deadline that passed on the way.
  const auto authorize = [&]() -> lumo::expected<std::string, Error> {
    auto authorization = read_authorization(connection, deadline);
    // Other failures are passed on unchanged, so a refused credential can still be told from a
    // lack of time.
    if (!authorization && authorization.error().kind == ErrorKind::kTimeout) {
      return lumo::unexpected(deadline_elapsed());
    }
    return authorization;
  };
  auto authorization = authorize();
  if (!authorization) return lumo::unexpected(std::move(authorization).error());
  page.records.reserve(selected.size());
  std::size_t total = 0;
  RecordDecoder decoder;
  const std::span<const SelectedRecord> all(selected);
  // Set once for the whole retrieval, not per batch, so a store that keeps rejecting tokens ends
  // the read after a single renewal.
  bool token_renewed = false;
  // 250 hits are read as 100, 100 and 50. The batches run one after another, so at most one batch
  // of raw bytes is held at a time.
  for (std::size_t at = 0; at < all.size(); at += kBatchSize) {
    if (deadline_passed(deadline)) return lumo::unexpected(deadline_elapsed());
    // A cancelled call reads no further batch.
    if (call_cancelled()) return lumo::unexpected(zemtra::cancelled_error());
    const auto slice = all.subspan(at, std::min(kBatchSize, all.size() - at));
    auto batch = read_selected_records(client, *authorization, slice, deadline);
    // A token the store rejects mid-read is renewed once, and the same batch read again.
    if (!batch && !token_renewed && batch.error().kind == ErrorKind::kObjectRead &&
        batch.error().status_code == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) {
      token_renewed = true;
      // The rejected token is forgotten before a new one is asked for. The second read takes the
      // same slice, and nothing of the first has been added to the page, so no record appears
      // twice.
      forget_authorization(connection, *authorization);
      authorization = authorize();
      if (!authorization) return lumo::unexpected(std::move(authorization).error());
      batch = read_selected_records(client, *authorization, slice, deadline);
    }
    if (!batch) return lumo::unexpected(std::move(batch).error());
    for (std::string& bytes : *batch) {
      // Counted before decoding, so an oversized answer is refused unparsed.
      total += bytes.size();
      if (total > kMaxRetrievalBytes) return lumo::unexpected(bad_answer(kResponseTooLarge));
      // A large record keeps its texts in its received bytes, which it then owns; the bytes
      // of any other record go as soon as it is decoded.
      std::shared_ptr<const void> owner;
      std::string_view view = bytes;
      if (bytes.size() >= kInPlaceRecordBytes) {
        auto kept = std::make_shared<const std::string>(std::move(bytes));
        // The view has to be set again, since the string it was made from has just been moved
        // away. The shared copy then stays alive through `owner` for the whole decoding.
        view = *kept;
        owner = std::move(kept);
      }
      auto record = decode_record<Record>(decoder, view, std::move(owner));
      if (!record) return lumo::unexpected(bad_answer(record.error()));
      page.records.push_back(std::move(*record));
      // Swapping with an empty string gives the memory back now, where clear() would keep the
      // capacity until the whole batch is done.
      std::string().swap(bytes);
    }
  }
  // Once the last batch is in, the page is complete: the deadline bounds waiting, not the
  // decoding that finishes it.
  return page;
}

}  // namespace

// Maps a label to the index field that can answer it, by exact and case-sensitive name. Several
// labels share a field, so a query naming both host.name and resource.host.name gets two
// conditions on host_name. No result means the label cannot be searched.
std::optional<std::string_view> label_index_field(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTable{{
      {"host.name", "host_name"},
      {"resource.host.name", "host_name"},
      {"service.name", "service_name"},
      {"resource.service.name", "service_name"},
      {"collector_id", "collector_id"},
      {"lumo.collector.id", "collector_id"},
  }};
  for (const auto& [label, field] : kTable) {
    if (label == key) return field;
  }
  return std::nullopt;
}

std::string_view trim_white_space(std::string_view text) {
  // These starting values mean that no content has been found yet. For a blank text `begin` stays
  // at the size and `end` at 0, which the last line turns into an empty view.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    std::size_t n = utf8_at(text, i, c);
    const bool space = n != 0 && is_white_space(c);
    if (n == 0) n = 1;  // a stray byte is content
    if (!space) {
      if (begin == text.size()) begin = i;
      // `end` follows the latest content, so inner white space is kept. For " a b " the content
      // lies at 1 and 3, giving begin 1 and end 4, which is "a b". The result is a view into
      // `text` and lives no longer than it does.
      end = i + n;
    }
    i += n;
  }
  return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

v1::IndexQuery index_query(const SignalQuery& query) {
  v1::IndexQuery out;
  v1::IndexSearch* search = out.mutable_search();
  *search->mutable_filter() = query.filter.expression;
  // Keys are added in order of importance: later ones decide just between hits that are equal in
  // the earlier ones.
  for (const SortKey& key : query.sort) {
    v1::IndexSort* sort = search->add_sort();
    sort->set_field(key.field);
    sort->set_direction(key.direction);
  }
  return out;
}

lumo::expected<void, Error> label_predicates(const Labels& labels,
                                             std::vector<CheckedPredicate>& out) {
  // Labels is a std::map, so the predicates come out in key order and the same labels give the
  // same query. On failure, predicates of earlier labels are already in `out`, and the caller
  // should drop it.
  for (const auto& [key, value] : labels) {
    const auto field = label_index_field(key);
    if (!field) return lumo::unexpected(refusal(std::string(kLabelNotIndexed) + key));
    auto p = leaf(*field, v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::text(value));
    if (!p) return lumo::unexpected(std::move(p).error());
    out.push_back(std::move(*p));
  }
  return {};
}

lumo::expected<SignalQuery, Error> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                   std::optional<std::string_view> search,
                                                   std::optional<std::int32_t> severity,
                                                   const Labels& labels) {
  // Equal bounds pass and describe an empty range, because the end is exclusive. With half-open
  // ranges, adjacent windows such as 0 to 1000 and 1000 to 2000 do not both return the record at
  // 1000.
  if (end_ms < start_ms) return lumo::unexpected(refusal(kInvalidLogRange));
  std::vector<CheckedPredicate> predicates;
  for (auto [op, bound] : {std::pair{v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL, start_ms},
                           std::pair{v1::COMPARISON_OPERATOR_LESS, end_ms}}) {
    auto p = leaf("timestamp_ms", op, PredicateScalar::int64(bound));
    if (!p) return lumo::unexpected(std::move(p).error());
    predicates.push_back(std::move(*p));
  }
  if (search) {
    const std::string_view text = trim_white_space(*search);
    // A search of nothing but white space adds no condition, so it lists the same records as no
    // search at all.
    if (!text.empty()) {
      auto p = zemtra::full_text("body_text", text);
      if (!p) return lumo::unexpected(predicate_failure(p.error()));
      predicates.push_back(std::move(*p));
    }
  }
  if (severity) {
    // The severity is a minimum: 9 selects records numbered 9 and above. 0 is accepted and still
    // adds a condition, which is not the same as passing no severity.
    if (*severity < 0 || *severity > 24) return lumo::unexpected(refusal(kInvalidSeverity));
    auto p = leaf("severity_number", v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                  PredicateScalar::int64(*severity));
    if (!p) return lumo::unexpected(std::move(p).error());
    predicates.push_back(std::move(*p));
  }
  if (auto r = label_predicates(labels, predicates); !r) return lumo::unexpected(r.error());
  auto filter = zemtra::all(std::move(predicates));
  if (!filter) return lumo::unexpected(predicate_failure(filter.error()));
  SignalQuery query;
  query.index = std::string(kLogIndex);
  query.filter = std::move(*filter);
  // The record ID breaks ties between logs of the same millisecond, which gives them a settled
  // order from page to page.
  query.sort = {SortKey{"timestamp_ms", v1::SORT_DIRECTION_DESCENDING},
                SortKey{"record_id", v1::SORT_DIRECTION_DESCENDING}};
  return query;
}

lumo::expected<SignalQuery, Error> build_trace_query(std::string_view trace_id,
                                                     std::optional<std::string_view> search,
                                                     const Labels& labels) {
  // The ID must be 32 hexadecimal digits. It is checked before the filters, so a request with both
  // faults is told about the ID.
  if (trace_id.size() != 32) return lumo::unexpected(refusal(kInvalidTraceId));
  std::string id(trace_id);
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') {
      // Capitals are folded because the index comparison is an exact match on text: an ID ending
      // in 4F is looked up as 4f.
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return lumo::unexpected(refusal(kInvalidTraceId));
    }
  }
  // A trace is shown whole: span filters would show part of it as if it were all.
  if ((search && !trim_white_space(*search).empty()) || !labels.empty()) {
    return lumo::unexpected(refusal(kTraceWithFilters));
  }
  auto p = leaf("trace_id", v1::COMPARISON_OPERATOR_EQUAL, PredicateScalar::text(std::move(id)));
  if (!p) return lumo::unexpected(std::move(p).error());
  std::vector<CheckedPredicate> predicates;
  predicates.push_back(std::move(*p));
  auto filter = zemtra::all(std::move(predicates));
  if (!filter) return lumo::unexpected(predicate_failure(filter.error()));
  SignalQuery query;
  query.index = std::string(kSpanIndex);
  query.filter = std::move(*filter);
  // Spans that start in the same millisecond are ordered by their ID, so a trace comes out in the
  // same order each time.
  query.sort = {SortKey{"start_ms", v1::SORT_DIRECTION_ASCENDING},
                SortKey{"span_id", v1::SORT_DIRECTION_ASCENDING}};
  return query;
}

namespace {

lumo::expected<std::uint32_t, Error> record_limit(std::uint64_t limit) {
  // Checked as a 64-bit number before it is narrowed, so that 4294967297 is refused and not turned
  // into 1.
  if (limit < 1 || limit > kMaxRecordLimit) return lumo::unexpected(refusal(kRecordLimit));
  return static_cast<std::uint32_t>(limit);
}

}  // namespace

lumo::expected<SignalPage<StoredLog>, Error> list_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, const RetrievalOptions& options) {
  // The request is checked before the clock starts or the store is asked, so a bad request costs
  // no network call. With several faults the query's is reported before the limit's.
  auto query = build_log_query(start_ms, end_ms, search, severity, labels);
  if (!query) return lumo::unexpected(std::move(query).error());
  auto checked = record_limit(limit);
  if (!checked) return lumo::unexpected(std::move(checked).error());
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  // Passing false accepts a partial page: more logs than the limit are normal, and the page's
  // token leads to the rest.
  return fetch_logs(ctx, connection, kLogIndex, *query, *checked, page_token, false, deadline);
}

lumo::expected<SignalPage<StoredSpan>, Error> lookup_trace(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::string_view trace_id, std::optional<std::string_view> search,
    const Labels& labels, std::uint64_t limit, std::string_view page_token,
    const RetrievalOptions& options) {
  (void)start_ms;
  (void)end_ms;
  auto query = build_trace_query(trace_id, search, labels);
  if (!query) return lumo::unexpected(std::move(query).error());
  auto checked = record_limit(limit);
  if (!checked) return lumo::unexpected(std::move(checked).error());
  // One deadline covers the index query and the batches together, so a slow index leaves less time
  // for reading.
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  // Passing true makes fetch fail with the partial-trace message when a page token comes back,
  // before any span is read.
  return fetch_spans(ctx, connection, kSpanIndex, *query, *checked, page_token, true, deadline);
}

lumo::expected<SignalPage<StoredLog>, Error> fetch_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    const SignalQuery& query, std::uint32_t limit, std::string_view page_token,
    bool complete_trace_required, Deadline deadline) {
  // Runs the file-local template for logs. Neither this nor fetch_spans checks the limit or the
  // query, which list_logs and lookup_trace do before calling them.
  return fetch<StoredLog>(ctx, connection, index, query, limit, page_token,
                          complete_trace_required, deadline);
}

lumo::expected<SignalPage<StoredSpan>, Error> fetch_spans(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    const SignalQuery& query, std::uint32_t limit, std::string_view page_token,
    bool complete_trace_required, Deadline deadline) {
  return fetch<StoredSpan>(ctx, connection, index, query, limit, page_token,
                           complete_trace_required, deadline);
}

lumo::expected<std::vector<std::string>, Error> read_selected_records(
    const ObjectClient& client, std::string_view authorization,
    std::span<const SelectedRecord> batch, Deadline deadline) {
  // Items go out in the order of `batch`, and an outcome's index refers to that order. The
  // addresses are copied, not moved, since the caller may have to send the same batch again with a
  // new token.
  std::vector<v1::BatchGetItem> items;
  items.reserve(batch.size());
  for (const SelectedRecord& record : batch) {
    v1::BatchGetItem& item = items.emplace_back();
    *item.mutable_address() = record.address;
    item.set_version(record.version);
  }
  auto response = read_objects(client, authorization, std::move(items), deadline);
  if (!response) {
    if (response.error().kind == ErrorKind::kTimeout) return lumo::unexpected(deadline_elapsed());
    return lumo::unexpected(std::move(response).error());
  }
  // With exactly as many outcomes as requests, and each index below the batch size and used once,
  // no slot can be left empty. This count and the two tests in the loop have to stay together for
  // that to hold.
  if (static_cast<std::size_t>(response->outcomes_size()) != batch.size()) {
    return lumo::unexpected(bad_answer(kIncompleteBatch));
  }
  std::vector<std::string> slots(batch.size());
  std::vector<bool> filled(batch.size(), false);
  for (v1::BatchGetOutcome& outcome : *response->mutable_outcomes()) {
    const std::uint32_t at = outcome.index();
    // The range is tested first because it guards the access to `filled`. A repeated index is
    // refused rather than allowed to overwrite a record already placed.
    if (at >= batch.size() || filled[at]) return lumo::unexpected(bad_answer(kBatchIdentity));
    // One unreadable record fails the whole batch, so a page with a record silently left out is
    // not returned.
    if (!outcome.has_object()) return lumo::unexpected(bad_answer(kRecordUnreadable));
    std::string* bytes = outcome.mutable_object()->mutable_bytes();
    if (bytes->empty() || bytes->size() > kMaxRecordBytes) {
      return lumo::unexpected(bad_answer(kRecordSize));
    }
    // Placed by index and not by arrival. If outcomes 2, 0 and 1 arrive in that order, the result
    // still lists the records as 0, 1, 2.
    slots[at] = std::move(*bytes);
    filled[at] = true;
  }
  return slots;
}

}  // namespace lumo::access
