/*
 * Parses an Arrow IPC file held in memory and renders its cells as text. read_arrow_file checks
 * the framing at both ends, verifies the footer, builds one ReadField per schema field, then walks
 * the record batches the footer lists and appends their rows to those fields. The string made by
 * type_of is more than a label: it later decides how many buffers a column takes, how wide its
 * values are and how they are printed. The first failed check ends the read with an "arrow: ..."
 * message and no partial frame.
 */
#include "tools/arrow_reader.h"

#include <cinttypes>
#include <cstring>
#include <ctime>

#include "grafana/arrow/arrow_ipc_generated.h"

namespace lumo::tools {
namespace {

namespace fb = lumo::grafana::arrowfb;

// Copies through memcpy because p may have no particular alignment: the footer length, for one,
// sits at n - 10 for whatever n is. The caller must have checked that sizeof(T) bytes are there.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::string type_of(const fb::Field* f) {
  switch (f->type_type()) {
    case fb::Type::Utf8: return "utf8";
    case fb::Type::Binary: return "binary";
    case fb::Type::Bool: return "bool";
    case fb::Type::Int: {
      auto i = f->type_as_Int();
      return std::string(i->is_signed() ? "int" : "uint") + std::to_string(i->bit_width());
    }
    case fb::Type::FloatingPoint:
      return f->type_as_FloatingPoint()->precision() == fb::Precision::DOUBLE ? "float64" : "float32";
    case fb::Type::Timestamp: {
      auto t = f->type_as_Timestamp();
      static const char* units[] = {"s", "ms", "us", "ns"};
      std::string s = "timestamp[";
      // The mask keeps the index inside the four-entry table whatever number the file holds.
      s += units[static_cast<int>(t->unit()) & 3];
      if (t->timezone()) s += "," + t->timezone()->str();
      return s + "]";
    }
    default: return "type#" + std::to_string(static_cast<int>(f->type_type()));
  }
}

std::string render_time(std::int64_t ns) {
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For ns = -1,
  // secs is 0 and frac is -1; borrowing one second gives -1 and 999999999, printed as
  // 1969-12-31T23:59:59.999999999Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return buf;
}

}  // namespace

