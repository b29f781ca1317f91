/*
 * Turns a frame into the bytes of one Arrow file, built in memory in the caller's string. The
 * frame is checked first, then its names, labels and config become text once, and that text feeds
 * both copies of the schema. The schema and batch messages are finished in their own builders
 * before output begins, so their sizes are known when the string is reserved. The batch body is
 * only a list of pointers into the frame's fields, so the frame must stay alive and unchanged
 * until the body has been appended.
 */
#include "grafana/arrow/writer.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <flatbuffers/flatbuffers.h>

#include "grafana/arrow/arrow_ipc_generated.h"
#include "json/writer.h"

namespace lumo::grafana {
namespace {

namespace fb = lumo::grafana::arrowfb;

// The opening copy is followed by two zeros to reach 8 bytes; the closing copy is not padded.
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Rounds up to a multiple of 8: 13 becomes 20 with the low three bits cleared, which is 16, while
// 0 and 16 stay as they are.
constexpr std::size_t pad8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Shifting the bytes out low end first gives the same output whatever the byte order of the host.
void append_le32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void append_zeros(std::string& out, std::size_t n) { out.append(n, '\0'); }

// The three numeric types share the default answer; their width and sign are told by the Arrow
// type in build_field.
std::string_view tstype(FieldType t) {
  switch (t) {
    case FieldType::text:
      return "string";
    case FieldType::time:
      return "time";
    default:
      return "number";
  }
}

/// Everything the schema needs that is text, prepared once for both copies of the schema.
struct FieldMetadata {
  std::string labels;  // empty: none
  std::string config;  // empty: none
};

// FlatBuffers cannot create a string while a table is open, so both strings exist before the table
// is started. Sizes are passed because a string_view need not end in a zero byte.
flatbuffers::Offset<fb::KeyValue> key_value(flatbuffers::FlatBufferBuilder& b, std::string_view k,
                                            std::string_view v) {
  auto ko = b.CreateString(k.data(), k.size());
  auto vo = b.CreateString(v.data(), v.size());
  return fb::CreateKeyValue(b, ko, vo);
}

// Strings, type table and vectors are all finished before CreateField opens the field's table. The
// type tag and the type table are set together in each case, since a reader picks how to decode
// the union by the tag alone.
flatbuffers::Offset<fb::Field> build_field(flatbuffers::FlatBufferBuilder& b, const Field& f,
                                           const FieldMetadata& md) {
  auto name = b.CreateString(f.name().data(), f.name().size());
  fb::Type type_type = fb::Type::NONE;
  flatbuffers::Offset<void> type;
  switch (f.type()) {
    case FieldType::text:
      type_type = fb::Type::Utf8;
      type = fb::CreateUtf8(b).Union();
      break;
    case FieldType::int32:
      type_type = fb::Type::Int;
      type = fb::CreateInt(b, 32, true).Union();
      break;
    case FieldType::uint64:
      type_type = fb::Type::Int;
      type = fb::CreateInt(b, 64, false).Union();
      break;
    case FieldType::float64:
      type_type = fb::Type::FloatingPoint;
      type = fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union();
      break;
    case FieldType::time:
      type_type = fb::Type::Timestamp;
      type = fb::CreateTimestamp(b, fb::TimeUnit::NANOSECOND).Union();
      break;
  }
  // The tstype entry is present for every field; labels and config get an entry only when they
  // have text.
  std::vector<flatbuffers::Offset<fb::KeyValue>> kv;
  kv.push_back(key_value(b, "tstype", tstype(f.type())));
  if (!md.labels.empty()) kv.push_back(key_value(b, "labels", md.labels));
  if (!md.config.empty()) kv.push_back(key_value(b, "config", md.config));
  auto metadata = b.CreateVector(kv);
  auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
  return fb::CreateField(b, name, f.nullable(), type_type, type, 0, children, metadata);
}

struct SchemaText {
  std::string_view name;
  std::string_view ref_id;
  std::string meta;  // empty: no meta
  std::vector<FieldMetadata> fields;
};

// Pairs frame.fields[i] with text.fields[i], so `text` must come from schema_text for the same
// frame. It runs once for the schema message and once for the footer, and equal inputs keep the
// two schemas equal.
flatbuffers::Offset<fb::Schema> build_schema(flatbuffers::FlatBufferBuilder& b, const Frame& frame,
                                             const SchemaText& text) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  fields.reserve(frame.fields.size());
  for (std::size_t i = 0; i < frame.fields.size(); ++i) {
    fields.push_back(build_field(b, frame.fields[i], text.fields[i]));
  }
  auto fields_vec = b.CreateVector(fields);
  std::vector<flatbuffers::Offset<fb::KeyValue>> kv;
  kv.push_back(key_value(b, "name", text.name));
  kv.push_back(key_value(b, "refId", text.ref_id));
  if (!text.meta.empty()) kv.push_back(key_value(b, "meta", text.meta));
  auto metadata = b.CreateVector(kv);
  // The body buffers are copied exactly as they lie in memory, so this declaration presumes a
  // little-endian host.
  return fb::CreateSchema(b, fb::Endianness::Little, fields_vec, metadata);
}

// One body buffer: where its bytes come from, and its unpadded length.
struct Piece {
  const void* data;
  std::size_t length;
};

// The record batch's body: its buffers in order, read in place from the frame's fields.
struct BatchBody {
  std::vector<Piece> pieces;
  std::vector<fb::Buffer> buffers;
  std::size_t length = 0;  // padded

