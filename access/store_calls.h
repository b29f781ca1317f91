// access/: telemetry access, between the store client and the data source. The store facade
// (this file, the one way this room reaches Zemtra), index queries and metric discovery
// (index_query.h), signal retrieval (retrieval.h), the decoding of stored records into typed
// values (record_decoder.h, typed_values.h), dimensions and query-phase profiling. It uses
// zemtra/, json/ and base/, and knows nothing of Grafana: no frame, protocol message or
// data-source setting is named here.
//
// Store access facade: the one way the telemetry-access layer reaches Zemtra.
//
// A `StoreConnection` is the single handle; copies share the channel, the identity
// and the token cache. `search_index` assembles a QueryIndex request from the connection's
// tenant and bucket and the caller's arguments, with a fresh bearer token, and reduces a
// failed call to a `NativeQueryFailure`. `read_objects` sends one BatchGet with an
// "authorization" value the caller obtained once per signal read. Nothing is retried; time
// limits belong to the callers, which pass absolute deadlines down.
//
//   using namespace lumo;
//   auto conn = access::connect_store(endpoint, tenant, bucket, client_id, client_secret);
//   if (!conn) return "failed";                       // any failure counts only as failed
//
//   zemtra::v1::IndexQuery query;
//   *query.mutable_search()->mutable_filter() = std::move(filter.expression);
//   auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
//   auto page = access::search_index(*conn, "lumo_logs_v2", std::move(query), 100, "", deadline);
//   if (!page) return zemtra::failure_summary(page.error());   // "RPC Unavailable", ...
//
//   auto auth = access::read_authorization(*conn, deadline);    // once per signal read
//   if (!auth) return auth.error();
//   auto client = conn->object_client();
//   auto batch = access::read_objects(client, *auth, std::move(items), deadline);
//   // batch.error().message: "Zemtra selected-record read failed (Unavailable)"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "zemtra/client.h"
#include "zemtra/connection.h"
#include "zemtra/decode.h"
#include "zemtra/errors.h"
#include "zemtra/v1/index.pb.h"
#include "zemtra/v1/objects.pb.h"

namespace lumo::access {

namespace v1 = ::zemtra::v1;
using zemtra::Deadline;
using zemtra::Error;
using zemtra::ErrorKind;
using zemtra::IndexClient;
using zemtra::kNoDeadline;
using zemtra::NativeQueryFailure;
using zemtra::ObjectClient;
using zemtra::StoreConfig;
using zemtra::StoreConnection;

/// \brief Opens a connection from the five connection texts, in this order (the connection
/// cache words any failure and keeps this Error's text only as its cause).
/// `options` may carry a token cache to share (zemtra::TokenShelf).
lumo::expected<StoreConnection, Error> connect_store(std::string endpoint, std::string tenant,
                                                     std::string bucket, std::string client_id,
                                                     std::string client_secret,
                                                     zemtra::ConnectionOptions options = {});
/// \brief The same from a whole configuration, with the TLS settings of a private store.
lumo::expected<StoreConnection, Error> connect_store(StoreConfig config,
                                                     zemtra::ConnectionOptions options = {});

/// \brief One QueryIndex call on `index`: token, "authorization", request from the
/// connection's tenant and bucket plus `query`, `limit`, `page_token`; fields 7 to 12 empty.
///
/// Errors: the token's error unchanged (a failed or timed-out exchange); an error when the
/// token is not a valid header value (nothing sent); a native_query Error (`native_query()`)
/// for a failed call, including a response that does not decode; a timeout Error when
/// `deadline` passes (waiting for the token lock, the exchange or the call). A call whose
/// token the store rejects is made once more with a freshly exchanged token.
lumo::expected<v1::QueryIndexResponse, Error> search_index(const StoreConnection& connection,
                                                           std::string_view index,
                                                           v1::IndexQuery query,
                                                           std::uint32_t limit,
                                                           std::string page_token,
                                                           Deadline deadline = kNoDeadline);

/// \brief A QueryIndex answer kept as its checked wire bytes (zemtra/decode.h).
using IndexAnswer = zemtra::WireMessage<v1::QueryIndexResponse>;

/// \brief search_index with the answer left as checked wire bytes: the same request, retry
/// and errors, without building protobuf's message tree (zemtra/aggregation_view.h reads it).
lumo::expected<IndexAnswer, Error> search_index_wire(const StoreConnection& connection,
                                                     std::string_view index, v1::IndexQuery query,
                                                     std::uint32_t limit, std::string page_token,
                                                     Deadline deadline = kNoDeadline);

/// \brief The "authorization" value for a signal read's object calls: `bearer_token` then
/// `authorization_value`; their errors unchanged.
lumo::expected<std::string, Error> read_authorization(const StoreConnection& connection,
                                                      Deadline deadline = kNoDeadline);

/// \brief The store rejected the token inside `authorization` (a value read_authorization
/// gave): drop it from the connection's cache, so the next read_authorization exchanges anew.
void forget_authorization(const StoreConnection& connection, std::string_view authorization);

/// \brief One BatchGet of `items`, in order, with `authorization`. On success the response as
/// decoded, outcomes unexamined. A failed call gives "Zemtra selected-record read failed
/// (<status name>)" (object_read); a passed `deadline` gives a timeout Error.
lumo::expected<v1::BatchGetResponse, Error> read_objects(const ObjectClient& client,
                                                         std::string_view authorization,
                                                         std::vector<v1::BatchGetItem> items,
                                                         Deadline deadline = kNoDeadline);

}  // namespace lumo::access
