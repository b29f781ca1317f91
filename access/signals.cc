#include "access/signals.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <utility>

#include "access/native.h"
#include "json/writer.h"

namespace lumo::access {
namespace {

using simdjson::ondemand::json_type;
using simdjson::ondemand::number_type;
using Kind = JsonTree::Kind;
using Node = JsonTree::Node;

// ---------------------------------------------------------------------------------------------
// Reading JSON into a tree
// ---------------------------------------------------------------------------------------------

std::string reader_error(std::string_view what, simdjson::error_code e) {
  std::string m(what);
  m += ": ";
  m += simdjson::error_message(e);
  return m;
}

// JSON's number grammar, for the numbers simdjson will not hand over (integers beyond 64 bits).
bool valid_number_syntax(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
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

std::string_view trim_token(std::string_view tok) {
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t' || tok.back() == '\n' ||
                          tok.back() == '\r')) {
    tok.remove_suffix(1);
  }
  return tok;
}

// Appends one parsed value and everything inside it. `level` is the nesting level the value
// sits at (the record object is level 1); containers deeper than kMaxRecordDepth are refused.
class TreeBuilder {
 public:
  TreeBuilder(std::vector<Node>& nodes, std::string& text) : nodes_(nodes), text_(text) {}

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
        push_string(s);
        return {};
      }
      case json_type::boolean: {
        bool b = false;
        if (auto e = v.get_bool().get(b)) return lumo::unexpected(reader_error("invalid JSON", e));
        Node& n = push(Kind::boolean);
        n.boolean = b;
        return {};
      }
      case json_type::null: {
        bool is_null = false;
        if (auto e = v.is_null().get(is_null); e || !is_null) {
          return lumo::unexpected(
              reader_error("invalid JSON", e ? e : simdjson::INCORRECT_TYPE));
        }
        push(Kind::null);
        return {};
      }
    }
    return lumo::unexpected(std::string("invalid JSON"));
  }

 private:
  Node& push(Kind k) {
    nodes_.emplace_back();
    Node& n = nodes_.back();
    n.kind = k;
    n.end = static_cast<std::uint32_t>(nodes_.size());
    return n;
  }
  void push_string(std::string_view s) {
    Node& n = push(Kind::string);
    n.offset = static_cast<std::uint32_t>(text_.size());
    n.size = static_cast<std::uint32_t>(s.size());
    text_.append(s);
  }

  lumo::expected<void, std::string> too_deep(std::size_t level) {
    if (level > kMaxRecordDepth) {
      return lumo::unexpected(std::string("JSON nesting exceeds 128 levels"));
    }
    return {};
  }

  lumo::expected<void, std::string> array(simdjson::ondemand::value& v, std::size_t level) {
    if (auto r = too_deep(level); !r) return r;
    simdjson::ondemand::array arr;
    if (auto e = v.get_array().get(arr)) return lumo::unexpected(reader_error("invalid JSON array", e));
    const std::size_t at = nodes_.size();
    push(Kind::array);
    std::uint32_t count = 0;
    for (auto item : arr) {
      simdjson::ondemand::value elem;
      if (auto e = std::move(item).get(elem)) {
        return lumo::unexpected(reader_error("invalid JSON array", e));
      }
      if (auto r = value(elem, level + 1); !r) return r;
      ++count;
    }
    nodes_[at].size = count;
    nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
    return {};
  }

  lumo::expected<void, std::string> object(simdjson::ondemand::value& v, std::size_t level) {
    if (auto r = too_deep(level); !r) return r;
    simdjson::ondemand::object obj;
    if (auto e = v.get_object().get(obj)) {
      return lumo::unexpected(reader_error("invalid JSON object", e));
    }
    const std::size_t at = nodes_.size();
    push(Kind::object);
    std::uint32_t count = 0;
    for (auto item : obj) {
      simdjson::ondemand::field field;
      if (auto e = std::move(item).get(field)) {
        return lumo::unexpected(reader_error("invalid JSON object", e));
      }
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) {
        return lumo::unexpected(reader_error("invalid JSON object key", e));
      }
      push_string(key);
      if (auto r = value(field.value(), level + 1); !r) return r;
      ++count;
    }
    nodes_[at].size = count;
    nodes_[at].end = static_cast<std::uint32_t>(nodes_.size());
    return {};
  }

  lumo::expected<void, std::string> number(simdjson::ondemand::value& v) {
    number_type t{};
    if (v.get_number_type().get(t) == simdjson::SUCCESS) {
      switch (t) {
        case number_type::signed_integer: {
          std::int64_t i = 0;
          if (v.get_int64().get(i) == simdjson::SUCCESS) {
            push(Kind::int64).i64 = i;
            return {};
          }
          break;
        }
        case number_type::unsigned_integer: {
          std::uint64_t u = 0;
          if (v.get_uint64().get(u) == simdjson::SUCCESS) {
            push(Kind::uint64).u64 = u;
            return {};
          }
          break;
        }
        case number_type::floating_point_number: {
          double d = 0;
          if (v.get_double().get(d) == simdjson::SUCCESS) {
            push(Kind::number).f64 = d;
            return {};
          }
          break;
        }
      }
    }
    // An integer beyond 64 bits is valid JSON: keep it as the nearest double.
    std::string_view tok = trim_token(v.raw_json_token());
    if (!valid_number_syntax(tok)) return lumo::unexpected(std::string("invalid number"));
    double d = 0;
    auto r = std::from_chars(tok.data(), tok.data() + tok.size(), d);
    if (r.ec == std::errc::result_out_of_range || (r.ec == std::errc() && !std::isfinite(d))) {
      return lumo::unexpected(std::string("number out of range"));
    }
    if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) {
      return lumo::unexpected(std::string("invalid number"));
    }
    push(Kind::number).f64 = d;
    return {};
  }

  std::vector<Node>& nodes_;
  std::string& text_;
};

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

