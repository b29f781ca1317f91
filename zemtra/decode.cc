/*
 * Checks serialized protobuf bytes against a message descriptor with a recursive walk, and only
 * then lets the protobuf runtime parse them. The walk moves one cursor forward through keys,
 * lengths and payloads, and builds no message. The first failure stores its cause and stops the
 * walk; each enclosing message then adds its own name and field while the calls return.
 * parse_checked depends on check_message having run first on the same bytes, because that is where
 * the size limit for its int cast is enforced.
 */
#include "zemtra/decode.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/utf8.h"

namespace lumo::zemtra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// These values are the low three bits of a field key, so they must keep the wire format's
// numbering.
enum Wire : int { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

const char* wire_name(int w) {
  switch (w) {
    case kVarint: return "Varint";
    case kFixed64: return "SixtyFourBit";
    case kLen: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    case kFixed32: return "ThirtyTwoBit";
  }
  return "?";
}

// The default covers the integer, bool and enum types, which all travel as varints.
int schema_wire(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    default:
      return kVarint;
  }
}

// Walks the wire bytes of one message against its descriptor without building anything.
class Walker {
 public:
  // Innermost first: (message name, field name).
  std::vector<std::pair<std::string, std::string>> path;
  std::string cause;

  // `budget` is the number of message levels still allowed below this one. An empty range is a
  // valid message with no fields set.
  bool message(const Descriptor* d, const std::uint8_t* p, const std::uint8_t* end, int budget) {
    while (p < end) {
      std::uint32_t number = 0;
      int wire = 0;
      if (!key(p, end, &number, &wire)) return false;
      const FieldDescriptor* f = d->FindFieldByNumber(static_cast<int>(number));
      if (f == nullptr) {
        if (!skip(p, end, number, wire, budget)) return false;
        continue;
      }
      if (!field(d, f, p, end, wire, budget)) {
        // Runs while the recursion unwinds, which puts the innermost pair first. A oneof member is
        // reported under the oneof's name, not its own.
        path.emplace_back(d->name(), f->containing_oneof() ? f->containing_oneof()->name()
                                                          : f->name());
        return false;
      }
    }
    return true;
  }

 private:
  bool fail(std::string c) {
    cause = std::move(c);
    return false;
  }

