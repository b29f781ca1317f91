// Keyed filters: a record passes when a value computed over its key's group in other indexes
// (count, sum, min, max or mean of the records sharing its key) satisfies the filter's
// condition. Each source's records are grouped by key once per request, then every candidate
// record looks its group up.
//
//   auto f = eval::compile_keyed(search.keyed_filters(0), IndexId::spans);
//   std::vector<eval::KeyedFilter> keyed{std::move(*f)};
//   eval::group_keyed_sources(reader, request, keyed);
//   if (auto group = eval::keyed_group(keyed[0], entry)) ...   // passed, with what it saw
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "emulator/predicate.h"
#include "emulator/query_terms.h"
#include "emulator/records.h"
#include "emulator/store_error.h"
#include "zemtra/v1/index.pb.h"

namespace lumo::emulator::eval {

struct GroupValueSpec {
  zemtra::v1::IndexGroupValue proto;
  std::size_t source = 0;  // position in the filter's sources
  Fn operation = Fn::count;
  std::string field;
  std::optional<Json> fallback;
};

struct KeyedSource {
  std::string input;
  IndexId index;
  std::string key_field;
  std::optional<Pred> filter;
  std::unordered_map<std::string, Docs> groups;  // canonical key -> matching records
};

struct KeyedFilter {
  std::string name;
  std::string key_field;
  std::vector<KeyedSource> sources;
  GroupValueSpec value;
  Op op = Op::equal;
  std::optional<Json> operand;
  std::optional<GroupValueSpec> operand_value;
};

lumo::expected<KeyedFilter, StoreError> compile_keyed(const zemtra::v1::IndexKeyedFilter& k, IndexId index);

// Groups each keyed source's matching records by key once, rather than per hit.
void group_keyed_sources(const RecordStore::Reader& reader, const zemtra::v1::QueryIndexRequest& req,
                         std::vector<KeyedFilter>& keyed);

// What one keyed filter saw for one record: its group key and the condition's values
// (the value, then the operand value when the condition compares two).
struct KeyedGroup {
  std::string key_json;
  std::vector<std::optional<Json>> values;
};

// The record's group for `f`, or nothing when the record fails the filter's condition.
std::optional<KeyedGroup> keyed_group(const KeyedFilter& f, const IndexEntry& e);

}  // namespace lumo::emulator::eval
