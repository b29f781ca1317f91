/*
 * Turns one index query into a response in two phases. The request is first compiled into a single
 * value holding the filter, sort keys, keyed filters, aggregations and page offset, and any error
 * ends the evaluation there. Matching then produces one list of passing records in stored order,
 * which both the page builder and the facet and aggregation step read. Sorting works on separate
 * rows that point back into that list, so the list itself is never reordered.
 */
#include "emulator/engine.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emulator/aggregation.h"
#include "emulator/keyed_filter.h"
#include "emulator/paging.h"
#include "emulator/predicate.h"
#include "emulator/query_terms.h"

namespace lumo::emulator {
namespace {

using namespace eval;
using zemtra::v1::QueryIndexRequest;
using zemtra::v1::QueryIndexResponse;

// A request checked completely, before any record is looked at.
struct CompiledQuery {
  IndexId index = IndexId::logs;
  // Empty when the search has no filter; match_records then lets every owned record through to the
  // keyed filters.
  std::optional<Pred> filter;
  std::vector<SortKey> sort;
  std::vector<KeyedFilter> keyed;
  std::vector<Agg> aggs;
  // Computed from the request; the incoming page token is read against it and the next one is made
  // with it.
  std::uint64_t digest = 0;
  std::uint64_t offset = 0;  // where the page starts, from the page token
};

// The checks run in a fixed order, so a request with several faults always reports the same one.
lumo::expected<CompiledQuery, StoreError> compile_query(const QueryIndexRequest& req) {
  CompiledQuery q;
  auto index = known_index(req.index());
  if (!index) return lumo::unexpected(index.error());
  // Must be set first: the filter, sort, facets, keyed filters and aggregations below are all
  // compiled against this index.
  q.index = *index;
  // An unset query is refused here too, since its kind is not kSearch either.
  if (req.query().kind_case() != zemtra::v1::IndexQuery::kSearch)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                             "unsupported_query", "only search queries are supported"));
  const auto& search = req.query().search();
  if (search.has_filter()) {
    auto p = compile_predicate(search.filter(), q.index, 1);
    if (!p) return lumo::unexpected(p.error());
    q.filter = std::move(*p);
  }
  auto sort = compile_sort(search, q.index);
  if (!sort) return lumo::unexpected(sort.error());
  q.sort = std::move(*sort);
  // Facets are only checked here and nothing is stored; fill_facets reads them from the request
  // again.
  for (const auto& f : search.facets())
    if (auto kind = known_field(q.index, f.field(), "facet"); !kind) return lumo::unexpected(kind.error());
  if (search.aggregates_size() > 0)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::UNIMPLEMENTED, StoreCode::unsupported_query,
                                             "unsupported_aggregates", "plain aggregates are not supported"));
  for (const auto& k : search.keyed_filters()) {
    auto f = compile_keyed(k, q.index);
    if (!f) return lumo::unexpected(f.error());
    q.keyed.push_back(std::move(*f));
  }
  for (const auto& a : search.aggregations()) {
    auto c = compile_agg(a, q.index, 1);
    if (!c) return lumo::unexpected(c.error());
    q.aggs.push_back(std::move(*c));
  }
  // A limit of exactly 10000 passes and 10001 fails. Zero is accepted and yields a response
  // without hits.
  if (req.limit() > kMaxHitLimit)
    return lumo::unexpected(StoreError::invalid(StoreCode::limit_exceeded, "limit_exceeded", "hit limit too large")
                                .with_limit("limit", req.limit(), kMaxHitLimit));
  // The digest has to exist before the token is read; an empty token leaves the offset at 0, the
  // first page.
  q.digest = query_digest(req);
  if (!req.page_token().empty()) {
    auto o = read_page_token(req.page_token(), q.digest);
    if (!o) return lumo::unexpected(o.error());
    q.offset = *o;
  }
  return q;
}

// A record that passed the filter and every keyed filter.
struct Passed {
  // Borrowed from the reader's entries, so a Passed must not outlive them.
  const IndexEntry* entry;
  std::vector<KeyedGroup> groups;  // one per keyed filter
};

// The owner's records of the index that pass the filter and every keyed filter, in stored order.
std::vector<Passed> match_records(const RecordStore::Reader& reader, const QueryIndexRequest& req,
                                  const CompiledQuery& q) {
  std::vector<Passed> matched;
  for (const auto& e : reader.entries(q.index)) {
    // Slots in the entry list can be null and are skipped before anything dereferences them.
    if (!e || !owned(*e, req)) continue;
    if (q.filter && !matches(*q.filter, *e)) continue;
    Passed p{e.get(), {}};
    bool pass = true;
    // Groups are pushed in the order of q.keyed, so groups[f] belongs to keyed[f]; add_hit relies
    // on that. The first filter without a group drops the record.
    for (const auto& f : q.keyed) {
      auto group = keyed_group(f, *e);
      if (!group) {
        pass = false;
        break;
      }
      p.groups.push_back(std::move(*group));
    }
    if (pass) matched.push_back(std::move(p));
  }
  return matched;
}

