#include "access/retrieval.h"

#include <algorithm>
#include <utility>

#include "access/index_query.h"
#include "base/call_memory.h"
#include "base/cancel.h"

namespace lumo::access {

namespace {

using zemtra::bad_answer;
using zemtra::CheckedPredicate;
using zemtra::invalid_input;
using zemtra::PredicateScalar;

// The index query through the one runner every index query takes, bounded by its own
// deadline and by what is left of the retrieval's.
lumo::expected<v1::QueryIndexResponse, Error> run_index(const QueryContext& ctx,
                                                        const StoreConnection& connection,
                                                        std::string_view index,
                                                        v1::IndexQuery query,
                                                        std::string_view page_token,
                                                        std::uint32_t limit, Deadline deadline) {
  // Read once, so that the check and the subtraction below use the same instant and the time left
  // is above zero.
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return lumo::unexpected(deadline_elapsed());
  auto timeout = index_query_timeout();
  if (deadline != kNoDeadline) {
    // Rounded up, so that a remainder under a millisecond does not become a zero timeout: 0.4 ms
    // left gives 1 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (left < timeout) timeout = left;
  }
  return run_index_query(ctx, connection, index, std::move(query), std::string(page_token), limit,
                         timeout);
}

// A deadline equal to the current time counts as passed, as in run_index.
bool deadline_passed(Deadline deadline) { return std::chrono::steady_clock::now() >= deadline; }

// What a record is expected to hold before a call has read any: what recent batches of any call
// held per record, starting from the most a record may hold. Once a few batches have been
// read, a call reserves for its first batch about what it will read rather than the 256 KiB a
// record may have (a listing of small records would otherwise hold room for 75 MiB).
RecentSize recent_record_bytes{kMaxRecordBytes};

void learn_record_bytes(std::size_t bytes, std::size_t records) {
  if (records > 0) recent_record_bytes.seen(bytes / records);
}

// What a batch holds in flight per byte of its records: the transport's received bytes, the
// parsed answer and the frame the records are decoded into.
constexpr std::size_t kBatchCopies = 3;

// What a batch of `records` is expected to bring: the call's own records so far (`total`
// bytes in `read` records) or, before it has read any, recent batches', never more than a
// record or the retrieval may hold.
std::size_t expected_batch_bytes(std::size_t records, std::size_t total, std::size_t read,
                                 std::size_t limit) {
  const std::size_t per_record =
      read > 0 ? std::max(total / read, recent_record_bytes.get() / 2) : recent_record_bytes.get();
  const std::size_t left = limit > total ? limit - total : 0;
  return std::min({records * std::min(per_record, kMaxRecordBytes), left});
}

// The retrieval proper: index query, owner checks, batched reads, byte bounds, and each
// record to `stream`; the store's next page token on success.
template <class Record>
lumo::expected<std::string, Error> fetch(const QueryContext& ctx, const StoreConnection& connection,
                                         std::string_view index, const SignalQuery& query,
                                         std::uint32_t limit, std::string_view page_token,
                                         bool complete_trace_required, Deadline deadline,
                                         RecordStream<Record>& stream) {
  std::string next_page_token;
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
    next_page_token = std::move(*response->mutable_next_page_token());
  }
  if (selected.empty()) return next_page_token;

