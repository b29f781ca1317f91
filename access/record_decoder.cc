#include "access/record_decoder.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "json/tape_writer.h"

namespace lumo::access {
namespace {

using json::JsonRef;
using json::OnDemandReader;
using json::reader_error;
using json::TapeWriter;
using json::detail::same_name;
using simdjson::ondemand::json_type;

constexpr std::uint64_t kPayloadMask = JsonRef::kPayloadMask;

// ---------------------------------------------------------------------------------------------
// Record layouts
// ---------------------------------------------------------------------------------------------

enum class MemberType : std::uint8_t { text, u32, i32, i64, u64, json, json_list };

struct MemberSpec {
  std::string_view name;
  MemberType type;
};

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
      if ((ref.is_int64() && ref.as_int64() >= 0 && ref.as_int64() <= 0xFFFF'FFFFLL)) return nullptr;
      return "must be an integer from 0 to 4294967295";
    case MemberType::u64:
      if ((ref.is_int64() && ref.as_int64() >= 0) || ref.is_uint64()) return nullptr;
      return "must be an integer from 0 to 18446744073709551615";
    case MemberType::i32:
      if (ref.is_int64() && ref.as_int64() >= -2147483648LL && ref.as_int64() <= 2147483647LL) {
        return nullptr;
      }
      return "must be an integer from -2147483648 to 2147483647";
    case MemberType::i64:
      return ref.is_int64() ? nullptr : "must be a signed 64-bit integer";
    case MemberType::json:
      return nullptr;
    case MemberType::json_list:
      return ref.is_array() ? nullptr : "must be an array";
  }
  return nullptr;
}

}  // namespace

struct RecordDecoder::Impl {
  // Two parsers used in turn: a record read in passing lives in its parser's buffers, which
  // stay whole until the record after next.
  std::array<simdjson::dom::parser, 2> parsers;
  std::size_t turn = 0;
  simdjson::ondemand::parser on_demand;
  std::string padded;   // the record's bytes followed by simdjson's padding
  TapeWriter written;   // the record as the on-demand reader writes it
  TapeWriter skipped;   // members with other names, read (so checked) and dropped
  std::array<bool, 24> seen{};
  MemberIndexes indexes{};
  std::uint32_t last_member = 1;  // tape index of the root's last key or element
  // Records of one batch come with their members in the same order: the order of the last
  // record is tried first, so that a name is usually matched by one comparison.
  std::array<std::int8_t, 32> order{};

  Impl() {
    order.fill(-1);
    // 128 levels of nesting, the record itself being the first.
    for (auto& parser : parsers) {
      if (parser.allocate(64 * 1024, kMaxRecordDepth) != simdjson::SUCCESS) {
        // Nothing to do: the first parse allocates again (and reports a failure then).
      }
    }
  }