  // Records the buffer at the current padded end but with its unpadded length. For two rows of
  // text with a null, validity is 1 byte at offset 0, the three offsets are 12 bytes at offset 8,
  // and the text starts at offset 24.
  void add(const void* data, std::size_t n) {
    buffers.emplace_back(static_cast<std::int64_t>(length), static_cast<std::int64_t>(n));
    pieces.push_back(Piece{data, n});
    length += pad8(n);
  }
};

// Appends an encapsulated message: continuation, padded metadata length, flatbuffer, padding.
// Returns 8 + M, the metadata length the footer records.
std::size_t append_message(std::string& out, const flatbuffers::FlatBufferBuilder& b) {
  // A flatbuffer of 330 bytes is padded to 336; 336 is the length written, and 344 is returned
  // because the footer's figure also counts the two leading 4-byte words.
  const std::size_t size = b.GetSize();
  const std::size_t m = pad8(size);
  append_le32(out, kContinuation);
  append_le32(out, static_cast<std::uint32_t>(m));
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), size);
  append_zeros(out, m - size);
  return 8 + m;
}

// The frame name and refId are kept as views, so the frame and the caller's refId must outlive the
// result. Labels and config are rendered into owned strings, left empty when the field has none.
SchemaText schema_text(const Frame& frame, std::string_view ref_id) {
  SchemaText text{frame.name, ref_id, {}, {}};
  if (frame.meta) text.meta = frame_meta_json(*frame.meta);
  text.fields.reserve(frame.fields.size());
  for (const Field& f : frame.fields) {
    FieldMetadata md;
    if (!f.labels().empty()) {
      json::Writer w(md.labels);
      w.begin_object();
      for (const auto& [k, v] : f.labels()) w.member(k, v);
      w.end_object();
    }
    if (f.config()) md.config = json::to_json(*f.config());
    text.fields.push_back(std::move(md));
  }
  return text;
}

// The last argument is the body length, zero because a schema message has no body.
void finish_schema_message(flatbuffers::FlatBufferBuilder& b, const Frame& frame,
                           const SchemaText& text) {
  auto schema = build_schema(b, frame, text);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::Schema,
                             schema.Union(), 0));
}

// Readers match buffers to fields by position alone, so fields go in schema order and each field's
// buffers in the order validity, offsets, data. An empty buffer still needs its entry, or every
// later one would shift.
void add_field_buffers(BatchBody& body, const Field& f, std::size_t rows) {
  // The validity entry is always present; it is empty when the field has no null.
  body.add(f.validity().data(), f.null_count() > 0 ? (rows + 7) / 8 : 0);
  switch (f.type()) {
    case FieldType::text:
      // Row i spans offset i to offset i + 1, so three rows need four offsets, 16 bytes.
      body.add(f.text_offsets().data(), (rows + 1) * sizeof(std::int32_t));
      body.add(f.text_data().data(), f.text_data().size());
      break;
    case FieldType::int32:
      body.add(f.int32_values().data(), rows * sizeof(std::int32_t));
      break;
    case FieldType::uint64:
      body.add(f.uint64_values().data(), rows * sizeof(std::uint64_t));
      break;
    case FieldType::float64:
      body.add(f.float64_values().data(), rows * sizeof(double));
      break;
    case FieldType::time:
      body.add(f.time_values().data(), rows * sizeof(std::int64_t));
      break;
  }
}

