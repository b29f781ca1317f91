/*
 * Reads an Arrow IPC file into a ReadFrame and refuses whatever departs from one strict layout.
 * read_file() finds the footer from the end of the bytes, then walks the messages from the front
 * and requires both to agree on schema and positions. read_schema() creates the columns and
 * read_batch() appends each batch's values to those same columns, so batch order is row order. The
 * first error ends the read, and no partial frame is returned.
 */
#include "grafana/arrow/reader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <utility>

#include <flatbuffers/flatbuffers.h>

#include "grafana/arrow/arrow_ipc_generated.h"

namespace lumo::grafana {
namespace {

namespace fb = lumo::grafana::arrowfb;
using Err = lumo::unexpected<std::string>;

// Opens every encapsulated message, followed by the metadata length; with a length of zero it
// marks the end of the stream.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Applied once, in read_arrow_file(); the helpers return bare messages, so the prefix is not
// repeated as errors pass upwards.
Err fail(std::string message) { return Err("arrow: " + std::move(message)); }

// Callers have checked that [at, at + 4) lies inside `b`.
std::uint32_t le32(std::string_view b, std::size_t at) {
  // Copied rather than dereferenced, since the position need not be 4-aligned. The bytes are taken
  // as they lie, which gives the right number on a little-endian host.
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Whether [at, at + len) lies inside [0, end), without overflowing.
bool fits(std::size_t at, std::size_t len, std::size_t end) {
  // The first test keeps the subtraction from wrapping. With end 100, a length of 8 at 96 fails
  // because only 4 bytes remain.
  return at <= end && len <= end - at;
}

std::map<std::string, std::string> key_values(
    const flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>* kv) {
  std::map<std::string, std::string> out;
  if (kv == nullptr) return out;
  for (const auto* e : *kv) {
    // A missing key or value becomes an empty string, and a repeated key keeps its last value.
    out[e->key() ? e->key()->str() : ""] = e->value() ? e->value()->str() : "";
  }
  return out;
}

// A verified union may still leave its table out, so each `type_as_` may be null.
std::string type_of(const fb::Field& f) {
  // The names returned here are what read_batch() and ReadField::value() branch on, so a new type
  // needs a case in all three. In both of those, the last branch treats the column as float64.
  switch (f.type_type()) {
    case fb::Type::Utf8:
      return "utf8";
    case fb::Type::Int: {
      const auto* t = f.type_as_Int();
      if (t == nullptr) return "unsupported";
      if (t->bit_width() == 32 && t->is_signed()) return "int32";
      if (t->bit_width() == 64 && !t->is_signed()) return "uint64";
      return "unsupported";
    }
    case fb::Type::FloatingPoint: {
      const auto* t = f.type_as_FloatingPoint();
      return t != nullptr && t->precision() == fb::Precision::DOUBLE ? "float64" : "unsupported";
    }
    case fb::Type::Timestamp: {
      const auto* t = f.type_as_Timestamp();
      // Only an absent timezone is accepted; one that is present but empty is refused too.
      if (t != nullptr && t->unit() == fb::TimeUnit::NANOSECOND && t->timezone() == nullptr) {
        return "timestamp[ns]";
      }
      return "unsupported";
    }
    default:
      return "unsupported";
  }
}

lumo::expected<std::vector<ReadField>, std::string> read_schema(
    const fb::Schema* s, std::map<std::string, std::string>* md) {
  // An empty fields vector is accepted and gives a frame without columns; only a missing one is an
  // error.
  if (s == nullptr || s->fields() == nullptr) return Err("schema without fields vector");
  // Values are later copied out byte for byte with no swapping, so big-endian data would be
  // misread.
  if (s->endianness() != fb::Endianness::Little) return Err("big-endian schema");
  *md = key_values(s->custom_metadata());
  std::vector<ReadField> fields;
  for (const auto* f : *s->fields()) {
    ReadField rf;
    rf.name = f->name() ? f->name()->str() : "";
    rf.nullable = f->nullable();
    rf.type = type_of(*f);
    if (rf.type == "unsupported") return Err("unsupported type for field " + rf.name);
    if (f->dictionary() != nullptr) return Err("dictionary encoding present");
    // Columns must be flat, and the children vector must be present even though it is empty.
    if (f->children() == nullptr || f->children()->size() != 0) return Err("children not empty");
    rf.metadata = key_values(f->custom_metadata());
    fields.push_back(std::move(rf));
  }
  return fields;
}

bool same_schema(const std::vector<ReadField>& a, const std::map<std::string, std::string>& am,
                 const std::vector<ReadField>& b, const std::map<std::string, std::string>& bm) {
  // Field order counts, but the order of metadata pairs does not, because they are compared as
  // maps.
  if (am != bm || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].nullable != b[i].nullable || a[i].type != b[i].type ||
        a[i].metadata != b[i].metadata) {
      return false;
    }
  }
  return true;
}

// The verifier checks a vector's length prefix, which is 4-aligned, but not the alignment of
// the 8-byte structs after it (blocks, field nodes, buffers). The file starts 8-aligned in
// memory, so the address says whether the writer placed them as flatbuffers does.
template <class T>
bool aligned_structs(const flatbuffers::Vector<const T*>* v) {
  // A missing vector passes here, so callers must test for null themselves.
  return v == nullptr || reinterpret_cast<std::uintptr_t>(v->Data()) % alignof(T) == 0;
}

// An encapsulated message at `at`, inside [0, end): the verified Message and its 8 + M length.
lumo::expected<std::pair<const fb::Message*, std::size_t>, std::string> message_at(
    std::string_view bytes, std::size_t at, std::size_t end) {
  // The metadata starts 8 bytes further on, so an aligned message also gives flatbuffers an
  // aligned buffer.
  if (at % 8 != 0) return Err("message not 8-aligned");
  if (!fits(at, 8, end)) return Err("message header beyond the data");
  if (le32(bytes, at) != kContinuation) return Err("missing continuation marker");
  const std::size_t m = le32(bytes, at + 4);
  if (m % 8 != 0) return Err("metadata length not padded to 8");
  if (!fits(at + 8, m, end)) return Err("metadata beyond the data");
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at + 8);
  // Must succeed before any accessor is used, because flatbuffers follows the offsets in the
  // buffer without checking them.
  flatbuffers::Verifier v(p, m);
  if (!v.VerifyBuffer<fb::Message>(nullptr)) return Err("message flatbuffer does not verify");
  const fb::Message* msg = flatbuffers::GetRoot<fb::Message>(p);
  if (msg->version() != fb::MetadataVersion::V5) return Err("message version is not V5");
  // Counts the marker and the length word as well as the metadata: 240 bytes of metadata give 248,
  // and the body starts that far after `at`.
  return std::make_pair(msg, 8 + m);
}