// The value of one member as read: a number, a text, or the root index of a JSON member.
struct MemberValue {
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::string text;
  std::uint32_t json = 0;
};

template <std::size_t N>
int member_index(const std::array<MemberSpec, N>& specs, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (specs[i].name.size() == key.size() && specs[i].name == key) return static_cast<int>(i);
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

}  // namespace

// ---------------------------------------------------------------------------------------------
// RecordDecoder
// ---------------------------------------------------------------------------------------------

struct RecordDecoder::Impl {
  simdjson::ondemand::parser parser;
  std::string padded;             // the record's bytes followed by simdjson's padding
  std::vector<Node> nodes;        // the tree being built, copied out at the end
  std::string text;
  std::vector<Node> skipped_nodes;  // members with other names: read (so checked) and dropped
  std::string skipped_text;
  std::array<MemberValue, 24> values;
  std::array<bool, 24> seen{};

  template <std::size_t N>
  lumo::expected<void, std::string> read_member(const MemberSpec& spec, std::size_t index,
                                                simdjson::ondemand::value v,
                                                std::string_view record) {
    MemberValue& out = values[index];
    switch (spec.type) {
      case MemberType::text: {
        std::string_view s;
        if (v.get_string().get(s)) return lumo::unexpected(member_error(record, spec.name, "must be a string"));
        out.text.assign(s);
        return {};
      }
      case MemberType::u32: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u) || u > 0xFFFF'FFFFULL) {
          return lumo::unexpected(member_error(record, spec.name, "must be an integer from 0 to 4294967295"));
        }
        out.u64 = u;
        return {};
      }
      case MemberType::u64: {
        std::uint64_t u = 0;
        if (v.get_uint64().get(u)) {
          return lumo::unexpected(
              member_error(record, spec.name, "must be an integer from 0 to 18446744073709551615"));
        }
        out.u64 = u;
        return {};
      }
      case MemberType::i32: {
        std::int64_t i = 0;
        if (v.get_int64().get(i) || i < -2147483648LL || i > 2147483647LL) {
          return lumo::unexpected(
              member_error(record, spec.name, "must be an integer from -2147483648 to 2147483647"));
        }
        out.i64 = i;
        return {};
      }
      case MemberType::i64: {
        std::int64_t i = 0;
        if (v.get_int64().get(i)) {
          return lumo::unexpected(member_error(record, spec.name, "must be a signed 64-bit integer"));
        }
        out.i64 = i;
        return {};
      }
      case MemberType::json_list: {
        json_type t{};
        if (v.type().get(t) || t != json_type::array) {
          return lumo::unexpected(member_error(record, spec.name, "must be an array"));
        }
        [[fallthrough]];
      }
      case MemberType::json: {
        out.json = static_cast<std::uint32_t>(nodes.size());
        TreeBuilder builder(nodes, text);
        if (auto r = builder.value(v, 2); !r) {
          return lumo::unexpected(member_error(record, spec.name, r.error()));
        }
        return {};
      }
    }
    return {};
  }

  // Reads the record's members into `values`; `specs` gives names, types and declared order.
  template <std::size_t N>
  lumo::expected<void, std::string> read(std::string_view bytes,
                                         const std::array<MemberSpec, N>& specs,
                                         std::string_view record) {
    padded.assign(bytes);
    padded.append(simdjson::SIMDJSON_PADDING, '\0');
    nodes.clear();
    text.clear();
    seen.fill(false);
    simdjson::ondemand::document doc;
    if (auto e = parser.iterate(padded.data(), bytes.size(), padded.size()).get(doc)) {
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    }
    json_type t{};
    if (auto e = doc.type().get(t)) {
      return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
    }
    if (t == json_type::object) {
      simdjson::ondemand::object obj;
      if (auto e = doc.get_object().get(obj)) {
        return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
      }
      for (auto item : obj) {
        simdjson::ondemand::field field;
        if (auto e = std::move(item).get(field)) {
          return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
        }
        std::string_view key;
        if (auto e = field.unescaped_key().get(key)) {
          return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
        }
        const int index = member_index(specs, key);
        if (index < 0) {
          // Ignored, but still JSON that must read (and no deeper than the limit).
          skipped_nodes.clear();
          skipped_text.clear();
          TreeBuilder skip(skipped_nodes, skipped_text);
          if (auto r = skip.value(field.value(), 2); !r) {
            return lumo::unexpected(std::string(record) + ": " + r.error());
          }
          continue;
        }
        if (seen[index]) {
          return lumo::unexpected(member_error(record, specs[index].name, "is repeated"));
        }
        seen[index] = true;
        if (auto r = read_member<N>(specs[index], static_cast<std::size_t>(index), field.value(),
                                    record);
            !r) {
          return r;
        }
      }
      for (std::size_t i = 0; i < N; ++i) {
        if (!seen[i]) return lumo::unexpected(member_error(record, specs[i].name, "is missing"));
      }
    } else if (t == json_type::array) {
      simdjson::ondemand::array arr;
      if (auto e = doc.get_array().get(arr)) {
        return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
      }
      std::size_t count = 0;
      for (auto item : arr) {
        simdjson::ondemand::value v;
        if (auto e = std::move(item).get(v)) {
          return lumo::unexpected(reader_error(std::string(record) + ": invalid JSON", e));
        }
        if (count == N) {
          return lumo::unexpected(std::string(record) + ": array form holds more than " +
                                  std::to_string(N) + " values");
        }
        if (auto r = read_member<N>(specs[count], count, v, record); !r) return r;
        ++count;
      }
      if (count < N) {
        return lumo::unexpected(member_error(record, specs[count].name, "is missing"));
      }
    } else {
      return lumo::unexpected(std::string(record) + ": expected a JSON object or array");
    }
    // After a container, a location exists only when something follows it.
    const char* after = nullptr;
    if (doc.current_location().get(after) == simdjson::SUCCESS) {
      return lumo::unexpected(std::string(record) + ": content after the record");
    }
    return {};
  }

  std::shared_ptr<const JsonTree> take_tree() {
    auto tree = std::make_shared<JsonTree>();
    tree->nodes.assign(nodes.begin(), nodes.end());
    tree->text.assign(text);
    return tree;
  }
};

