// What tests see of the records a retrieval streams (access::stream_logs, stream_trace). A
// record read in passing is gone soon after the sink has taken it, so the collecting sink keeps
// copies of the members tests look at, a page of them in index order with the next page token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/retrieval.h"

namespace lumo::testing {

/// A log record as tests check it.
struct SeenLog {
  std::string record_id;
  std::int64_t timestamp_ms = 0;
  std::size_t body_bytes = 0;
  std::string host;  // the resource's host.name attribute
};

/// A span as tests check it.
struct SeenSpan {
  std::string span_id;
  std::int64_t start_ms = 0;
};

inline SeenLog seen(const access::StoredLog& log) {
  return SeenLog{std::string(log.record_id), log.timestamp_ms, log.body_text.size(),
                 std::string(log.resource.find("attributes").find("host.name").find("value")
                                 .as_string())};
}

inline SeenSpan seen(const access::StoredSpan& span) {
  return SeenSpan{std::string(span.span_id), span.start_ms};
}

template <class Seen>
struct SeenPage {
  std::vector<Seen> records;
  std::string next_page_token;
};

/// Keeps what tests check of each record it takes.
template <class Record, class Seen>
class Collect final : public access::RecordSink<Record> {
 public:
  void take(const Record& record) override { page.records.push_back(seen(record)); }

  /// The page collected, or the retrieval's failure.
  lumo::expected<SeenPage<Seen>, access::Error> finish(
      lumo::expected<std::string, access::Error> token) && {
    if (!token) return lumo::unexpected(std::move(token).error());
    page.next_page_token = std::move(*token);
    return std::move(page);
  }

  SeenPage<Seen> page;
};

/// access::stream_logs into a collecting sink.
inline lumo::expected<SeenPage<SeenLog>, access::Error> streamed_logs(
    const access::QueryContext& ctx, const access::StoreConnection& connection,
    std::int64_t start_ms, std::int64_t end_ms, std::optional<std::string_view> search,
    std::optional<std::int32_t> severity, const access::Labels& labels, std::uint64_t limit,
    std::string_view page_token, const access::RetrievalOptions& options = {}) {
  Collect<access::StoredLog, SeenLog> sink;
  auto token = access::stream_logs(ctx, connection, start_ms, end_ms, search, severity, labels,
                                   limit, page_token, sink, options);
  return std::move(sink).finish(std::move(token));
}

/// access::stream_trace into a collecting sink.
inline lumo::expected<SeenPage<SeenSpan>, access::Error> streamed_trace(
    const access::QueryContext& ctx, const access::StoreConnection& connection,
    std::string_view trace_id, std::optional<std::string_view> search,
    const access::Labels& labels, std::uint64_t limit, std::string_view page_token,
    const access::RetrievalOptions& options = {}) {
  Collect<access::StoredSpan, SeenSpan> sink;
  auto token = access::stream_trace(ctx, connection, trace_id, search, labels, limit, page_token,
                                    sink, options);
  return std::move(sink).finish(std::move(token));
}

}  // namespace lumo::testing