// One record batch of `fields.size()` columns; its values are appended to `fields`.
lumo::expected<std::size_t, std::string> read_batch(const fb::RecordBatch* rb, std::string_view body,
                                                    std::vector<ReadField>& fields) {
  // The header type may say record batch while the table itself is absent.
  if (rb == nullptr) return Err("record batch without header");
  if (rb->compression() != nullptr) return Err("compressed body");
  // A frame without rows is written as no batches at all, not as an empty batch.
  if (rb->length() <= 0) return Err("record batch without rows");
  // Every column needs at least four bytes a row (int32 values, text offsets), so a row count
  // the body cannot hold is refused before anything is sized by it.
  if (!fields.empty() && static_cast<std::uint64_t>(rb->length()) > body.size() / 4) {
    return Err("more rows than the body holds");
  }
  const auto rows = static_cast<std::size_t>(rb->length());
  if (!aligned_structs(rb->nodes()) || !aligned_structs(rb->buffers())) {
    return Err("field nodes or buffers not 8-aligned");
  }
  if (!rb->nodes() || rb->nodes()->size() != fields.size()) return Err("node count differs");
  std::size_t buffers_needed = 0;
  // Text columns have validity, offsets and data; the others have validity and values. One utf8
  // and one int32 column need 5 buffers.
  for (const auto& f : fields) buffers_needed += f.type == "utf8" ? 3 : 2;
  if (!rb->buffers() || rb->buffers()->size() != buffers_needed) return Err("buffer count differs");

  // Buffers follow one another without overlapping, so the work a batch asks for is bounded by
  // its body; every byte between them, and after the last, is zero padding.
  auto zeros = [&](std::size_t from, std::size_t to) {
    return body.substr(from, to - from).find_first_not_of('\0') == std::string_view::npos;
  };
  // `bi` is the next buffer to take and `free_from` the first body byte not yet claimed. Each call
  // to buffer() advances both, so the calls below must follow the Arrow buffer order exactly, and
  // the count checked above keeps `bi` in range.
  std::size_t bi = 0;
  std::size_t free_from = 0;
  auto buffer = [&](std::size_t min_len) -> lumo::expected<std::string_view, std::string> {
    const fb::Buffer* b = rb->buffers()->Get(static_cast<flatbuffers::uoffset_t>(bi++));
    if (b->offset() < 0 || b->length() < 0) return Err("negative buffer offset or length");
    const auto o = static_cast<std::uint64_t>(b->offset());
    const auto l = static_cast<std::uint64_t>(b->length());
    if (o % 8) return Err("buffer not 8-aligned");
    if (o > body.size() || l > body.size() - o) return Err("buffer beyond the body");
    if (l < min_len) return Err("buffer shorter than needed");
    // Must come before zeros(), whose length would wrap if the buffer began before `free_from`.
    // After 10 bytes at 0, the next buffer may start at 16 if bytes 10 to 15 are zero, but not at
    // 8.
    if (o < free_from) return Err("buffers overlap");
    if (!zeros(free_from, static_cast<std::size_t>(o))) return Err("non-zero padding in the body");
    free_from = static_cast<std::size_t>(o + l);
    return body.substr(static_cast<std::size_t>(o), static_cast<std::size_t>(l));
  };
  for (std::size_t fi = 0; fi < fields.size(); ++fi) {
    ReadField& f = fields[fi];
    const fb::FieldNode* node = rb->nodes()->Get(static_cast<flatbuffers::uoffset_t>(fi));
    if (node->length() != rb->length()) return Err("field node length differs from the batch");
    if (node->null_count() < 0 || node->null_count() > node->length()) {
      return Err("null count outside the rows");
    }
    const auto null_count = static_cast<std::size_t>(node->null_count());
    // One bit a row, rounded up to whole bytes: 10 rows need 2. The validity buffer must be taken
    // even without nulls, when it has to be empty, or every later buffer would be off by one.
    auto validity = buffer(null_count > 0 ? (rows + 7) / 8 : 0);
    if (!validity) return Err(validity.error());
    if (null_count == 0 && !validity->empty()) return Err("validity bitmap without nulls");
    std::size_t nulls = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      // Bits count from the lowest, and a set bit means a value is present: row 10 is bit 2 of
      // byte 1.
      const bool ok = validity->empty() ||
                      ((static_cast<unsigned char>((*validity)[r / 8]) >> (r % 8)) & 1);
      f.valid.push_back(ok);
      nulls += !ok;
    }
    // The declared count must match the bits, since the running total below is taken from the
    // declared one.
    if (nulls != null_count) return Err("null count differs from the bitmap");
    f.null_count += node->null_count();
    if (f.type == "utf8") {
      // One more offset than rows, because row r runs from offset r to offset r + 1. The texts
      // "ab", "" and "c" are stored as 0, 2, 2, 3.
      auto offsets = buffer((rows + 1) * 4);
      if (!offsets) return Err(offsets.error());
      auto data = buffer(0);
      if (!data) return Err(data.error());
      std::int32_t prev = 0;
      for (std::size_t r = 0; r <= rows; ++r) {
        std::int32_t o;
        std::memcpy(&o, offsets->data() + r * 4, 4);
        // Since `prev` is never negative, this also refuses negative offsets, so the casts to
        // size_t below keep their value.
        if ((r == 0 && o != 0) || o < prev) return Err("text offsets not ascending from 0");
        if (static_cast<std::size_t>(o) > data->size()) return Err("text offset beyond the data");
        if (r > 0) {
          // Null rows add an entry too, so that an index into `text` matches the same index in
          // `valid`.
          f.text.emplace_back(data->substr(static_cast<std::size_t>(prev),
                                           static_cast<std::size_t>(o - prev)));
        }
        prev = o;
      }
      // Every data byte must belong to some row, so nothing can trail the last text unnoticed.
      if (static_cast<std::size_t>(prev) != data->size()) return Err("last offset is not the data size");
    } else {
      const std::size_t width = f.type == "int32" ? 4 : 8;
      auto values = buffer(rows * width);
      if (!values) return Err(values.error());
      for (std::size_t r = 0; r < rows; ++r) {
        // Null rows store whatever bytes lie in their slot, which keeps indexes in step with
        // `valid`; value() tests `valid` before reading them.
        const char* p = values->data() + r * width;
        if (f.type == "int32") {
          std::int32_t v;
          std::memcpy(&v, p, 4);
          // Widened to 64 bits, so int32 and timestamp columns share `ints`.
          f.ints.push_back(v);
        } else if (f.type == "timestamp[ns]") {
          std::int64_t v;
          std::memcpy(&v, p, 8);
          f.ints.push_back(v);
        } else if (f.type == "uint64") {
          std::uint64_t v;
          std::memcpy(&v, p, 8);
          f.uints.push_back(v);
        } else {
          double v;
          std::memcpy(&v, p, 8);
          f.floats.push_back(v);
        }
      }
    }
  }
  if (!zeros(free_from, body.size())) return Err("non-zero padding in the body");
  return rows;
}