  auto client = connection.object_client();
  // The retrieval's own time-out text stands for any deadline that passed on the way.
  const auto authorize = [&]() -> lumo::expected<std::string, Error> {
    auto authorization = read_authorization(connection, deadline);
    if (!authorization && authorization.error().kind == ErrorKind::timeout) {
      return lumo::unexpected(deadline_elapsed());
    }
    return authorization;
  };
  auto authorization = authorize();
  if (!authorization) return lumo::unexpected(std::move(authorization).error());
  stream.expect(selected.size());
  std::size_t total = 0;
  std::size_t frame = 0;  // what the records read so far occupy in the sink's frame
  ReservedBytes room;
  RecordDecoder decoder;
  const std::span<const SelectedRecord> all(selected);
  bool token_renewed = false;
  for (std::size_t at = 0; at < all.size(); at += kBatchSize) {
    if (deadline_passed(deadline)) return lumo::unexpected(deadline_elapsed());
    // A cancelled call reads no further batch.
    if (call_cancelled()) return lumo::unexpected(zemtra::cancelled_error());
    const auto slice = all.subspan(at, std::min(kBatchSize, all.size() - at));
    // Room for the batch in flight before it is read, at the size its records are expected to
    // have: its received bytes, the parsed answer and the frame it is decoded into. What it
    // does bring is counted once it is in; the frame then takes its place.
    const std::size_t expected = expected_batch_bytes(slice.size(), total, at, kMaxRetrievalBytes);
    if (auto r = room.reserve_up_to(frame + kBatchCopies * expected); !r) {
      if (call_cancelled()) return lumo::unexpected(zemtra::cancelled_error());
      return lumo::unexpected(bad_answer(r.error(), grpc::StatusCode::RESOURCE_EXHAUSTED));
    }
    auto batch = read_selected_records(client, *authorization, slice, deadline);
    // A token the store rejects mid-read is renewed once, and the same batch read again.
    if (!batch && !token_renewed && batch.error().kind == ErrorKind::object_read &&
        batch.error().status_code == grpc::StatusCode::UNAUTHENTICATED) {
      token_renewed = true;
      forget_authorization(connection, *authorization);
      authorization = authorize();
      if (!authorization) return lumo::unexpected(std::move(authorization).error());
      batch = read_selected_records(client, *authorization, slice, deadline);
    }
    if (!batch) return lumo::unexpected(std::move(batch).error());
    std::size_t batch_bytes = 0;
    for (const std::string& bytes : *batch) batch_bytes += bytes.size();
    room.hold(frame + kBatchCopies * batch_bytes);
    learn_record_bytes(batch_bytes, slice.size());
    for (std::string& bytes : *batch) {
      // Counted before decoding, so an oversized answer is refused unparsed.
      total += bytes.size();
      if (total > kMaxRetrievalBytes) return lumo::unexpected(bad_answer(kResponseTooLarge));
      if (auto taken = stream.take(decoder, bytes); !taken) {
        return lumo::unexpected(bad_answer(taken.error()));
      }
      std::string().swap(bytes);
    }
    // The batch's bytes are gone; the frame has grown by what they held.
    frame = kFrameBytesPerRecordByte * total;
    room.hold(frame);
  }
  // What stays is the frame the records went into, until the answer built from it is sent.
  room.keep(frame);
  // Once the last batch is in, the page is complete: the deadline bounds waiting, not the
  // decoding that finishes it.
  return next_page_token;
}

}  // namespace

// The sort keys keep their order. The index name is not part of this message: fetch passes it to
// the runner separately.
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

// Appends one equality predicate per label, and nothing when there are none. On an error `out` may
// already hold predicates for earlier labels, so the caller must drop it.
lumo::expected<void, Error> label_predicates(const Labels& labels,
                                             std::vector<CheckedPredicate>& out) {
  for (const auto& [key, value] : labels) {
    const auto field = label_index_field(key);
    // A label without an index field is refused, since leaving it out would silently widen the
    // result.
    if (!field) return lumo::unexpected(invalid_input(std::string(kLabelNotIndexed) + key));
    auto added = zemtra::add_comparison(out, *field, v1::COMPARISON_OPERATOR_EQUAL,
                                        PredicateScalar::text(value));
    if (!added) return added;
  }
  return {};
}