RecordDecoder::RecordDecoder() : impl_(std::make_unique<Impl>()) {}
RecordDecoder::~RecordDecoder() = default;

lumo::expected<StoredLog, std::string> RecordDecoder::decode_log(std::string_view bytes) {
  Impl& d = *impl_;
  if (auto r = d.read(bytes, kLogMembers, "log record"); !r) return lumo::unexpected(r.error());
  auto& v = d.values;
  StoredLog log;
  log.json = d.take_tree();
  const JsonTree* tree = log.json.get();
  log.schema_version = static_cast<std::uint32_t>(v[0].u64);
  log.signal = std::move(v[1].text);
  log.record_id = std::move(v[2].text);
  log.collector_id = std::move(v[3].text);
  log.timestamp_ms = v[4].i64;
  log.timestamp_ns = std::move(v[5].text);
  log.observed_timestamp_ns = std::move(v[6].text);
  log.severity_number = static_cast<std::int32_t>(v[7].i64);
  log.severity_text = std::move(v[8].text);
  log.body_text = std::move(v[9].text);
  log.body = JsonRef(tree, v[10].json);
  log.trace_id = std::move(v[11].text);
  log.span_id = std::move(v[12].text);
  log.flags = static_cast<std::uint32_t>(v[13].u64);
  log.resource = JsonRef(tree, v[14].json);
  log.scope = JsonRef(tree, v[15].json);
  log.attributes = JsonRef(tree, v[16].json);
  log.dropped_attributes_count = static_cast<std::uint32_t>(v[17].u64);
  log.event_name = std::move(v[18].text);
  return log;
}