lumo::expected<ReadFrame, std::string> read_file(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // Leading magic with padding, end-of-stream marker, footer length and trailing magic. This
  // minimum of 26 keeps the subtractions from `n` below from wrapping.
  if (n < 8 + 8 + 4 + 6) return Err("file too short");
  if (bytes.substr(0, 6) != "ARROW1" || bytes[6] != 0 || bytes[7] != 0) return Err("bad leading magic");
  if (bytes.substr(n - 6) != "ARROW1") return Err("bad trailing magic");
  // The file ends with the footer, its 4-byte length and the 6-byte magic. With 1002 bytes and a
  // length of 392, the footer starts at 600 and the messages must end at 592.
  const std::size_t footer_len = le32(bytes, n - 10);
  // Leaves at least 8 bytes before the footer, so the marker can be read there without going below
  // zero.
  if (footer_len == 0 || footer_len > n - 10 - 8) return Err("bad footer length");
  const std::size_t footer_at = n - 10 - footer_len;
  // The end-of-stream marker before the footer ends on an 8-byte boundary, so the footer's
  // scalars are aligned as flatbuffers reads them.
  if (footer_at % 8 != 0) return Err("footer not 8-aligned");
  const auto* fp = reinterpret_cast<const std::uint8_t*>(bytes.data() + footer_at);
  flatbuffers::Verifier fv(fp, footer_len);
  if (!fv.VerifyBuffer<fb::Footer>(nullptr)) return Err("footer does not verify");
  const fb::Footer* footer = flatbuffers::GetRoot<fb::Footer>(fp);
  if (footer->version() != fb::MetadataVersion::V5) return Err("footer version is not V5");
  if (le32(bytes, footer_at - 8) != kContinuation || le32(bytes, footer_at - 4) != 0) {
    return Err("no end-of-stream marker before the footer");
  }
  const std::size_t data_end = footer_at - 8;

  ReadFrame out;
  out.footer_offset = footer_at;
  // The footer's schema becomes the frame's columns; the one in the schema message is only
  // compared with it.
  auto fields = read_schema(footer->schema(), &out.metadata);
  if (!fields) return Err("footer: " + fields.error());
  out.fields = std::move(*fields);

  // The schema message right after the magic must say the same.
  auto sm = message_at(bytes, 8, data_end);
  if (!sm) return Err("schema message: " + sm.error());
  if (sm->first->header_type() != fb::MessageHeader::Schema) return Err("first message is not a schema");
  if (sm->first->body_length() != 0) return Err("schema message has a body");
  std::map<std::string, std::string> sm_md;
  auto sm_fields = read_schema(sm->first->header_as_Schema(), &sm_md);
  if (!sm_fields) return Err("schema message: " + sm_fields.error());
  if (!same_schema(out.fields, out.metadata, *sm_fields, sm_md)) {
    return Err("footer schema differs from the schema message");
  }
  // From here on this is the first byte not yet accounted for. The schema message has no body, so
  // the first batch must start right after its metadata.
  std::size_t expected_next = 8 + sm->second;

  if (footer->dictionaries() == nullptr || footer->dictionaries()->size() != 0) {
    return Err("dictionaries must be an empty vector");
  }
  const auto* blocks = footer->record_batches();
  // The list must exist but may be empty, which gives a frame with columns and no rows.
  if (blocks == nullptr) return Err("no record batch list");
  if (!aligned_structs(blocks)) return Err("record batch list not 8-aligned");
  out.batches = blocks->size();
  for (const fb::Block* blk : *blocks) {
    if (blk->offset() < 0 || blk->meta_data_length() < 0 || blk->body_length() < 0) {
      return Err("negative block offset or length");
    }
    const auto off = static_cast<std::uint64_t>(blk->offset());
    const auto meta_len = static_cast<std::uint64_t>(blk->meta_data_length());
    const auto body_len = static_cast<std::uint64_t>(blk->body_length());
    if (off % 8 || meta_len % 8 || body_len % 8) return Err("block values not multiples of 8");
    // Blocks must be listed in file order without gaps. If the schema message ends at 256 and a
    // batch has 200 bytes of metadata and 64 of body, the next block must say 520.
    if (off != expected_next) return Err("record batch not where the previous message ended");
    auto bm = message_at(bytes, expected_next, data_end);
    if (!bm) return Err("record batch: " + bm.error());
    // The block's length includes the 8-byte message prefix, as the length from message_at() does.
    if (bm->second != meta_len) return Err("block metadata length differs from the message");
    const fb::Message* msg = bm->first;
    if (msg->header_type() != fb::MessageHeader::RecordBatch) return Err("block is not a record batch");
    if (msg->body_length() != blk->body_length()) return Err("block body length differs");
    const std::size_t body_at = expected_next + bm->second;
    if (!fits(body_at, body_len, data_end)) return Err("body beyond the data");
    const std::string_view body = bytes.substr(body_at, static_cast<std::size_t>(body_len));
    expected_next = body_at + body.size();

    // A failure may leave columns of uneven length in `out`, so it must be dropped, as the return
    // below does.
    auto rows = read_batch(msg->header_as_RecordBatch(), body, out.fields);
    if (!rows) return Err("record batch: " + rows.error());
    // Without columns a batch's row count is not tied to its body, so the sum could otherwise
    // wrap.
    if (*rows > std::numeric_limits<std::size_t>::max() - out.rows) return Err("too many rows");
    out.rows += *rows;
  }
  if (expected_next != data_end) return Err("unexpected bytes before the end-of-stream marker");
  return out;
}