  template <std::size_t N>
  int member_at(const std::array<MemberSpec, N>& specs, std::size_t position,
                std::string_view key) {
    if (position < order.size()) {
      const int guess = order[position];
      if (guess >= 0 && static_cast<std::size_t>(guess) < N && same_name(specs[guess].name, key)) {
        return guess;
      }
    }
    const int index = member_index(specs, key);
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
    seen.fill(false);
    last_member = 1;
    std::string_view error;
    std::size_t failed = 0;
    if (root.is_object()) {
      std::size_t position = 0;
      root.for_each_member([&](std::string_view key, JsonRef value) {
        last_member = value.tape_index() - 1;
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
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return lumo::unexpected(member_error(record, specs[i].name, "is missing"));
      }
      return {};
    }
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
    return lumo::unexpected(std::string(record) + ": expected a JSON object or array");
  }

  static std::uint32_t index_of(JsonRef ref) { return ref.tape_index(); }

  // A record's tape and strings: the parser's own while it is read in passing, or a copy
  // the record owns (`storage`).
  struct Placed {
    const std::uint64_t* tape;
    const char* strings;
    std::shared_ptr<const void> storage;
  };

  // Copies a tape and the used part of its string buffer into storage of their own.
  static Placed copy_record(const std::uint64_t* tape, std::size_t words, const char* strings,
                            std::size_t string_bytes) {
    const std::size_t tape_bytes = words * sizeof(std::uint64_t);
    auto held = std::make_shared_for_overwrite<std::uint64_t[]>(
        words + (string_bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    char* at = reinterpret_cast<char*>(held.get());
    std::memcpy(at, tape, tape_bytes);
    if (string_bytes) std::memcpy(at + tape_bytes, strings, string_bytes);
    return Placed{held.get(), at + tape_bytes, std::move(held)};
  }

  // The record just read, in storage of its own: the parser's tape and the strings it uses
  // are copied; a record read again on demand already owns its copy.
  Placed own(Placed placed) const {
    if (placed.storage) return placed;
    const std::uint64_t* tape = placed.tape;
    const char* strings = placed.strings;
    // The root word points at the closing root word. Strings are laid down in tape order, so
    // the last one is in the record's last member: a pass over that member finds where it ends.
    const std::size_t words = static_cast<std::size_t>(tape[0] & kPayloadMask) + 1;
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
      string_bytes = last_string + sizeof n + n + 1;
    }
    return copy_record(tape, words, strings, string_bytes);
  }

  // The whole record at once with the DOM parser, read in passing: its views point into the
  // parser's tape and strings. Nothing when the parser refused a number (an integer beyond 64
  // bits, which is valid JSON), so that the caller reads the record on demand instead.
  template <std::size_t N>
  std::optional<lumo::expected<Placed, std::string>> read_dom(std::size_t length,
                                                             const std::array<MemberSpec, N>& specs,
                                                             std::string_view record) {
    turn ^= 1;
    simdjson::dom::parser& dom = parsers[turn];
    simdjson::dom::element root;
    if (auto e = dom.parse(padded.data(), length, false).get(root)) {
      if (e == simdjson::NUMBER_ERROR) return std::nullopt;
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    }
    const std::uint64_t* tape = dom.doc.tape.get();
    const char* strings = reinterpret_cast<const char*>(dom.doc.string_buf.get());
    if (auto r = read_members(tape, strings, specs, record); !r) return lumo::unexpected(r.error());
    return Placed{tape, strings, nullptr};
  }

  template <std::size_t N>
  lumo::expected<Placed, std::string> read(std::string_view bytes,
                                           const std::array<MemberSpec, N>& specs,
                                           std::string_view record) {
    padded.assign(bytes);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    if (auto r = read_dom(bytes.size(), specs, record)) return std::move(*r);
    auto invalid = [&](simdjson::error_code e) {
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    };
    written.reset(bytes.size());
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
        const int index = member_index(specs, key);
        if (index < 0) {
          skipped.reset(bytes.size());
        } else {
          written.push_string(key);
          ++count;
        }
        OnDemandReader reader(index < 0 ? skipped : written, kMaxRecordDepth);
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
      OnDemandReader reader(written, kMaxRecordDepth);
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
    if (doc.current_location().get(after) == simdjson::SUCCESS) {
      return lumo::unexpected(std::string(record) + ": content after the record");
    }
    written.push('r', 0);
    if (auto r = read_members(written.tape(), written.strings(), specs, record); !r) {
      return lumo::unexpected(r.error());
    }
    // The writer is reused by the next record, so the record takes a copy of its own.
    return copy_record(written.tape(), written.size(), written.strings(), written.strings_size());
  }
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {}
RecordDecoder::~RecordDecoder() = default;

lumo::expected<StoredLog, std::string> RecordDecoder::decode_log(std::string_view bytes) {
  return log_record(bytes, true);
}

lumo::expected<StoredLog, std::string> RecordDecoder::read_log(std::string_view bytes) {
  return log_record(bytes, false);
}

lumo::expected<StoredSpan, std::string> RecordDecoder::decode_span(std::string_view bytes) {
  return span_record(bytes, true);
}

lumo::expected<StoredSpan, std::string> RecordDecoder::read_span(std::string_view bytes) {
  return span_record(bytes, false);
}

lumo::expected<StoredLog, std::string> RecordDecoder::log_record(std::string_view bytes,
                                                                bool owned) {
  Impl& d = *impl_;
  auto placed = d.read(bytes, kLogMembers, "log record");
  if (!placed) return lumo::unexpected(std::move(placed).error());
  if (owned) *placed = d.own(std::move(*placed));
  const auto& p = *placed;
  const auto& at = d.indexes;
  auto ref = [&](std::size_t i) { return JsonRef(p.tape, p.strings, at[i]); };
  auto text = [&](std::size_t i) { return ref(i).as_string(); };
  StoredLog log;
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
  log.storage = std::move(placed->storage);
  return log;
}

lumo::expected<StoredSpan, std::string> RecordDecoder::span_record(std::string_view bytes,
                                                                bool owned) {
  Impl& d = *impl_;
  auto placed = d.read(bytes, kSpanMembers, "span record");
  if (!placed) return lumo::unexpected(std::move(placed).error());
  if (owned) *placed = d.own(std::move(*placed));
  const auto& p = *placed;
  const auto& at = d.indexes;
  auto ref = [&](std::size_t i) { return JsonRef(p.tape, p.strings, at[i]); };
  auto text = [&](std::size_t i) { return ref(i).as_string(); };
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

lumo::expected<StoredLog, std::string> decode_stored_log(std::string_view bytes) {
  RecordDecoder decoder;
  return decoder.decode_log(bytes);
}

lumo::expected<StoredSpan, std::string> decode_stored_span(std::string_view bytes) {
  RecordDecoder decoder;
  return decoder.decode_span(bytes);
}

}  // namespace lumo::access
