/*
 * Runs index searches and batched object reads against the store and turns each failure into an
 * `Error`. A search obtains an authorization value through the connection, sends the request and,
 * if the store rejects the token, drops that token and tries once more. An object read takes its
 * authorization from the caller instead and makes a single attempt. Both paths separate the
 * caller's own time limit from failures the store reports.
 */
#include "access/store_calls.h"

#include <chrono>
#include <type_traits>
#include <utility>

#include "zemtra/messages.h"

namespace lumo::access {
namespace {

// A DEADLINE_EXCEEDED status at or after the caller's deadline is the caller's time limit,
// not a store answer.
bool callers_deadline_passed(const grpc::Status& status, Deadline deadline) {
  // Both the status and the clock must agree: a DEADLINE_EXCEEDED that arrives while the caller
  // still has time left is reported as an ordinary store failure. With kNoDeadline the result is
  // false whatever the status.
  return deadline != kNoDeadline && status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
         std::chrono::steady_clock::now() >= deadline;
}

// One QueryIndex call through `call` (an IndexClient method), whatever form it gives the answer.
template <class Call>
auto search_with(const StoreConnection& connection, std::string_view index, v1::IndexQuery query,
                 std::uint32_t limit, std::string page_token, Deadline deadline, Call call)
    -> lumo::expected<typename std::invoke_result_t<Call, const IndexClient&,
                                                    const v1::QueryIndexRequest&, std::string_view,
                                                    Deadline>::value_type,
                      Error> {
  IndexClient client = connection.index_client();
  // The request is filled once, before the loop, because `query` and `page_token` are moved into
  // it; the second attempt resends the same object, which `call` takes by const reference.
  v1::QueryIndexRequest request;
  request.set_bucket(connection.bucket());
  request.set_index(std::string(index));
  *request.mutable_query() = std::move(query);
  request.set_limit(limit);
  request.set_page_token(std::move(page_token));
  request.set_tenant(connection.tenant());

  // A call the store fails with UNAUTHENTICATED (zemtra::token_rejected: it restarted, or
  // expired the token early) drops the token and is made once more with a fresh one; a second
  // rejection fails as any other answer.
  for (int attempt = 0;; ++attempt) {
    // Reading the authorization inside the loop is what gives the second attempt a new token after
    // the first was dropped. Both attempts share one deadline, so a retry does not extend the
    // caller's time.
    auto authorization = read_authorization(connection, deadline);
    if (!authorization) return lumo::unexpected(std::move(authorization).error());
    auto response = (client.*call)(request, *authorization, deadline);
    if (response) return *std::move(response);
    // The `attempt == 0` test bounds the loop: a rejection at attempt 0 continues to attempt 1,
    // where every outcome returns, so the store is called at most twice.
    if (attempt == 0 && zemtra::token_rejected(response.error())) {
      forget_authorization(connection, *authorization);
      continue;
    }
    if (callers_deadline_passed(response.error(), deadline)) {
      return lumo::unexpected(zemtra::deadline_exceeded());
    }
    return lumo::unexpected(zemtra::index_failure(response.error()));
  }
}

}  // namespace

lumo::expected<StoreConnection, Error> connect_store(std::string endpoint, std::string tenant,
                                                     std::string bucket, std::string client_id,
                                                     std::string client_secret,
                                                     zemtra::ConnectionOptions options) {
  // The braces fill StoreConfig by position with five strings, so a swapped pair would still
  // compile; keep this order in step with the struct.
  return zemtra::open_connection(StoreConfig{std::move(endpoint), std::move(tenant),
                                             std::move(bucket), std::move(client_id),
                                             std::move(client_secret)},
                                 std::move(options));
}

lumo::expected<StoreConnection, Error> connect_store(StoreConfig config,
                                                     zemtra::ConnectionOptions options) {
  return zemtra::open_connection(std::move(config), std::move(options));
}

lumo::expected<std::string, Error> read_authorization(const StoreConnection& connection,
                                                      Deadline deadline) {
  auto token = zemtra::bearer_token(connection, deadline);
  if (!token) return lumo::unexpected(std::move(token).error());
  return zemtra::authorization_value(*token);
}

lumo::expected<v1::QueryIndexResponse, Error> search_index(const StoreConnection& connection,
                                                           std::string_view index,
                                                           v1::IndexQuery query,
                                                           std::uint32_t limit,
                                                           std::string page_token,
                                                           Deadline deadline) {
  // The method pointer also fixes the return type, since search_with derives it from the
  // `value_type` of that method's result.
  return search_with(connection, index, std::move(query), limit, std::move(page_token), deadline,
                     &IndexClient::query_index);
}

lumo::expected<IndexAnswer, Error> search_index_wire(const StoreConnection& connection,
                                                     std::string_view index, v1::IndexQuery query,
                                                     std::uint32_t limit, std::string page_token,
                                                     Deadline deadline) {
  return search_with(connection, index, std::move(query), limit, std::move(page_token), deadline,
                     &IndexClient::query_index_wire);
}

// Takes the whole header value, as read_authorization returns it, and passes on only the token:
// "Bearer abc" loses its 7-character prefix and drops "abc". The prefix match is case-sensitive,
// and a value without it is ignored.
void forget_authorization(const StoreConnection& connection, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.starts_with(kBearer)) {
    zemtra::drop_rejected_token(connection, authorization.substr(kBearer.size()));
  }
}

lumo::expected<v1::BatchGetResponse, Error> read_objects(const ObjectClient& client,
                                                         std::string_view authorization,
                                                         std::vector<v1::BatchGetItem> items,
                                                         Deadline deadline) {
  // A malformed header value is refused before a request is built, so it yields an invalid-input
  // error without a call to the store.
  if (!zemtra::is_valid_header_value(authorization)) {
    return lumo::unexpected(zemtra::invalid_input(zemtra::msg::kInvalidHeaderValue));
  }
  v1::BatchGetRequest request;
  request.mutable_items()->Reserve(static_cast<int>(items.size()));
  // Items are moved in the order given, and their number is not checked here; keeping to a batch
  // size is up to the caller.
  for (auto& item : items) *request.add_items() = std::move(item);
  auto response = client.batch_get(request, authorization, deadline);
  if (!response) {
    if (callers_deadline_passed(response.error(), deadline)) {
      return lumo::unexpected(zemtra::deadline_exceeded());
    }
    // A rejected token also ends here, as there is no retry; a caller wanting one must call
    // forget_authorization and read a new value itself.
    return lumo::unexpected(zemtra::object_read_failure(response.error()));
  }
  return *std::move(response);
}

}  // namespace lumo::access