std::string render_time(std::int64_t ns) {
  auto secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division truncates towards zero, so times before 1970 borrow a second to keep the fraction
  // positive: -1 ns becomes second -1 with 999999999 ns, shown as 1969-12-31T23:59:59.999999999Z.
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

std::string ReadField::value(std::size_t row) const {
  // A row past the end reads as "null" rather than failing, and the typed vectors below are only
  // indexed once this test has passed.
  if (row >= valid.size() || !valid[row]) return "null";
  char buf[64];
  if (type == "utf8") return text[row];
  if (type == "timestamp[ns]") return render_time(ints[row]);
  if (type == "int32") {
    std::snprintf(buf, sizeof buf, "%" PRId64, ints[row]);
  } else if (type == "uint64") {
    std::snprintf(buf, sizeof buf, "%" PRIu64, uints[row]);
  } else {
    // 17 significant digits are enough to read the same double back, at the price of 0.1 showing
    // as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", floats[row]);
  }
  return buf;
}

std::vector<std::string> ReadField::values() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t r = 0; r < size(); ++r) out.push_back(value(r));
  return out;
}

lumo::expected<ReadFrame, std::string> read_arrow_file(std::string_view bytes) {
  // Flatbuffers reads its scalars in place, so the file must start on an 8-byte boundary.
  std::vector<std::uint64_t> aligned;
  // The copy is made only for a misaligned input, and it must live until read_file() returns,
  // because the parsing reads from it.
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % 8 != 0) {
    // Rounded up to whole words: 26 bytes take 4 words. The view keeps the original size, so the
    // spare bytes are not taken as part of the file.
    aligned.resize((bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), bytes.data(), bytes.size());
    bytes = std::string_view(reinterpret_cast<const char*>(aligned.data()), bytes.size());
  }
  auto frame = read_file(bytes);
  if (!frame) return fail(frame.error());
  return frame;
}

}  // namespace lumo::grafana
