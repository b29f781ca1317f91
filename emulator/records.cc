/*
 * Keeps versioned objects in memory with one entry list per index, and fills them from JSON lines.
 * A line passes from load_directory or load_jsonl to parse_line, which builds a NewRecord with its
 * index fields, and then to RecordStore::put, which appends a version and updates the index entry.
 * The tables in schema() decide which record members are extracted and what kind each must have.
 * put takes the lock exclusively while a Reader holds it shared, so a thread must let go of its
 * Reader before it stores.
 */
#include "emulator/records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

namespace lumo::emulator {

std::optional<IndexId> index_by_name(std::string_view name) {
  if (name == kLogsIndex) return IndexId::logs;
  if (name == kSpansIndex) return IndexId::spans;
  if (name == kMetricPointsIndex) return IndexId::metric_points;
  return std::nullopt;
}

std::string_view index_name(IndexId id) {
  switch (id) {
    case IndexId::logs: return kLogsIndex;
    case IndexId::spans: return kSpansIndex;
    case IndexId::metric_points: return kMetricPointsIndex;
  }
  return {};
}

namespace {

struct FieldDef {
  const char* name;
  FieldKind kind;
};

// The tables are local statics built on first use, so the returned references stay valid
// afterwards. The last return is reached only by a value outside the enum.
const std::vector<FieldDef>& schema(IndexId index) {
  static const std::vector<FieldDef> logs = {
      {"timestamp_ms", FieldKind::integer},  {"record_id", FieldKind::text},
      {"body_text", FieldKind::full_text},   {"severity_number", FieldKind::integer},
      {"severity_text", FieldKind::text},    {"collector_id", FieldKind::text},
      {"host_name", FieldKind::text},        {"service_name", FieldKind::text},
      {"trace_id", FieldKind::text},         {"span_id", FieldKind::text},
      {"event_name", FieldKind::text},
  };
  static const std::vector<FieldDef> spans = {
      {"trace_id", FieldKind::text},       {"span_id", FieldKind::text},
      {"parent_span_id", FieldKind::text}, {"name", FieldKind::full_text},
      {"operation", FieldKind::text},      {"kind", FieldKind::text},
      {"start_ms", FieldKind::integer},    {"end_ms", FieldKind::integer},
      {"duration_ns", FieldKind::integer}, {"status_code", FieldKind::text},
      {"collector_id", FieldKind::text},   {"host_name", FieldKind::text},
      {"service_name", FieldKind::text},
  };
  static const std::vector<FieldDef> metrics = {
      {"metric_name", FieldKind::text},     {"recorded", FieldKind::boolean},
      {"timestamp_ms", FieldKind::integer}, {"value_double", FieldKind::number},
      {"value_integer", FieldKind::integer}, {"metric_unit", FieldKind::text},
      {"metric_kind", FieldKind::text},     {"temporality", FieldKind::text},
      {"value_type", FieldKind::text},      {"series_id", FieldKind::text},
      {"host_name", FieldKind::text},       {"service_name", FieldKind::text},
      {"collector_id", FieldKind::text},    {"attr_state", FieldKind::text},
      {"attr_stall", FieldKind::text},      {"attr_device", FieldKind::text},
      {"attr_cpu_mode", FieldKind::text},   {"attr_direction", FieldKind::text},
      {"attr_interface", FieldKind::text},  {"attr_mountpoint", FieldKind::text},
  };
  switch (index) {
    case IndexId::logs: return logs;
    case IndexId::spans: return spans;
    case IndexId::metric_points: return metrics;
  }
  return logs;
}

// Nothing is converted here: a severity_number given as the string "17" does not fit, and the
// field is left out of the index.
bool fits(FieldKind kind, const Json& v) {
  switch (kind) {
    case FieldKind::text:
    case FieldKind::full_text: return v.is_string();
    case FieldKind::integer: return v.is_integer();
    case FieldKind::number: return v.is_number();
    case FieldKind::boolean: return v.kind() == Json::Kind::boolean;
  }
  return false;
}

// The plain string value of a resource attribute held as a typed value.
const Json* resource_attribute(const Json& record, std::string_view key) {
  // Follows resource, attributes, key and value, and gives null at the first missing step. The key
  // is one member name, dots included. The result points into the record and lives only as long as
  // it does.
  const Json* resource = record.find("resource");
  const Json* attrs = resource ? resource->find("attributes") : nullptr;
  const Json* typed = attrs ? attrs->find(key) : nullptr;
  const Json* value = typed ? typed->find("value") : nullptr;
  return value && value->is_string() ? value : nullptr;
}

}  // namespace

std::optional<FieldKind> field_kind(IndexId index, std::string_view field) {
  for (const auto& f : schema(index))
    if (field == f.name) return f.kind;
  return std::nullopt;
}

const std::vector<std::string>& index_fields(IndexId index) {
  static const auto make = [](IndexId id) {
    std::vector<std::string> out;
    for (const auto& f : schema(id)) out.emplace_back(f.name);
    return out;
  };
  // The position in this array is the enum's numeric value, as it is for the store's entries_, so
  // a new index must be added at the same position in both.
  static const std::vector<std::string> all[3] = {make(IndexId::logs), make(IndexId::spans),
                                                  make(IndexId::metric_points)};
  return all[static_cast<int>(index)];
}

// Top-level members named in the schema go in first and the derived values afterwards, so a
// host.name in the resource wins over a top-level host_name. A record that is not an object gives
// no fields.
Fields extract_fields(IndexId index, const Json& record) {
  Fields out;
  if (record.kind() != Json::Kind::object) return out;
  for (const auto& f : schema(index)) {
    if (const Json* v = record.find(f.name); v && fits(f.kind, *v)) out.emplace(f.name, *v);
  }
  if (index == IndexId::logs || index == IndexId::spans) {
    // Collectors flatten the resource into the record; the index lifts the two service
    // identity attributes back out so that label filters stay exact matches.
    if (const Json* h = resource_attribute(record, "host.name")) out.insert_or_assign("host_name", *h);
    if (const Json* s = resource_attribute(record, "service.name"))
      out.insert_or_assign("service_name", *s);
  }
  // The operation field repeats the name as plain text, while the name field itself is full text.
  // A span named "refund" with status {"code": "error"} gets operation "refund" and status_code
  // "error".
  if (index == IndexId::spans) {
    if (const Json* n = record.find("name"); n && n->is_string()) out.insert_or_assign("operation", *n);
    if (const Json* st = record.find("status")) {
      if (const Json* c = st->find("code"); c && c->is_string()) out.insert_or_assign("status_code", *c);
    }
  }
  return out;
}

// Builds a path from the record's index fields and runs under the lock that put holds, since it
// reads objects_ and next_version_. A metric point of series "ab" at 1000 gets "metrics/ab/1000",
// and a second one "metrics/ab/1000~2". Without an index or the id field it needs, the record goes
// under "objects/" with the next version number.
std::string RecordStore::unique_path(const NewRecord& r) const {
  auto text = [&](const char* name) -> std::string {
    auto it = r.fields.find(name);
    if (it == r.fields.end()) return {};
    return it->second.is_string() ? it->second.as_string() : canonical_json(it->second);
  };
  std::string base;
  if (r.index == IndexId::logs && !text("record_id").empty()) {
    base = "logs/" + text("record_id");
  } else if (r.index == IndexId::spans && !text("span_id").empty()) {
    base = "spans/" + text("trace_id") + "/" + text("span_id");
  } else if (r.index == IndexId::metric_points && !text("series_id").empty()) {
    base = "metrics/" + text("series_id") + "/" + text("timestamp_ms");
  } else {
    base = "objects/" + std::to_string(next_version_);
  }
  Address a{r.address.tenant, r.address.bucket, base};
  // Deleted objects stay in objects_, so their paths count as taken.
  for (int n = 2; objects_.count(a); ++n) a.path = base + "~" + std::to_string(n);
  return a.path;
}

lumo::expected<std::uint64_t, std::string> RecordStore::put(NewRecord r) {
  // The lock covers both the choice of a path and the insertion; otherwise two writers could
  // settle on the same path.
  std::unique_lock lock(mu_);
  if (r.address.path.empty()) r.address.path = unique_path(r);
  // One counter serves all addresses, but an explicit version only has to exceed the newest one of
  // its own address. After version 10 at one address, another may still take 3, and the next
  // record without a version gets 11.
  std::uint64_t version = r.version.value_or(next_version_);
  if (auto old = objects_.find(r.address); old != objects_.end() && version <= old->second.back().version)
    return lumo::unexpected("version " + std::to_string(version) + " of " + r.address.path +
                            " is not newer than " + std::to_string(old->second.back().version));
  // The address is created only after the version check, so a refused record leaves the store
  // unchanged and the check's back() does not meet an empty list.
  auto& versions = objects_[r.address];
  next_version_ = std::max(next_version_, version + 1);
  versions.push_back(ObjectVersion{version, r.deleted, r.content_type,
                                   std::make_shared<const std::string>(std::move(r.bytes))});

  // The newest version replaces the address's index entry; a deletion removes it.
  auto slot = slot_.find(r.address);
  std::shared_ptr<const IndexEntry> entry;
  if (r.index && !r.deleted)
    entry = std::make_shared<const IndexEntry>(IndexEntry{r.address, version, std::move(r.fields)});
  if (slot != slot_.end()) {
    auto [idx, pos] = slot->second;
    // An update within the same index keeps its position, so the list stays in the order in which
    // addresses entered it.
    if (entry && r.index == idx) {
      entries_[static_cast<int>(idx)][pos] = entry;
      return version;
    }
    // The slot is set to null and not erased, because erasing would shift the positions that slot_
    // holds for later entries. This also happens when the new version has no index or another one.
    // An address that is indexed again later goes to the end of the list.
    entries_[static_cast<int>(idx)][pos] = nullptr;
    slot_.erase(slot);
  }
  if (entry) {
    auto& list = entries_[static_cast<int>(*r.index)];
    slot_.emplace(r.address, std::make_pair(*r.index, list.size()));
    list.push_back(std::move(entry));
  }
  return version;
}

// The pointer stays valid while the Reader lives, because its shared lock keeps put from changing
// the map.
const std::vector<ObjectVersion>* RecordStore::Reader::versions(const Address& a) const {
  auto it = store_->objects_.find(a);
  return it == store_->objects_.end() ? nullptr : &it->second;
}

// Counts addresses, not versions; an address whose newest version is a deletion still counts.
std::size_t RecordStore::object_count() const {
  std::shared_lock lock(mu_);
  return objects_.size();
}

namespace {

std::optional<IndexId> index_from_file_name(std::string_view file_name) {
  // Without a slash, npos + 1 wraps to 0 and the whole name is used. "data/spans-1.jsonl" is
  // tested as "spans-1.jsonl".
  std::string_view base = file_name.substr(file_name.find_last_of('/') + 1);
  if (base.starts_with("logs")) return IndexId::logs;
  if (base.starts_with("spans")) return IndexId::spans;
  if (base.starts_with("metric")) return IndexId::metric_points;
  return std::nullopt;
}

// Starts from the owner and the file name's index, then lets the members of an envelope override
// them. Explicit "fields" are applied last, so they win over extracted values.
lumo::expected<NewRecord, std::string> parse_line(const Owner& owner, std::optional<IndexId> hint,
                                                  std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed) return lumo::unexpected(parsed.error());
  const Json& v = *parsed;
  NewRecord r;
  r.address.tenant = owner.tenant;
  r.address.bucket = owner.bucket;
  r.index = hint;
  const Json* record = v.find("record");
  const Json* record_text = v.find("record_text");
  if (!record && !record_text) {
    if (!hint) return lumo::unexpected(std::string("a bare record needs a file named logs*, spans* or metric*"));
    // A bare line is kept byte for byte, surrounding blanks included, whereas an envelope's
    // "record" is written out again by canonical_json.
    r.bytes = std::string(line);
    r.fields = extract_fields(*hint, v);
    return r;
  }
  // A missing member leaves the default in place; a path left empty is chosen later by put.
  auto text_member = [&](const char* name, std::string& out) -> lumo::expected<void, std::string> {
    if (const Json* m = v.find(name)) {
      if (!m->is_string()) return lumo::unexpected(std::string(name) + " must be a string");
      out = m->as_string();
    }
    return {};
  };
  std::string index;
  for (auto [name, out] : {std::pair{"index", &index}, {"tenant", &r.address.tenant},
                           {"bucket", &r.address.bucket}, {"path", &r.address.path},
                           {"content_type", &r.content_type}}) {
    if (auto ok = text_member(name, *out); !ok) return lumo::unexpected(ok.error());
  }
  if (!index.empty()) {
    r.index = index_by_name(index);
    if (!r.index) return lumo::unexpected("unknown index " + index);
  }
  if (const Json* ver = v.find("version")) {
    // The range is checked before the cast, which would turn a negative number into a huge
    // version.
    if (ver->kind() != Json::Kind::int64 || ver->as_int() < 1)
      return lumo::unexpected(std::string("version must be a positive integer"));
    r.version = static_cast<std::uint64_t>(ver->as_int());
  }
  // Only the JSON value true marks a deletion; the string "true" does not.
  if (const Json* del = v.find("deleted")) r.deleted = del->kind() == Json::Kind::boolean && del->as_bool();
  // When both members are present, the bytes come from record_text and the index fields from
  // record.
  if (record_text) {
    if (!record_text->is_string()) return lumo::unexpected(std::string("record_text must be a string"));
    r.bytes = record_text->as_string();
  } else {
    r.bytes = canonical_json(*record);
  }
  if (r.index) {
    if (record) {
      r.fields = extract_fields(*r.index, *record);
    } else if (auto inner = parse_json(r.bytes)) {
      r.fields = extract_fields(*r.index, *inner);
    }
  }
  if (const Json* fields = v.find("fields")) {
    if (fields->kind() != Json::Kind::object) return lumo::unexpected(std::string("fields must be an object"));
    for (const auto& [k, fv] : fields->as_object()) r.fields.insert_or_assign(k, fv);
  }
  return r;
}

}  // namespace