lumo::expected<SignalQuery, Error> build_log_query(std::int64_t start_ms, std::int64_t end_ms,
                                                   std::optional<std::string_view> search,
                                                   std::optional<std::int32_t> severity,
                                                   const Labels& labels) {
  // Equal bounds are accepted and match nothing: 1000 to 1000 asks for at least 1000 and less than
  // 1000.
  if (end_ms < start_ms) return lumo::unexpected(invalid_input(kInvalidLogRange));
  std::vector<CheckedPredicate> predicates;
  // The start is included and the end is not, so the ranges 0 to 1000 and 1000 to 2000 have no
  // record in common.
  for (auto [op, bound] : {std::pair{v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL, start_ms},
                           std::pair{v1::COMPARISON_OPERATOR_LESS, end_ms}}) {
    auto added =
        zemtra::add_comparison(predicates, "timestamp_ms", op, PredicateScalar::int64(bound));
    if (!added) return lumo::unexpected(std::move(added).error());
  }
  if (search) {
    // A search of white space alone counts as no search and adds no predicate.
    const std::string_view text = trim_white_space(*search);
    if (!text.empty()) {
      auto p = zemtra::full_text("body_text", text);
      if (!p) return lumo::unexpected(zemtra::predicate_refusal(p.error()));
      predicates.push_back(std::move(*p));
    }
  }
  if (severity) {
    // The severity is a lower bound, not an exact match: 17 selects records numbered 17 and up.
    if (*severity < 0 || *severity > 24) return lumo::unexpected(invalid_input(kInvalidSeverity));
    auto added = zemtra::add_comparison(predicates, "severity_number",
                                        v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL,
                                        PredicateScalar::int64(*severity));
    if (!added) return lumo::unexpected(std::move(added).error());
  }
  if (auto r = label_predicates(labels, predicates); !r) return lumo::unexpected(r.error());
  auto filter = zemtra::all(std::move(predicates));
  if (!filter) return lumo::unexpected(zemtra::predicate_refusal(filter.error()));
  SignalQuery query;
  query.index = std::string(kLogIndex);
  query.filter = std::move(*filter);
  // Newest first; record_id settles the order of records with the same millisecond.
  query.sort = {SortKey{"timestamp_ms", v1::SORT_DIRECTION_DESCENDING},
                SortKey{"record_id", v1::SORT_DIRECTION_DESCENDING}};
  return query;
}

lumo::expected<SignalQuery, Error> build_trace_query(std::string_view trace_id,
                                                     std::optional<std::string_view> search,
                                                     const Labels& labels) {
  // The length is checked before the id is copied; the loop below then refuses anything but hex
  // digits.
  if (trace_id.size() != 32) return lumo::unexpected(invalid_input(kInvalidTraceId));
  std::string id(trace_id);
  for (char& c : id) {
    if (c >= 'A' && c <= 'F') {
      // Upper-case digits are lowered, so both spellings of an id give the same predicate: 4BF9
      // becomes 4bf9.
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return lumo::unexpected(invalid_input(kInvalidTraceId));
    }
  }
  // A trace is shown whole: span filters would show part of it as if it were all.
  if ((search && !trim_white_space(*search).empty()) || !labels.empty()) {
    return lumo::unexpected(invalid_input(kTraceWithFilters));
  }
  std::vector<CheckedPredicate> predicates;
  auto added = zemtra::add_comparison(predicates, "trace_id", v1::COMPARISON_OPERATOR_EQUAL,
                                      PredicateScalar::text(std::move(id)));
  if (!added) return lumo::unexpected(std::move(added).error());
  auto filter = zemtra::all(std::move(predicates));
  if (!filter) return lumo::unexpected(zemtra::predicate_refusal(filter.error()));
  SignalQuery query;
  query.index = std::string(kSpanIndex);
  query.filter = std::move(*filter);
  // Earliest span first; span_id settles the order of spans that start in the same millisecond.
  query.sort = {SortKey{"start_ms", v1::SORT_DIRECTION_ASCENDING},
                SortKey{"span_id", v1::SORT_DIRECTION_ASCENDING}};
  return query;
}

namespace {

lumo::expected<std::uint32_t, Error> record_limit(std::uint64_t limit) {
  // Checked at 64 bits, before the cast: 4294967297 would otherwise narrow to 1 and pass as a
  // valid limit.
  if (limit < 1 || limit > kMaxRecordLimit) return lumo::unexpected(invalid_input(kRecordLimit));
  return static_cast<std::uint32_t>(limit);
}

// What a listing reads: its query, its checked limit and its deadline. The query is checked
// before the limit, so its refusal is the one reported.
struct Listing {
  SignalQuery query;
  std::uint32_t limit = 0;
  // An absolute time, so that each later step is measured against the same end and a renewed token
  // buys no extra time.
  Deadline deadline;
};

// Takes the builder's result as it is, error included, so that both listings share one order of
// checks.
lumo::expected<Listing, Error> listing(lumo::expected<SignalQuery, Error> query,
                                       std::uint64_t limit, const RetrievalOptions& options) {
  if (!query) return lumo::unexpected(std::move(query).error());
  auto checked = record_limit(limit);
  if (!checked) return lumo::unexpected(std::move(checked).error());
  return Listing{std::move(*query), *checked, std::chrono::steady_clock::now() + options.timeout};
}

}  // namespace