lumo::expected<StoredSpan, std::string> RecordDecoder::decode_span(std::string_view bytes) {
  Impl& d = *impl_;
  if (auto r = d.read(bytes, kSpanMembers, "span record"); !r) return lumo::unexpected(r.error());
  auto& v = d.values;
  StoredSpan span;
  span.json = d.take_tree();
  const JsonTree* tree = span.json.get();
  span.schema_version = static_cast<std::uint32_t>(v[0].u64);
  span.signal = std::move(v[1].text);
  span.collector_id = std::move(v[2].text);
  span.trace_id = std::move(v[3].text);
  span.span_id = std::move(v[4].text);
  span.parent_span_id = std::move(v[5].text);
  span.trace_state = std::move(v[6].text);
  span.name = std::move(v[7].text);
  span.kind = std::move(v[8].text);
  span.start_ms = v[9].i64;
  span.end_ms = v[10].i64;
  span.start_ns = std::move(v[11].text);
  span.end_ns = std::move(v[12].text);
  span.duration_ns = v[13].u64;
  span.status = JsonRef(tree, v[14].json);
  span.resource = JsonRef(tree, v[15].json);
  span.scope = JsonRef(tree, v[16].json);
  span.attributes = JsonRef(tree, v[17].json);
  span.events = JsonRef(tree, v[18].json);
  span.links = JsonRef(tree, v[19].json);
  span.flags = static_cast<std::uint32_t>(v[20].u64);
  span.dropped_attributes_count = static_cast<std::uint32_t>(v[21].u64);
  span.dropped_events_count = static_cast<std::uint32_t>(v[22].u64);
  span.dropped_links_count = static_cast<std::uint32_t>(v[23].u64);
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

// ---------------------------------------------------------------------------------------------
// JsonRef
// ---------------------------------------------------------------------------------------------

namespace {

// Scratch lists of sorted members, one per nesting level, so that writing a tree allocates
// only while the lists first grow.
std::vector<JsonRef::Entry>& scratch_entries(std::size_t level) {
  // A deque, so that growing it for a deeper level leaves the shallower lists in place.
  thread_local std::deque<std::vector<JsonRef::Entry>> levels;
  if (levels.size() <= level) levels.resize(level + 1);
  return levels[level];
}

void append_json_at(std::string& out, JsonRef v, std::size_t level) {
  switch (v.kind()) {
    case Kind::null:
      json::append_null(out);
      return;
    case Kind::boolean:
      json::append_bool(out, v.as_bool());
      return;
    case Kind::int64:
      json::append_int64(out, v.as_int64());
      return;
    case Kind::uint64:
      json::append_uint64(out, v.as_uint64());
      return;
    case Kind::number:
      json::append_double(out, v.as_double());
      return;
    case Kind::string:
      json::append_string(out, v.as_string());
      return;
    case Kind::array: {
      out.push_back('[');
      bool first = true;
      v.for_each_element([&](JsonRef e) {
        if (!first) out.push_back(',');
        first = false;
        append_json_at(out, e, level + 1);
      });
      out.push_back(']');
      return;
    }
    case Kind::object: {
      auto& entries = scratch_entries(level);
      v.sorted_members(entries);
      out.push_back('{');
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.push_back(',');
        json::append_string(out, entries[i].name);
        out.push_back(':');
        append_json_at(out, entries[i].value, level + 1);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

JsonRef JsonRef::find(std::string_view name) const {
  JsonRef found;
  for_each_member([&](std::string_view key, JsonRef value) {
    if (key == name) found = value;
  });
  return found;
}

void JsonRef::sorted_members(std::vector<Entry>& out) const {
  out.clear();
  bool ascending = true;
  for_each_member([&](std::string_view key, JsonRef value) {
    if (!out.empty() && !(out.back().name < key)) ascending = false;
    out.push_back(Entry{key, value});
  });
  if (ascending) return;
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& a, const Entry& b) { return a.name < b.name; });
  // Of a run of equal names the last written wins (stable sort kept written order).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1].name == out[i].name) continue;
    out[kept++] = out[i];
  }
  out.resize(kept);
}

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

void append_json(std::string& out, JsonRef v) { append_json_at(out, v, 0); }

// ---------------------------------------------------------------------------------------------
// Typed values and attribute tags
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::int64_t kExactDoubleLimit = 9'007'199'254'740'992;  // 2^53

bool beyond_exact_double(std::int64_t i) { return i >= kExactDoubleLimit || i <= -kExactDoubleLimit; }

bool is_type(const json::Value* t, std::string_view name) {
  return t && t->is_string() && t->as_string() == name;
}
bool is_type(JsonRef t, std::string_view name) { return t.is_string() && t.as_string() == name; }

bool has_members(JsonRef v) { return v.is_object() && v.size() > 0; }

void append_typed_at(std::string& out, JsonRef v, std::size_t level);

// The decoded value's text when it is a JSON string: an "integer" beyond 2^53 as digits, or a
// string `value` of any type other than map and array.
bool typed_string(JsonRef v, std::string_view& text, std::array<char, 24>& digits) {
  if (!has_members(v)) return false;
  const JsonRef t = v.find("type");
  const JsonRef x = v.find("value");
  if (is_type(t, "map") || is_type(t, "array")) return false;
  if (is_type(t, "integer") && x.is_int64() && beyond_exact_double(x.as_int64())) {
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

void append_typed_at(std::string& out, JsonRef v, std::size_t level) {
  if (!has_members(v)) {
    json::append_null(out);
    return;
  }
  const JsonRef t = v.find("type");
  const JsonRef x = v.find("value");
  if (is_type(t, "map")) {
    out.push_back('{');
    if (x.is_object()) {
      auto& entries = scratch_entries(level);
      x.sorted_members(entries);
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out.push_back(',');
        json::append_string(out, entries[i].name);
        out.push_back(':');
        append_typed_at(out, entries[i].value, level + 1);
      }
    }
    out.push_back('}');
    return;
  }
  if (is_type(t, "array")) {
    out.push_back('[');
    bool first = true;
    x.for_each_element([&](JsonRef e) {
      if (!first) out.push_back(',');
      first = false;
      append_typed_at(out, e, level + 1);
    });
    out.push_back(']');
    return;
  }
  if (is_type(t, "integer") && x.is_int64() && beyond_exact_double(x.as_int64())) {
    out.push_back('"');
    json::append_int64(out, x.as_int64());
    out.push_back('"');
    return;
  }
  append_json_at(out, x, level);
}

}  // namespace

json::Value decode_typed_value(const json::Value& v) {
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

void append_decoded_typed_value(std::string& out, JsonRef v) { append_typed_at(out, v, 0); }

bool append_decoded_typed_text(std::string& out, JsonRef v) {
  std::string_view text;
  std::array<char, 24> digits{};
  if (!typed_string(v, text, digits)) return false;
  out.append(text);
  return true;
}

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

bool append_attribute_tags(std::string& out, JsonRef attributes, bool first,
                           std::string_view key_prefix) {
  if (!attributes.is_object()) return first;
  // Level 0 of the scratch lists belongs to this loop; the values below it use level 1 on.
  auto& entries = scratch_entries(0);
  attributes.sorted_members(entries);
  for (const auto& e : entries) {
    if (!first) out.push_back(',');
    first = false;
    out.append("{\"key\":\"");
    json::append_escaped(out, key_prefix);
    json::append_escaped(out, e.name);
    out.append("\",\"type\":");
    if (has_members(e.value)) {
      append_json_at(out, e.value.find("type"), 1);
    } else {
      json::append_null(out);
    }
    out.append(",\"value\":");
    append_typed_at(out, e.value, 1);
    out.push_back('}');
  }
  return first;
}

// ---------------------------------------------------------------------------------------------
// Signal retrieval
// ---------------------------------------------------------------------------------------------

namespace {

using zemtra::CheckedPredicate;
using zemtra::PredicateScalar;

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
  const std::size_t left = s.size() - i;
  const unsigned char c = b(0);
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) {
    out = c;
    return 1;
  }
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
  if (now >= deadline) return lumo::unexpected(deadline_elapsed());
  auto timeout = index_query_timeout();
  if (deadline != kNoDeadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left < timeout) timeout = left;
  }
  return run_index_query(ctx, connection, index, std::move(query), std::string(page_token), limit,
                         timeout);
}

bool deadline_passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

template <class Record>
lumo::expected<Record, std::string> decode_record(RecordDecoder& decoder, std::string_view bytes);
template <>
lumo::expected<StoredLog, std::string> decode_record<StoredLog>(RecordDecoder& decoder,
                                                               std::string_view bytes) {
  return decoder.decode_log(bytes);
}
template <>
lumo::expected<StoredSpan, std::string> decode_record<StoredSpan>(RecordDecoder& decoder,
                                                                 std::string_view bytes) {
  return decoder.decode_span(bytes);
}

template <class Record>
lumo::expected<SignalPage<Record>, Error> fetch(const QueryContext& ctx,
                                                const StoreConnection& connection,
                                                std::string_view index, const SignalQuery& query,
                                                std::uint32_t limit, std::string_view page_token,
                                                bool complete_trace_required, Deadline deadline) {
  SignalPage<Record> page;
  std::vector<SelectedRecord> selected;
  {
    auto response =
        run_index(ctx, connection, index, index_query(query), page_token, limit, deadline);
    if (!response) return lumo::unexpected(std::move(response).error());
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
      selected.push_back(SelectedRecord{std::move(*hit.mutable_address()), hit.object_version()});
    }
    page.next_page_token = std::move(*response->mutable_next_page_token());
  }
  if (selected.empty()) return page;

  auto client = connection.object_client();
  auto authorization = read_authorization(connection, deadline);
  if (!authorization) {
    if (authorization.error().kind == ErrorKind::kTimeout) {
      return lumo::unexpected(deadline_elapsed());
    }
    return lumo::unexpected(std::move(authorization).error());
  }
  page.records.reserve(selected.size());
  std::size_t total = 0;
  RecordDecoder decoder;
  const std::span<const SelectedRecord> all(selected);
  for (std::size_t at = 0; at < all.size(); at += kBatchSize) {
    if (deadline_passed(deadline)) return lumo::unexpected(deadline_elapsed());
    auto batch = read_selected_records(client, *authorization,
                                       all.subspan(at, std::min(kBatchSize, all.size() - at)),
                                       deadline);
    if (!batch) return lumo::unexpected(std::move(batch).error());
    for (std::string& bytes : *batch) {
      // Counted before decoding, so an oversized answer is refused unparsed.
      total += bytes.size();
      if (total > kMaxRetrievalBytes) return lumo::unexpected(bad_answer(kResponseTooLarge));
      auto record = decode_record<Record>(decoder, bytes);
      if (!record) return lumo::unexpected(bad_answer(record.error()));
      page.records.push_back(std::move(*record));
      std::string().swap(bytes);  // the raw bytes go as soon as the record is decoded
    }
  }
  if (deadline_passed(deadline)) return lumo::unexpected(deadline_elapsed());
  return page;
}

}  // namespace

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
  for (const SortKey& key : query.sort) {
    v1::IndexSort* sort = search->add_sort();
    sort->set_field(key.field);
    sort->set_direction(key.direction);
  }
  return out;
}