lumo::expected<std::size_t, std::string> load_jsonl(RecordStore& store, const Owner& owner,
                                               std::string_view file_name, std::string_view text) {
  auto hint = index_from_file_name(file_name);
  std::size_t count = 0, line_no = 0;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Blank lines are counted before they are skipped, so that errors name the line as an editor
    // shows it.
    ++line_no;
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    auto r = parse_line(owner, hint, line);
    if (!r) return lumo::unexpected(std::string(file_name) + ":" + std::to_string(line_no) + ": " + r.error());
    if (auto put = store.put(std::move(*r)); !put)
      return lumo::unexpected(std::string(file_name) + ":" + std::to_string(line_no) + ": " + put.error());
    ++count;
  }
  return count;
}

lumo::expected<std::size_t, std::string> load_directory(RecordStore& store, const Owner& owner,
                                                   const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  // increment(ec) reports errors through ec where ++ would throw, so one check after the loop
  // covers both opening and reading the directory.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension();
    if (it->is_regular_file() && (ext == ".jsonl" || ext == ".ndjson")) files.push_back(it->path());
  }
  if (ec) return lumo::unexpected("cannot read " + dir + ": " + ec.message());
  // Directory order is unspecified, and the load order decides version numbers, entry order and
  // "~2" suffixes.
  std::sort(files.begin(), files.end());
  std::size_t total = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return lumo::unexpected("cannot open " + f.string());
    std::stringstream ss;
    ss << in.rdbuf();
    auto n = load_jsonl(store, owner, f.string(), ss.str());
    if (!n) return n;
    total += *n;
  }
  return total;
}

}  // namespace lumo::emulator
