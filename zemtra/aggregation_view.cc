/*
 * Reads protobuf wire bytes directly, without building a message tree, and decides whether an
 * answer is simple enough to be read that way. A field reader steps through one message and hands
 * out views into the caller's buffer, so that buffer must outlive them. The lookup helpers each
 * scan a message from its start. The plainness check uses the same reader with small tables of
 * known fields and descends into nested messages under a depth limit.
 */
#include "zemtra/aggregation_view.h"

#include <cstddef>

#include "zemtra/decode.h"  // kDecodeDepthLimit

namespace lumo::zemtra {
namespace wire {
namespace {

// Seven bits per byte, lowest group first: AC 02 gives 44 + (2 << 7) = 300. Input that ends too
// early, or runs past ten bytes, returns false and leaves rest and out untouched.
bool read_varint(std::string_view& rest, std::uint64_t* out) {
  std::uint64_t v = 0;
  for (int i = 0; i < 10 && static_cast<std::size_t>(i) < rest.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(rest[static_cast<std::size_t>(i)]);
    // The tenth byte is shifted by 63, so only its lowest bit fits in 64 bits.
    if (i == 9 && b > 1) return false;
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      rest.remove_prefix(static_cast<std::size_t>(i) + 1);
      *out = v;
      return true;
    }
  }
  return false;
}

// A key holds the field number above three bits of wire type: 0x3A is 58, so number 7 and type 2.
// Field number 0 and wire types 6 and 7 are refused. Number and type may already be written when
// it returns false.
bool read_key(std::string_view& rest, std::uint32_t* number, Type* type) {
  std::uint64_t key = 0;
  if (!read_varint(rest, &key) || key > 0xFFFFFFFFull) return false;
  const std::uint64_t wire_type = key & 7;
  *type = static_cast<Type>(wire_type);
  *number = static_cast<std::uint32_t>(key >> 3);
  return *number != 0 && wire_type <= static_cast<std::uint64_t>(Type::fixed32);
}

bool take(std::string_view& rest, std::size_t n, std::string_view* out) {
  // Checked before cutting, because substr would quietly return fewer bytes than a damaged length
  // asks for.
  if (rest.size() < n) return false;
  *out = rest.substr(0, n);
  rest.remove_prefix(n);
  return true;
}

bool take_fixed(std::string_view& rest, std::size_t n, std::uint64_t* out) {
  std::string_view b;
  if (!take(rest, n, &b)) return false;
  std::uint64_t v = 0;
  // Little-endian whatever the machine's byte order: 01 02 00 00 gives 513. Four-byte values are
  // zero-extended.
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(b[i])) << (8 * i);
  *out = v;
  return true;
}

// The body of a group whose start key is read: up to its matching end key, nested groups
// counted against the same depth limit as nested messages.
bool skip_group(std::string_view& rest, std::uint32_t number, int budget) {
  // The budget bounds the recursion, so deeply nested input ends in a failure and not in an
  // exhausted stack.
  if (budget == 0) return false;
  for (;;) {
    std::uint32_t inner = 0;
    Type type = Type::varint;
    if (!read_key(rest, &inner, &type)) return false;
    std::uint64_t ignored = 0;
    std::string_view bytes;
    switch (type) {
      case Type::varint:
        if (!read_varint(rest, &ignored)) return false;
        break;
      case Type::fixed64:
        if (!take_fixed(rest, 8, &ignored)) return false;
        break;
      case Type::fixed32:
        if (!take_fixed(rest, 4, &ignored)) return false;
        break;
      case Type::len:
        if (!read_varint(rest, &ignored) || !take(rest, ignored, &bytes)) return false;
        break;
      case Type::start_group:
        if (!skip_group(rest, inner, budget - 1)) return false;
        break;
      default:  // Type::end_group
        // An end key closes only the group with its own number; any other number means the nesting
        // is broken.
        return inner == number;
    }
  }
}

}  // namespace

// Emptying rest_ makes later calls to next stop at once, while failed_ still tells malformed input
// from a normal end. Returning false lets next use it in its return expressions.
bool FieldReader::fail() {
  failed_ = true;
  rest_ = {};
  return false;
}

// Returns false both at the end and on malformed input; ask failed() to tell them apart. Only
// value or bytes is set, according to the type, and the other keeps what an earlier field left, so
// check the type before using either.
bool FieldReader::next(Field& out) {
  for (;;) {
    if (rest_.empty()) return false;
    if (!read_key(rest_, &out.number, &out.type)) return fail();
    switch (out.type) {
      case Type::varint:
        return read_varint(rest_, &out.value) || fail();
      case Type::fixed64:
        return take_fixed(rest_, 8, &out.value) || fail();
      case Type::fixed32:
        return take_fixed(rest_, 4, &out.value) || fail();
      case Type::len: {
        std::uint64_t n = 0;
        return (read_varint(rest_, &n) && take(rest_, n, &out.bytes)) || fail();
      }
      case Type::start_group:
        if (!skip_group(rest_, out.number, kDecodeDepthLimit)) return fail();
        // Groups are stepped over and never reported to the caller.
        continue;
      default:  // an end key outside a group
        return fail();
    }
  }
}