lumo::expected<void, Error> label_predicates(const Labels& labels,
                                             std::vector<CheckedPredicate>& out) {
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
    if (!text.empty()) {
      auto p = zemtra::full_text("body_text", text);
      if (!p) return lumo::unexpected(predicate_failure(p.error()));
      predicates.push_back(std::move(*p));
    }
  }
  if (severity) {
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
  query.sort = {SortKey{"timestamp_ms", v1::SORT_DIRECTION_DESCENDING},
                SortKey{"record_id", v1::SORT_DIRECTION_DESCENDING}};
  return query;
}

lumo::expected<SignalQuery, Error> build_trace_query(std::string_view trace_id,
                                                     std::optional<std::string_view> search,
                                                     const Labels& labels) {
  if (trace_id.size() != 32) return lumo::unexpected(refusal(kInvalidTraceId));
  std::string id(trace_id);
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') {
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
  query.sort = {SortKey{"start_ms", v1::SORT_DIRECTION_ASCENDING},
                SortKey{"span_id", v1::SORT_DIRECTION_ASCENDING}};
  return query;
}

namespace {

lumo::expected<std::uint32_t, Error> record_limit(std::uint64_t limit) {
  if (limit < 1 || limit > kMaxRecordLimit) return lumo::unexpected(refusal(kRecordLimit));
  return static_cast<std::uint32_t>(limit);
}

}  // namespace

