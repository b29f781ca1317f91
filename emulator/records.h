// The emulator's object store and the three indexes built over it.
//
// Objects are addressed by tenant, bucket and path and keep every version written to them; the
// newest version of a live object is what the indexes see. Each index entry holds the index
// fields of its record (extracted once, when the record is stored) so that queries never parse
// record bytes.
//
//   RecordStore store;
//   auto loaded = load_jsonl(store, {.tenant = "acme", .bucket = "telemetry"}, "logs.jsonl", text);
//   auto reader = store.read();                     // consistent view for one request
//   for (const auto& e : reader.entries(IndexId::logs)) ...   // every owner's; removed ones null
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "emulator/json_value.h"

namespace lumo::emulator {

enum class IndexId { logs, spans, metric_points };

inline constexpr std::string_view kLogsIndex = "lumo_logs_v2";
inline constexpr std::string_view kSpansIndex = "lumo_spans_v2";
inline constexpr std::string_view kMetricPointsIndex = "lumo_metric_points_v3";

std::optional<IndexId> index_by_name(std::string_view name);
std::string_view index_name(IndexId id);

enum class FieldKind { text, full_text, integer, number, boolean };
// The schema of one index: which fields exist and how they may be queried.
std::optional<FieldKind> field_kind(IndexId index, std::string_view field);
const std::vector<std::string>& index_fields(IndexId index);

struct Address {
  std::string tenant;
  std::string bucket;
  std::string path;
  auto operator<=>(const Address&) const = default;
};

using Fields = std::map<std::string, Json, std::less<>>;

// One version of one object.
struct ObjectVersion {
  std::uint64_t version = 0;
  bool deleted = false;
  std::string content_type;
  std::shared_ptr<const std::string> bytes;
};

// One entry of an index: the newest live version of a record.
struct IndexEntry {
  Address address;
  std::uint64_t version = 0;
  Fields fields;
  const Json* field(std::string_view name) const {
    auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  }
};

// A record about to be stored.
struct NewRecord {
  std::optional<IndexId> index;  // absent: stored as an object only, not indexed
  Address address;
  std::optional<std::uint64_t> version;  // absent: the store picks the next version
  bool deleted = false;
  std::string content_type = "application/json";
  std::string bytes;
  Fields fields;  // index fields; empty means extract them from the bytes
};

// Extracts the index fields of a stored log, span or metric point record. Members that are
// missing or of another type are simply not indexed.
Fields extract_fields(IndexId index, const Json& record);

class RecordStore {
 public:
  // Stores one record as a new version of its address; returns the version given to it.
  // An empty path is given a unique one derived from the record.
  lumo::expected<std::uint64_t, std::string> put(NewRecord record);

  // A consistent read view; holds the store's shared lock while it lives, so keep it for one
  // request only.
  class Reader {
   public:
    // Index entries of all owners, in the order they were stored; removed entries are null.
    const std::vector<std::shared_ptr<const IndexEntry>>& entries(IndexId index) const {
      return store_->entries_[static_cast<int>(index)];
    }
    // Every version of an object, oldest first; nullptr when the address was never written.
    const std::vector<ObjectVersion>* versions(const Address& a) const;

   private:
    friend class RecordStore;
    explicit Reader(const RecordStore* s) : lock_(s->mu_), store_(s) {}
    std::shared_lock<std::shared_mutex> lock_;
    const RecordStore* store_;
  };
  Reader read() const { return Reader(this); }
  std::size_t object_count() const;

 private:
  std::string unique_path(const NewRecord& r) const;

  mutable std::shared_mutex mu_;
  std::map<Address, std::vector<ObjectVersion>> objects_;
  std::vector<std::shared_ptr<const IndexEntry>> entries_[3];
  // Where each indexed address sits in its index's entry list.
  std::map<Address, std::pair<IndexId, std::size_t>> slot_;
  std::uint64_t next_version_ = 1;
};

struct Owner {
  std::string tenant;
  std::string bucket;
};

// Loads JSON lines. A line is either a bare record (its index taken from the file name:
// logs*, spans*, metric*) or an envelope object with a "record" (any JSON) or "record_text"
// (exact bytes) member and optional "index", "tenant", "bucket", "path", "version",
// "deleted", "content_type" and "fields" (index fields that replace the extracted ones).
// Returns the number of records stored.
lumo::expected<std::size_t, std::string> load_jsonl(RecordStore& store, const Owner& owner,
                                               std::string_view file_name, std::string_view text);
// Loads every *.jsonl and *.ndjson file of a directory, in name order.
lumo::expected<std::size_t, std::string> load_directory(RecordStore& store, const Owner& owner,
                                                   const std::string& dir);

}  // namespace lumo::emulator