lumo::expected<std::string, Error> stream_logs(
    const QueryContext& ctx, const StoreConnection& connection, std::int64_t start_ms,
    std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, RecordSink<StoredLog>& sink, const RetrievalOptions& options) {
  auto to_read =
      listing(build_log_query(start_ms, end_ms, search, severity, labels), limit, options);
  if (!to_read) return lumo::unexpected(std::move(to_read).error());
  RecordStream<StoredLog> stream(sink);
  // Passes false because a log listing may be read page by page; the token returned here leads to
  // the next page.
  return fetch(ctx, connection, kLogIndex, to_read->query, to_read->limit, page_token, false,
               to_read->deadline, stream);
}

lumo::expected<std::string, Error> stream_trace(
    const QueryContext& ctx, const StoreConnection& connection, std::string_view trace_id,
    std::optional<std::string_view> search, const Labels& labels, std::uint64_t limit,
    std::string_view page_token, RecordSink<StoredSpan>& sink, const RetrievalOptions& options) {
  auto to_read = listing(build_trace_query(trace_id, search, labels), limit, options);
  if (!to_read) return lumo::unexpected(std::move(to_read).error());
  RecordStream<StoredSpan> stream(sink);
  // Passes true, so a limit too small for the trace is an error, not a first page. The token
  // returned on success is therefore empty.
  return fetch(ctx, connection, kSpanIndex, to_read->query, to_read->limit, page_token, true,
               to_read->deadline, stream);
}

// Reads one batch and returns the records' bytes in the order of `batch`, whatever order the
// outcomes come in. It is all or nothing: one bad outcome fails the batch.
lumo::expected<std::vector<std::string>, Error> read_selected_records(
    const ObjectClient& client, std::string_view authorization,
    std::span<const SelectedRecord> batch, Deadline deadline) {
  std::vector<v1::BatchGetItem> items;
  items.reserve(batch.size());
  for (const SelectedRecord& record : batch) {
    v1::BatchGetItem& item = items.emplace_back();
    *item.mutable_address() = record.address;
    // The version named by the hit is requested along with the address.
    item.set_version(record.version);
  }
  auto response = read_objects(client, authorization, std::move(items), deadline);
  if (!response) {
    if (response.error().kind == ErrorKind::timeout) return lumo::unexpected(deadline_elapsed());
    // Passed on with its kind and status code intact, which fetch needs to recognise a rejected
    // token.
    return lumo::unexpected(std::move(response).error());
  }
  // With as many outcomes as records, and each index below in range and used once, every slot is
  // filled by the end of the loop.
  if (static_cast<std::size_t>(response->outcomes_size()) != batch.size()) {
    return lumo::unexpected(bad_answer(kIncompleteBatch));
  }
  std::vector<std::string> slots(batch.size());
  std::vector<bool> filled(batch.size(), false);
  for (v1::BatchGetOutcome& outcome : *response->mutable_outcomes()) {
    const std::uint32_t at = outcome.index();
    // In a batch of three, the indexes 2, 0, 1 are accepted, while 2, 0, 2 fails at the third
    // outcome. The range test must come first, as it guards the lookup in `filled`.
    if (at >= batch.size() || filled[at]) return lumo::unexpected(bad_answer(kBatchIdentity));
    if (!outcome.has_object()) return lumo::unexpected(bad_answer(kRecordUnreadable));
    std::string* bytes = outcome.mutable_object()->mutable_bytes();
    // The upper limit is the same per-record size that fetch bases its reservation on.
    if (bytes->empty() || bytes->size() > kMaxRecordBytes) {
      return lumo::unexpected(bad_answer(kRecordSize));
    }
    slots[at] = std::move(*bytes);
    filled[at] = true;
  }
  return slots;
}

}  // namespace lumo::access