lumo::expected<SignalPage<StoredLog>, Error> list_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, const RetrievalOptions& options) {
  auto query = build_log_query(start_ms, end_ms, search, severity, labels);
  if (!query) return lumo::unexpected(std::move(query).error());
  auto checked = record_limit(limit);
  if (!checked) return lumo::unexpected(std::move(checked).error());
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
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
  const Deadline deadline = std::chrono::steady_clock::now() + options.timeout;
  return fetch_spans(ctx, connection, kSpanIndex, *query, *checked, page_token, true, deadline);
}

lumo::expected<SignalPage<StoredLog>, Error> fetch_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    const SignalQuery& query, std::uint32_t limit, std::string_view page_token,
    bool complete_trace_required, Deadline deadline) {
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
  if (static_cast<std::size_t>(response->outcomes_size()) != batch.size()) {
    return lumo::unexpected(bad_answer(kIncompleteBatch));
  }
  std::vector<std::string> slots(batch.size());
  std::vector<bool> filled(batch.size(), false);
  for (v1::BatchGetOutcome& outcome : *response->mutable_outcomes()) {
    const std::uint32_t at = outcome.index();
    if (at >= batch.size() || filled[at]) return lumo::unexpected(bad_answer(kBatchIdentity));
    if (!outcome.has_object()) return lumo::unexpected(bad_answer(kRecordUnreadable));
    std::string* bytes = outcome.mutable_object()->mutable_bytes();
    if (bytes->empty() || bytes->size() > kMaxRecordBytes) {
      return lumo::unexpected(bad_answer(kRecordSize));
    }
    slots[at] = std::move(*bytes);
    filled[at] = true;
  }
  return slots;
}

}  // namespace lumo::access