  bool varint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t* out) {
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p >= end) return fail("buffer underflow");
      const std::uint8_t b = *p++;
      // Nine bytes supply 63 bits, so the tenth may add only bit 63; a larger value would overflow
      // or continue past ten bytes.
      if (i == 9 && b > 1) return fail("invalid varint");
      // Low groups come first: bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  bool key(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t* number, int* wire) {
    std::uint64_t k = 0;
    if (!varint(p, end, &k)) return false;
    // With the key held to 32 bits, the field number is at most 29 bits and fits the int cast in
    // message(). Key 0x1A, for example, is wire type 2, field 3.
    if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
    *wire = static_cast<int>(k & 7);
    if (*wire > 5) return fail("invalid wire type value: " + std::to_string(*wire));
    *number = static_cast<std::uint32_t>(k >> 3);
    if (*number == 0) return fail("invalid tag value: 0");
    return true;
  }

  bool length(const std::uint8_t*& p, const std::uint8_t* end, std::size_t* n) {
    std::uint64_t len = 0;
    if (!varint(p, end, &len)) return false;
    // Compared in 64 bits before narrowing, so a huge length cannot wrap, and callers may advance
    // by `n` without passing `end`.
    if (len > static_cast<std::uint64_t>(end - p)) return fail("buffer underflow");
    *n = static_cast<std::size_t>(len);
    return true;
  }

  bool take(const std::uint8_t*& p, const std::uint8_t* end, std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) return fail("buffer underflow");
    p += n;
    return true;
  }

  // Skips one unknown field of the given wire type (its key already read).
  bool skip(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t number, int wire,
            int budget) {
    // Tested before the wire type, so at budget 0 even an unknown scalar fails.
    if (budget == 0) return fail("recursion limit reached");
    switch (wire) {
      case kVarint: {
        std::uint64_t v;
        return varint(p, end, &v);
      }
      case kFixed64:
        return take(p, end, 8);
      case kFixed32:
        return take(p, end, 4);
      case kLen: {
        std::size_t n = 0;
        return length(p, end, &n) && take(p, end, n);
      }
      case kStartGroup:
        for (;;) {
          std::uint32_t inner = 0;
          int inner_wire = 0;
          if (!key(p, end, &inner, &inner_wire)) return false;
          // The end key must be caught here, because skip() treats one it receives as stray. A
          // group that never closes fails when key() runs out of bytes.
          if (inner_wire == kEndGroup) {
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(p, end, inner, inner_wire, budget - 1)) return false;
        }
      case kEndGroup:
      default:
        return fail("unexpected end group tag");
    }
  }

  bool scalar(const FieldDescriptor* f, const std::uint8_t*& p, const std::uint8_t* end) {
    switch (schema_wire(f)) {
      case kVarint: {
        std::uint64_t v;
        return varint(p, end, &v);
      }
      case kFixed64:
        return take(p, end, 8);
      case kFixed32:
        return take(p, end, 4);
    }
    // Reached by a known group field, whose wire type matches in field() but which has no scalar
    // form.
    return fail("unsupported field type");
  }

  bool field(const Descriptor* d, const FieldDescriptor* f, const std::uint8_t*& p,
             const std::uint8_t* end, int wire, int budget) {
    const int expected = schema_wire(f);
    // Repeated scalars are accepted both one per key and packed in a single length-delimited run,
    // whichever the schema declares.
    const bool packable = f->is_repeated() && expected != kLen && expected != kStartGroup;
    if (wire != expected && !(packable && wire == kLen)) {
      return fail(std::string("invalid wire type: ") + wire_name(wire) + " (expected " +
                  wire_name(expected) + ")");
    }
    if (wire != kLen) return scalar(f, p, end);

    std::size_t n = 0;
    if (!length(p, end, &n)) return false;
    const std::uint8_t* sub = p;
    // From here `sub` to `p` is the payload, and the caller's cursor is already past the field.
    p += n;
    if (packable) {
      while (sub < p) {
        // Bounded by the run, not the message: a packed fixed32 run of 6 bytes reads one element,
        // then fails on the 2 left over.
        if (!scalar(f, sub, p)) return false;
      }
      return true;
    }
    switch (f->type()) {
      case FieldDescriptor::TYPE_STRING:
        if (!utf8::is_valid(std::string_view(reinterpret_cast<const char*>(sub), n))) {
          return fail("invalid string value: data is not UTF-8 encoded");
        }
        return true;
      case FieldDescriptor::TYPE_MESSAGE:
        // The outermost message starts with 100, so 100 levels below it pass and the next one
        // fails.
        if (budget == 0) return fail("recursion limit reached");
        return message(f->message_type(), sub, p, budget - 1);
      default:
        return true;  // bytes
    }
  }
};

std::string rejected(const Descriptor& type) {
  return "failed to decode Protobuf message: " + type.name() + ": rejected by the protobuf runtime";
}

}  // namespace

lumo::expected<void, std::string> check_message(std::string_view bytes, const Descriptor& type) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  Walker w;
  if (!w.message(&type, p, p + bytes.size(), kDecodeDepthLimit)) {
    std::string text = "failed to decode Protobuf message: ";
    // A failure in field y of B, itself held in field x of A, reads "B.y: A.x: " and then the
    // cause.
    for (const auto& [message, field] : w.path) text += message + "." + field + ": ";
    text += w.cause;
    return lumo::unexpected(std::move(text));
  }
  // Tested after the walk, so malformed oversized input still reports its specific cause.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return lumo::unexpected(rejected(type));
  return {};
}

lumo::expected<void, std::string> parse_checked(std::string_view bytes,
                                                google::protobuf::Message& out) {
  if (!out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    // A failed parse can leave fields partly filled, so they are dropped.
    out.Clear();
    return lumo::unexpected(rejected(*out.GetDescriptor()));
  }
  return {};
}

lumo::expected<void, std::string> decode_message(std::string_view bytes,
                                                 google::protobuf::Message& out) {
  // Cleared before the check, so that a failed check also leaves `out` empty.
  out.Clear();
  auto checked = check_message(bytes, *out.GetDescriptor());
  if (!checked) return checked;
  return parse_checked(bytes, out);
}

}  // namespace lumo::zemtra