// One sort row per matched record, in sort order up to `end`.
std::vector<SortRow> sorted_rows(const std::vector<Passed>& matched, const std::vector<SortKey>& sort,
                                 std::uint64_t end) {
  std::vector<SortRow> rows;
  rows.reserve(matched.size());
  for (std::size_t i = 0; i < matched.size(); ++i) {
    // The row keeps its index in `matched`, because after ordering its own position no longer
    // tells which record, and which keyed groups, it stands for.
    SortRow row{{}, matched[i].entry, i};
    // One key is pushed per sort key even when the record lacks the field, which keeps positions
    // in row.keys aligned with `sort`.
    for (const auto& k : sort) row.keys.push_back(matched[i].entry->field(k.field));
    rows.push_back(std::move(row));
  }
  order_rows(rows, sort, end);
  return rows;
}

void add_hit(const Passed& p, const CompiledQuery& q, QueryIndexResponse& resp) {
  auto* hit = resp.add_hits();
  auto* addr = hit->mutable_address();
  addr->set_tenant(p.entry->address.tenant);
  addr->set_bucket(p.entry->address.bucket);
  addr->set_path(p.entry->address.path);
  hit->set_object_version(p.entry->version);
  for (const auto& k : q.sort) {
    // A record without the sort field gets no result field for it, so a hit may carry fewer result
    // fields than there are sort keys.
    if (const Json* v = p.entry->field(k.field)) {
      auto* rf = hit->add_result_fields();
      rf->set_field(k.field);
      rf->add_values_json(canonical_json(*v));
    }
  }
  for (std::size_t f = 0; f < q.keyed.size(); ++f) {
    auto* g = hit->add_keyed_groups();
    g->set_key_json(p.groups[f].key_json);
    g->set_filter_name(q.keyed[f].name);
    const auto& values = p.groups[f].values;
    // The first value is paired with the filter's own value and any later one with operand_value,
    // which must therefore be set whenever a group holds more than one value.
    for (std::size_t v = 0; v < values.size(); ++v) {
      auto* gv = g->add_values();
      *gv->mutable_value() = v == 0 ? q.keyed[f].value.proto : q.keyed[f].operand_value->proto;
      if (values[v]) gv->set_value_json(canonical_json(*values[v]));
    }
  }
}

// The requested page of hits, and the token of the next page when there is one.
void fill_page(const std::vector<Passed>& matched, const CompiledQuery& q, std::uint32_t limit,
               QueryIndexResponse& resp) {
  const std::uint64_t total = matched.size();
  // With 25 matches and a limit of 10, offset 10 gives end 20 and a token for 20; offset 20 gives
  // end 25 and no token. An offset past the total makes the loop below run zero times.
  const std::uint64_t end = std::min<std::uint64_t>(total, q.offset + limit);
  std::vector<SortRow> rows = sorted_rows(matched, q.sort, end);
  for (std::uint64_t i = q.offset; i < end; ++i) add_hit(matched[rows[i].matched], q, resp);
  // Without the limit check, a zero limit would hand out a token for the very offset it started
  // from, and a paging caller would never advance.
  if (limit > 0 && end < total) resp.set_next_page_token(make_page_token(end, q.digest));
}

// Facets and aggregations see every matching record, not only the page.
void fill_aggregations(const std::vector<Passed>& matched, const zemtra::v1::IndexSearch& search,
                       const std::vector<Agg>& aggs, QueryIndexResponse& resp) {
  Docs docs;
  docs.reserve(matched.size());
  for (const auto& p : matched) docs.push_back(p.entry);
  fill_facets(search, docs, resp);
  run_aggs(aggs, docs, resp.mutable_aggregation_results());
}

}  // namespace

lumo::expected<QueryIndexResponse, StoreError> evaluate_query(const RecordStore::Reader& reader,
                                                              const QueryIndexRequest& req) {
  auto query = compile_query(req);
  if (!query) return lumo::unexpected(query.error());
  // Runs before match_records, which evaluates these same keyed filters on each record.
  group_keyed_sources(reader, req, query->keyed);
  const std::vector<Passed> matched = match_records(reader, req, *query);

  QueryIndexResponse resp;
  fill_page(matched, *query, req.limit(), resp);
  fill_aggregations(matched, req.query().search(), query->aggs, resp);
  auto* fresh = resp.mutable_freshness();
  fresh->set_index_id(std::string(index_name(query->index)));
  // Counts all entries of the index, whoever owns them and whether or not they matched.
  fresh->set_index_revision(reader.entries(query->index).size());
  return resp;
}

}  // namespace lumo::emulator