// The last occurrence wins, as protobuf has it for a singular field. found separates a field that
// is present but empty from one that is absent. If the message breaks off, the result is what was
// seen before that point.
std::string_view last_bytes(std::string_view message, std::uint32_t number, bool* found) {
  std::string_view out;
  bool seen = false;
  FieldReader reader(message);
  Field f;
  while (reader.next(f)) {
    if (f.number == number && f.type == Type::len) {
      out = f.bytes;
      seen = true;
    }
  }
  if (found != nullptr) *found = seen;
  return out;
}

// An absent field and one sent as 0 both give 0.
std::uint64_t last_varint(std::string_view message, std::uint32_t number) {
  std::uint64_t out = 0;
  FieldReader reader(message);
  Field f;
  while (reader.next(f)) {
    if (f.number == number && f.type == Type::varint) out = f.value;
  }
  return out;
}

int count_bytes(std::string_view message, std::uint32_t number) {
  int n = 0;
  FieldReader reader(message);
  Field f;
  while (reader.next(f)) {
    if (f.number == number && f.type == Type::len) ++n;
  }
  return n;
}

std::string_view nth_bytes(std::string_view message, std::uint32_t number, int index) {
  FieldReader reader(message);
  Field f;
  while (reader.next(f)) {
    // The index drops only when number and type match, because && stops earlier otherwise. With
    // index 1 the first match lowers it to 0 and the second is returned.
    if (f.number == number && f.type == Type::len && index-- == 0) return f.bytes;
  }
  return {};
}

}  // namespace wire

namespace {

// The messages the views read, and of each the fields they read: number, wire type and, for a
// message field, its message.
enum class Message { none, response, result, bucket, entry, metric, value_count };

struct Known {
  std::uint32_t number;
  wire::Type type;
  Message message;
};

// The tables refer to each other: response 7 leads to a result, its field 2 to a bucket, field 1
// to an entry, and the entry's field 4 back to a result. A view that reads another field needs it
// listed here, or its wire type goes unchecked.
constexpr Known kResponse[] = {{7, wire::Type::len, Message::result}};
constexpr Known kResult[] = {{1, wire::Type::len, Message::none},
                             {2, wire::Type::len, Message::bucket},
                             {3, wire::Type::len, Message::metric}};
constexpr Known kBucket[] = {{1, wire::Type::len, Message::entry}, {2, wire::Type::len, Message::none}};
constexpr Known kEntry[] = {{1, wire::Type::len, Message::none},
                            {2, wire::Type::len, Message::none},
                            {3, wire::Type::varint, Message::none},
                            {4, wire::Type::len, Message::result}};
constexpr Known kMetric[] = {{1, wire::Type::len, Message::none},
                             {2, wire::Type::varint, Message::none},
                             {5, wire::Type::len, Message::value_count}};
constexpr Known kValueCount[] = {{1, wire::Type::len, Message::none},
                                 {2, wire::Type::varint, Message::none}};

template <std::size_t N>
const Known* find(const Known (&table)[N], std::uint32_t number) {
  for (const Known& k : table) {
    if (k.number == number) return &k;
  }
  return nullptr;
}

const Known* known_field(Message m, std::uint32_t number) {
  switch (m) {
    case Message::response: return find(kResponse, number);
    case Message::result: return find(kResult, number);
    case Message::bucket: return find(kBucket, number);
    case Message::entry: return find(kEntry, number);
    case Message::metric: return find(kMetric, number);
    case Message::value_count: return find(kValueCount, number);
    case Message::none: break;
  }
  return nullptr;
}

// Walks one message and, depth first, the known messages inside it. The first departure from the
// tables ends the walk with false.
bool plain(Message m, std::string_view bytes, int budget) {
  wire::FieldReader reader(bytes);
  wire::Field f;
  int values = 0;
  while (reader.next(f)) {
    const Known* k = known_field(m, f.number);
    // Unlisted fields do not count against the answer, though the reader still requires them to be
    // well formed.
    if (k == nullptr) continue;
    if (f.type != k->type) return false;
    // Both members of the value oneof are fields 2 and 3 of a result; a second one, or the same
    // one again, is a merge or a replacement that only protobuf's tree shows right.
    if (m == Message::result && (f.number == 2 || f.number == 3) && ++values > 1) return false;
    if (k->message != Message::none) {
      // Each nested message uses up one level. Fields without a message of their own, such as a
      // result's field 1, use none.
      if (budget == 0 || !plain(k->message, f.bytes, budget - 1)) return false;
    }
  }
  // The loop also ends on malformed bytes, so reaching this point alone does not prove the message
  // was read to its end.
  return !reader.failed();
}

}  // namespace

bool is_plain_answer(std::string_view response) {
  return plain(Message::response, response, kDecodeDepthLimit);
}

}  // namespace lumo::zemtra
