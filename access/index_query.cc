/*
 * Sends index queries to the store and builds metric discovery on top. The message and wire
 * variants each hand a lambda to run_phased, which opens the profiling phase, fixes the deadline,
 * makes the single store call and sorts the outcome into ok, timeout, error or, for a cancelled
 * call, a phase left open. discover_values turns its arguments into a filter plus one facet, sends
 * them through run_index_query and checks the answer's size before decoding it. The default
 * time-out is read from the environment once and shared by the whole process.
 */
#include "access/index_query.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <utility>

#include "base/time_units.h"
#include "base/cancel.h"
#include "json/value.h"
#include "zemtra/typed_json_query.h"

namespace lumo::access {
namespace {

std::chrono::milliseconds read_timeout_from_env() {
  const char* text = std::getenv(kIndexDeadlineEnv);
  if (text == nullptr || *text == '\0') return kIndexQueryTimeout;
  std::string_view s(text);
  std::uint64_t ms = 0;
  // from_chars accepts no leading space or sign here and stops at the first non-digit, so the end
  // check below turns down "12s". "1500" gives 1500 ms, while "90000" exceeds 60000 and falls back
  // to the production value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // Only ever shorter than production: a mistyped value must not lengthen a store call.
  if (ec != std::errc() || end != s.data() + s.size() || ms == 0 ||
      ms > static_cast<std::uint64_t>(kIndexQueryTimeout.count())) {
    return kIndexQueryTimeout;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// `search` (one search_index call given its deadline) inside the "native_query" phase, bounded by
// `timeout`.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(2);

template <class Search>
auto run_phased(const QueryContext& ctx, std::chrono::milliseconds timeout, Search search)
    -> decltype(search(Deadline())) {
  ProfilePhase phase = start_phase(ctx, kNativeQueryPhase);
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;

  auto response = search(deadline);

  if (response) {
    // Record before finishing: the end event writes the outcome onto the span, which finish_phase
    // then closes and clears. finish_phase also marks the phase finished, so its destructor adds
    // no "interrupted".
    record_phase_event(phase, "end", "ok");
    finish_phase(phase);
    return response;
  }
  // Our deadline, not some earlier limit of the call (a store-side DeadlineExceeded status or
  // the credentials exchange's own bound), decides between timeout and error. gRPC keeps
  // deadlines in whole milliseconds on the system clock, so its own expiry may come a
  // millisecond or so before our steady clock reaches the same instant.
  if (response.error().kind == ErrorKind::timeout &&
      std::chrono::steady_clock::now() + kDeadlineSlack >= deadline) {
    // With a 60000 ms time-out, a timeout error at 59999 ms counts as ours, since 59999 + 2 passes
    // the deadline; one at 5000 ms falls through and keeps its own error.
    record_phase_event(phase, "end", "timeout");
    finish_phase(phase);
    return lumo::unexpected(deadline_elapsed());
  }
  // A call that was cancelled leaves its phase open: dropping it records "interrupted".
  if (call_cancelled()) return response;
  record_phase_event(phase, "end", "error");
  finish_phase(phase);
  return response;
}

}  // namespace

Error deadline_elapsed() { return zemtra::timed_out(kDeadlineElapsed); }

std::chrono::milliseconds index_query_timeout() {
  static const std::chrono::milliseconds timeout = read_timeout_from_env();
  return timeout;
}

lumo::expected<v1::QueryIndexResponse, Error> run_index_query(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    v1::IndexQuery query, std::string page_token, std::uint32_t limit) {
  return run_index_query(ctx, connection, index, std::move(query), std::move(page_token), limit,
                         index_query_timeout());
}

lumo::expected<v1::QueryIndexResponse, Error> run_index_query(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view index,
    v1::IndexQuery query, std::string page_token, std::uint32_t limit,
    std::chrono::milliseconds timeout) {
  // The lambda moves query and page_token out of this frame, which works only because run_phased
  // calls it exactly once; a retry there would send moved-from values.
  return run_phased(ctx, timeout, [&](Deadline deadline) {
    return search_index(connection, index, std::move(query), limit, std::move(page_token),
                        deadline);
  });
}

lumo::expected<IndexAnswer, Error> run_index_query_wire(const QueryContext& ctx,
                                                        const StoreConnection& connection,
                                                        std::string_view index,
                                                        v1::IndexQuery query,
                                                        std::string page_token,
                                                        std::uint32_t limit) {
  return run_phased(ctx, index_query_timeout(), [&](Deadline deadline) {
    return search_index_wire(connection, index, std::move(query), limit, std::move(page_token),
                             deadline);
  });
}

lumo::expected<std::vector<std::string>, Error> discover_values(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view field,
    std::optional<std::string_view> metric, std::uint64_t start_ns, std::uint64_t end_ns,
    std::uint64_t limit) {
  if (limit == 0 || start_ns > end_ns) {
    return lumo::unexpected(zemtra::invalid_input(kInvalidDiscoveryBounds));
  }
  // A limit of 5 stays 5 and the facet is asked for 6 values; 5000 becomes 999 and asks for 1000.
  // The cap also keeps effective + 1 from overflowing and within the uint32 cast below.
  const std::uint64_t effective = std::min(limit, kMaxDiscoveryValues);

  std::vector<zemtra::CheckedPredicate> leaves;
  // Flooring both bounds keeps the range half-open in milliseconds: 1500000 ns to 3200000 ns
  // becomes >= 1 and < 3.
  if (auto r = zemtra::add_comparison(leaves, "timestamp_ms",
                                      v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                                      zemtra::PredicateScalar::uint64(ms_floor(start_ns)));
      !r) {
    return lumo::unexpected(std::move(r).error());
  }
  if (auto r = zemtra::add_comparison(leaves, "timestamp_ms", v1::COMPARISON_OPERATOR_LESS,
                                      zemtra::PredicateScalar::uint64(ms_floor(end_ns)));
      !r) {
    return lumo::unexpected(std::move(r).error());
  }
  if (metric) {
    if (auto r = zemtra::add_comparison(leaves, "metric_name", v1::COMPARISON_OPERATOR_EQUAL,
                                        zemtra::PredicateScalar::text(std::string(*metric)));
        !r) {
      return lumo::unexpected(std::move(r).error());
    }
  }
  auto filter = zemtra::all(std::move(leaves));
  if (!filter) return lumo::unexpected(zemtra::predicate_refusal(filter.error()));

  v1::IndexQuery query;
  v1::IndexSearch* search = query.mutable_search();
  *search->mutable_filter() = std::move(filter->expression);
  v1::IndexFacet* facet = search->add_facets();
  facet->set_field(std::string(field));
  facet->set_limit(static_cast<std::uint32_t>(effective + 1));

  // Only the facet results are read below, so the hit limit of 1 does not bound the number of
  // values.
  auto response = run_index_query(ctx, connection, kMetricPointsIndex, std::move(query),
                                  std::string(), 1);
  if (!response) return lumo::unexpected(std::move(response.error()));

  // Points into response, which must therefore outlive it. A missing facet is an error, whereas a
  // facet without buckets yields an empty list.
  const v1::IndexFacetResult* result = nullptr;
  for (const v1::IndexFacetResult& r : response->facet_results()) {
    if (r.field() == field) {
      result = &r;
      break;
    }
  }
  if (result == nullptr) return lumo::unexpected(zemtra::bad_answer(kDiscoveryResultMissing));
  if (static_cast<std::uint64_t>(result->buckets_size()) > effective) {
    return lumo::unexpected(zemtra::bad_answer(kDiscoveryExceedsLimit));
  }

  std::vector<std::string> values;
  values.reserve(static_cast<std::size_t>(result->buckets_size()));
  for (const v1::IndexFacetBucket& bucket : result->buckets()) {
    // One value that fails to parse fails the whole call, and the values gathered so far are
    // dropped.
    auto value = json::parse_document(bucket.value_json());
    if (!value) return lumo::unexpected(zemtra::bad_answer(value.error()));
    values.push_back(value->is_string() ? std::move(value->as_string()) : json::to_json(*value));
  }
  return values;
}

}  // namespace lumo::access