lumo::expected<ReadFrame, std::string> read_arrow_file(std::string_view bytes) {
  auto fail = [](std::string m) { return lumo::unexpected("arrow: " + std::move(m)); };
  const auto* base = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n < 20 || bytes.substr(0, 6) != "ARROW1" || bytes.substr(n - 6) != "ARROW1") {
    return fail("missing magic");
  }
  const auto footer_len = load<std::int32_t>(base + n - 10);
  // The tail takes 10 bytes (4 of length, 6 of magic) and the head 8 (magic padded to 8). With n =
  // 100 a footer may have up to 82 bytes and then starts at byte 8, so footer_ptr below cannot
  // reach into the head.
  if (footer_len <= 0 || static_cast<std::size_t>(footer_len) > n - 18) return fail("bad footer length");
  const std::uint8_t* footer_ptr = base + n - 10 - footer_len;
  flatbuffers::Verifier fv(footer_ptr, static_cast<std::size_t>(footer_len));
  // Verification has to come before GetRoot, which does no checking and follows the offsets stored
  // in the bytes.
  if (!fv.VerifyBuffer<fb::Footer>(nullptr)) return fail("footer does not verify");
  const auto* footer = flatbuffers::GetRoot<fb::Footer>(footer_ptr);
  const auto* schema = footer->schema();
  if (!schema || !schema->fields()) return fail("footer has no schema");

  ReadFrame out;
  if (schema->custom_metadata()) {
    for (const auto* kv : *schema->custom_metadata()) {
      out.metadata[kv->key() ? kv->key()->str() : ""] = kv->value() ? kv->value()->str() : "";
    }
  }
  // Fields are filled in schema order, because the batches below match nodes and buffers to
  // columns by position alone.
  for (const auto* f : *schema->fields()) {
    ReadField rf;
    rf.name = f->name() ? f->name()->str() : "";
    rf.type = type_of(f);
    rf.nullable = f->nullable();
    if (f->custom_metadata()) {
      for (const auto* kv : *f->custom_metadata()) {
        rf.metadata[kv->key() ? kv->key()->str() : ""] = kv->value() ? kv->value()->str() : "";
      }
    }
    out.fields.push_back(std::move(rf));
  }

  if (footer->record_batches()) {
    for (const auto* block : *footer->record_batches()) {
      const auto off = static_cast<std::size_t>(block->offset());
      const auto meta_len = static_cast<std::size_t>(block->meta_data_length());
      const auto body_len = static_cast<std::size_t>(block->body_length());
      if (off % 8 || meta_len % 8 || body_len % 8) return fail("block not aligned to 8");
      if (off + meta_len + body_len > n || meta_len < 8) return fail("block out of range");
      if (load<std::uint32_t>(base + off) != 0xFFFFFFFFu) return fail("no continuation marker");
      const auto m_len = load<std::int32_t>(base + off + 4);
      // A block's metadata is a 4-byte marker, a 4-byte length and the message itself, so a block
      // with meta_data_length 256 must carry the length 248.
      if (m_len < 0 || 8 + static_cast<std::size_t>(m_len) != meta_len) return fail("metadata length");
      flatbuffers::Verifier mv(base + off + 8, static_cast<std::size_t>(m_len));
      if (!fb::VerifyMessageBuffer(mv)) return fail("message does not verify");
      const auto* msg = fb::GetMessage(base + off + 8);
      const auto* rb = msg->header_as_RecordBatch();
      if (!rb || !rb->nodes() || !rb->buffers()) return fail("not a record batch");
      const std::uint8_t* body = base + off + meta_len;
      const auto rows = static_cast<std::size_t>(rb->length());
      if (rb->nodes()->size() != out.fields.size()) return fail("node count");
      std::size_t b = 0;
      // Returns a view into the batch body, or an empty one if the buffer ends beyond it. For
      // offsets and values, the per-row size checks turn an empty view into an error.
      auto buffer = [&](std::size_t i) -> std::string_view {
        const auto* buf = rb->buffers()->Get(static_cast<flatbuffers::uoffset_t>(i));
        if (static_cast<std::size_t>(buf->offset() + buf->length()) > body_len) return {};
        return {reinterpret_cast<const char*>(body + buf->offset()),
                static_cast<std::size_t>(buf->length())};
      };
      for (std::size_t fi = 0; fi < out.fields.size(); ++fi) {
        auto& rf = out.fields[fi];
        const bool text = rf.type == "utf8" || rf.type == "binary";
        // b is the index of this column's first buffer. Text columns take three (validity,
        // offsets, data), the others two, so utf8 followed by int64 moves b from 0 to 3 to 5.
        if (b + (text ? 3 : 2) > rb->buffers()->size()) return fail("buffer count");
        auto validity = buffer(b);
        // A set bit means the row holds a value, lowest bit first: row 10 is bit 2 of byte 1. An
        // empty bitmap means the column has no nulls.
        auto is_null = [&](std::size_t r) {
          return !validity.empty() &&
                 !(static_cast<std::uint8_t>(validity[r / 8]) & (1u << (r % 8)));
        };
        if (!validity.empty() && validity.size() * 8 < rows) return fail("validity too short");
        auto values = buffer(b + 1);
        for (std::size_t r = 0; r < rows; ++r) {
          rf.nulls.push_back(is_null(r));
          if (is_null(r)) {
            rf.values.emplace_back("null");
            continue;
          }
          char tmp[64];
          if (text) {
            auto data = buffer(b + 2);
            // Row r lies between offsets r and r + 1, so r + 2 entries of 4 bytes must exist; row
            // 0 already needs 8 bytes.
            if (values.size() < (r + 2) * 4) return fail("offsets too short");
            auto a = load<std::int32_t>(reinterpret_cast<const std::uint8_t*>(values.data()) + r * 4);
            auto e = load<std::int32_t>(reinterpret_cast<const std::uint8_t*>(values.data()) + r * 4 + 4);
            if (a < 0 || e < a || static_cast<std::size_t>(e) > data.size()) return fail("offsets");
            rf.values.emplace_back(data.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(e - a)));
            continue;
          }
          // Timestamps are matched by prefix because their type string ends in "]", not in a
          // width. These tests and the formatting below depend on the exact spelling type_of
          // produces, so change them together.
          std::size_t width = rf.type.ends_with("64") || rf.type.starts_with("timestamp") ? 8
                              : rf.type.ends_with("32")                                   ? 4
                              : rf.type.ends_with("16")                                   ? 2
                                                                                          : 1;
          if (values.size() < (r + 1) * width) return fail("values too short");
          const auto* p = reinterpret_cast<const std::uint8_t*>(values.data()) + r * width;
          if (rf.type == "float64") {
            // Seventeen significant digits are enough for a double to be read back unchanged.
            std::snprintf(tmp, sizeof tmp, "%.17g", load<double>(p));
          } else if (rf.type.starts_with("timestamp")) {
            rf.values.push_back(render_time(load<std::int64_t>(p)));
            continue;
          } else if (rf.type == "uint64") {
            std::snprintf(tmp, sizeof tmp, "%" PRIu64, load<std::uint64_t>(p));
          } else if (rf.type == "int64") {
            std::snprintf(tmp, sizeof tmp, "%" PRId64, load<std::int64_t>(p));
          } else if (rf.type == "int32") {
            std::snprintf(tmp, sizeof tmp, "%" PRId32, load<std::int32_t>(p));
          } else if (rf.type == "uint32") {
            std::snprintf(tmp, sizeof tmp, "%" PRIu32, load<std::uint32_t>(p));
          } else {
            std::snprintf(tmp, sizeof tmp, "?");
          }
          rf.values.emplace_back(tmp);
        }
        b += text ? 3 : 2;
      }
      out.rows += rows;
    }
  }
  return out;
}

}  // namespace lumo::tools