// Lays out the body of a frame with rows and finishes its record batch message in `b`.
BatchBody finish_batch_message(flatbuffers::FlatBufferBuilder& b, const Frame& frame,
                               std::size_t rows) {
  BatchBody body;
  std::vector<fb::FieldNode> nodes;
  nodes.reserve(frame.fields.size());
  // Text fields have the most buffers, three, so neither vector has to grow.
  body.buffers.reserve(frame.fields.size() * 3);
  body.pieces.reserve(frame.fields.size() * 3);
  for (const Field& f : frame.fields) {
    nodes.emplace_back(static_cast<std::int64_t>(rows), static_cast<std::int64_t>(f.null_count()));
    add_field_buffers(body, f, rows);
  }
  // The nodes and buffers are copied into the builder only after the loop, when body.length is
  // also final and can go into the message.
  auto nodes_v = b.CreateVectorOfStructs(nodes);
  auto buffers_v = b.CreateVectorOfStructs(body.buffers);
  auto batch = fb::CreateRecordBatch(b, static_cast<std::int64_t>(rows), nodes_v, buffers_v);
  b.Finish(fb::CreateMessage(b, fb::MetadataVersion::V5, fb::MessageHeader::RecordBatch,
                             batch.Union(), static_cast<std::int64_t>(body.length)));
  return body;
}

// Appends the batch message and its body; returns the block the footer lists for it.
fb::Block append_batch(std::string& out, const flatbuffers::FlatBufferBuilder& b,
                       const BatchBody& body) {
  // Taken before the message is appended, so the block points at the continuation word. It is a
  // multiple of 8 because everything written earlier is padded.
  const std::size_t offset = out.size();
  const std::size_t meta_len = append_message(out, b);
  for (const Piece& p : body.pieces) {
    out.append(static_cast<const char*>(p.data), p.length);
    // Must match the padding counted in BatchBody::add, or the offsets and the body length in the
    // message would be off.
    append_zeros(out, pad8(p.length) - p.length);
  }
  return fb::Block(static_cast<std::int64_t>(offset), static_cast<std::int32_t>(meta_len),
                   static_cast<std::int64_t>(body.length));
}

// The end-of-stream marker, then the footer (a second copy of the schema and the batch
// blocks), its length and the closing magic.
void append_footer(std::string& out, const Frame& frame, const SchemaText& text,
                   const std::vector<fb::Block>& blocks) {
  // A continuation word with length zero is what ends the stream for a reader going front to back.
  append_le32(out, kContinuation);
  append_le32(out, 0);

  flatbuffers::FlatBufferBuilder b(1024);
  auto schema = build_schema(b, frame, text);
  auto dictionaries = b.CreateVectorOfStructs(std::vector<fb::Block>{});
  auto batches = b.CreateVectorOfStructs(blocks);
  b.Finish(fb::CreateFooter(b, fb::MetadataVersion::V5, schema, dictionaries, batches));
  // The footer gets no padding: a reader starts at the end of the file, steps back over the 6
  // magic bytes and the 4-byte length, and subtracts that length to find where the footer starts.
  out.append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
  append_le32(out, static_cast<std::uint32_t>(b.GetSize()));
  out.append(kMagic, 6);
}

}  // namespace

lumo::expected<void, std::string> write_arrow_file_to(std::string& out, const Frame& frame,
                                                      std::string_view ref_id) {
  // Clearing before the check is what leaves `out` empty on failure.
  out.clear();
  // After this every field is known to have the frame's row count, which add_field_buffers relies
  // on when it sizes its reads.
  if (auto ok = frame.check(); !ok) return lumo::unexpected(std::move(ok).error());
  const std::size_t rows = frame.rows();
  const SchemaText text = schema_text(frame, ref_id);

  flatbuffers::FlatBufferBuilder schema_b(1024);
  finish_schema_message(schema_b, frame, text);
  // A frame without rows has no record batch at all.
  flatbuffers::FlatBufferBuilder batch_b(rows > 0 ? 512 : 1);
  BatchBody body;
  if (rows > 0) body = finish_batch_message(batch_b, frame, rows);

  // An estimate that spares regrowth: the schema counts twice, for the message and the footer, and
  // without rows the batch builder and body add nothing. If it falls short, the string simply
  // grows.
  out.reserve(8 + pad8(schema_b.GetSize()) * 2 + 16 + pad8(batch_b.GetSize()) + body.length +
              256);
  out.append(kMagic, 6);
  append_zeros(out, 2);
  append_message(out, schema_b);
  std::vector<fb::Block> blocks;
  // Has to follow the schema message, since the block stores the position in `out` at this moment.
  if (rows > 0) blocks.push_back(append_batch(out, batch_b, body));
  append_footer(out, frame, text, blocks);
  return {};
}

lumo::expected<std::string, std::string> write_arrow_file(const Frame& frame,
                                                          std::string_view ref_id) {
  std::string out;
  if (auto ok = write_arrow_file_to(out, frame, ref_id); !ok) {
    return lumo::unexpected(std::move(ok).error());
  }
  return out;
}

lumo::expected<std::string, std::string> write_arrow_file(const Frame& frame) {
  return write_arrow_file(frame, frame.ref_id);
}

}  // namespace lumo::grafana
