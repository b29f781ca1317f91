/*
 * Runs one store index query inside a profiling phase with a deadline. The shorter overload of
 * run_index_query supplies the cached default time-out and forwards to the longer one, which opens
 * the phase, calls search_index once and closes the phase as ok, timeout or error before
 * returning. discover_values answers every call with a fixed error and makes no store call.
 */
#include "access/native.h"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace lumo::access {
namespace {

std::chrono::milliseconds read_timeout_from_env() {
  const char* text = std::getenv(kIndexDeadlineEnv);
  if (text == nullptr || *text == '\0') return kIndexQueryTimeout;
  std::string_view s(text);
  std::uint64_t ms = 0;
  // The whole text must be digits: "250" gives 250 ms, "250ms" leaves end short of the text's end,
  // and "60001" is above the ceiling, so the last two give 60000 ms.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // Only ever shorter than production: a mistyped value must not lengthen a store call.
  if (ec != std::errc() || end != s.data() + s.size() || ms == 0 ||
      ms > static_cast<std::uint64_t>(kIndexQueryTimeout.count())) {
    return kIndexQueryTimeout;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace

std::chrono::milliseconds index_query_timeout() {
  // Initialised on the first call, once even when several threads arrive together; later changes
  // to the environment have no effect.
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
  ProfilePhase phase = start_phase(ctx, kNativeQueryPhase);
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;

  auto response =
      search_index(connection, index, std::move(query), limit, std::move(page_token), deadline);

  if (response) {
    record_phase_event(phase, "end", "ok");
    finish_phase(phase);
    return response;
  }
  // Our deadline, not some earlier limit of the call (a store-side DeadlineExceeded status or
  // the credentials exchange's own bound), decides between timeout and error.
  if (response.error().kind == ErrorKind::kTimeout &&
      std::chrono::steady_clock::now() >= deadline) {
    // Both tests must hold to get here: with a 60000 ms time-out, a kTimeout error after 5000 ms
    // skips this branch and is returned unchanged, its phase ending as "error".
    record_phase_event(phase, "end", "timeout");
    finish_phase(phase);
    return lumo::unexpected(Error(ErrorKind::kTimeout, kDeadlineElapsed, 4));
  }
  record_phase_event(phase, "end", "error");
  finish_phase(phase);
  return response;
}

lumo::expected<std::vector<std::string>, std::string> discover_values(
    const QueryContext&, const StoreConnection&, std::string_view, std::optional<std::string_view>,
    std::uint64_t, std::uint64_t, std::uint64_t) {
  return lumo::unexpected(std::string("discovery is not served by this build"));
}

}  // namespace lumo::access
