// zemtra/: the Zemtra store client. The zemtra.v1 wire schema (proto/), the connection to the
// store and its authentication (connection.h, token_shelf.h), typed calls of the three methods
// (this file) and the decoding of their answers (decode.h), the endpoint rule, the typed JSON
// query, the aggregation view and the store's error model (errors.h). It uses base/, with gRPC,
// protobuf and OpenSSL, and knows nothing of Grafana or of the telemetry signals read through it:
// those belong to access/ and the rooms above.
//
// Typed unary calls of the three zemtra.v1 methods.
//
// Each call sends one request message and returns the decoded response or the call's gRPC
// status (code, message, binary details). Responses are decoded by decode.h's rules; a body
// that does not decode, or an OK status without a message, becomes an INTERNAL status. The
// clients are cheap to make: they only hold the channel.
//
//   lumo::zemtra::IndexClient index(connection.channel());
//   auto r = index.query_index(request, "Bearer " + token, deadline);
//   if (!r) use(r.error().error_code(), r.error().error_details());
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include "base/expected.h"
#include "zemtra/decode.h"
#include "zemtra/v1/credentials.pb.h"
#include "zemtra/v1/index.pb.h"
#include "zemtra/v1/objects.pb.h"

namespace lumo::zemtra {

namespace v1 = ::zemtra::v1;

/// \brief An absolute point on the monotonic clock; kNoDeadline for none.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline constexpr std::string_view kExchangeMethod =
    "/zemtra.v1.CredentialService/ExchangeClientCredentials";
inline constexpr std::string_view kQueryIndexMethod = "/zemtra.v1.IndexService/QueryIndex";
inline constexpr std::string_view kBatchGetMethod = "/zemtra.v1.ObjectService/BatchGet";

/// \brief Message-size limits of the index and object clients: received messages up
/// to 72 MiB, sent messages up to 32 MiB. The credentials client keeps gRPC's 4 MiB default for
/// what it receives.
inline constexpr std::size_t kMaxSendMessageBytes = 33'554'432;     // 32 MiB
inline constexpr std::size_t kMaxReceiveMessageBytes = 75'497'472;  // 72 MiB
inline constexpr std::size_t kDefaultMaxReceiveMessageBytes = 4 * 1024 * 1024;

/// \brief Whether `value` may be sent as a header value. The header rule refuses control bytes other
/// than horizontal tab, and DEL; gRPC C++ cannot send a tab or a byte above 0x7E in a text
/// metadata value at all (it aborts the process), so only bytes 0x20 to 0x7E pass.
bool is_valid_header_value(std::string_view value);

/// \brief How long a call waits for a fresh connection attempt when it finds the channel in
/// transient failure (see unary_call).
inline constexpr std::chrono::milliseconds kReconnectWait{1000};

/// \brief Waits for the channel to leave `state`, in short slices so that a cancelled call
/// stops waiting; false when `until` passes or the call is cancelled first.
bool await_state_change(grpc::Channel& channel, grpc_connectivity_state state,
                        std::chrono::system_clock::time_point until);

/// \brief One unary call with raw bytes. `authorization`, when non-empty, is sent as the
/// "authorization" metadata (it must be a valid header value, else nothing is sent).
///
/// A channel that lost its store backs off between reconnect attempts (up to two minutes in
/// gRPC C++), so a store that is back would still be refused for a while. Like a client that
/// reconnects on demand, a call that finds the channel in transient failure resets that back-off
/// and waits up to kReconnectWait (or its deadline) for the fresh attempt; a store that is still
/// away then fails the call fast with UNAVAILABLE. Nothing is retried.
lumo::expected<std::string, grpc::Status> unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                     std::string_view method,
                                                     const std::string& request,
                                                     std::string_view authorization,
                                                     Deadline deadline,
                                                     std::size_t max_receive_bytes);

/// \brief CredentialService: sent without an authorization header.
class CredentialClient {
 public:
  explicit CredentialClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}
  lumo::expected<::zemtra::v1::AccessToken, grpc::Status> exchange_client_credentials(
      const ::zemtra::v1::ExchangeClientCredentialsRequest& request, Deadline deadline) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

/// \brief IndexService, with the "authorization" value "Bearer <token>".
class IndexClient {
 public:
  explicit IndexClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}
  lumo::expected<::zemtra::v1::QueryIndexResponse, grpc::Status> query_index(
      const ::zemtra::v1::QueryIndexRequest& request, std::string_view authorization,
      Deadline deadline) const;
  /// \brief The same call, its answer kept as checked wire bytes (the same checks and
  /// failures; only protobuf's parse is left to the reader).
  lumo::expected<WireMessage<::zemtra::v1::QueryIndexResponse>, grpc::Status> query_index_wire(
      const ::zemtra::v1::QueryIndexRequest& request, std::string_view authorization,
      Deadline deadline) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

/// \brief ObjectService, with the "authorization" value "Bearer <token>".
class ObjectClient {
 public:
  explicit ObjectClient(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)) {}
  lumo::expected<::zemtra::v1::BatchGetResponse, grpc::Status> batch_get(
      const ::zemtra::v1::BatchGetRequest& request, std::string_view authorization,
      Deadline deadline) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace lumo::zemtra
