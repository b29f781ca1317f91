// Connection and authentication.
//
// A StoreConnection is one HTTP/2 gRPC channel to the configured endpoint (TLS for https,
// plaintext only for a numeric loopback address), the identity it acts under, and a cache of
// the bearer token the store issues for the client credentials. Copies are cheap and share
// everything. The token cache allows one credentials exchange per connection at a time (waiters
// are served in arrival order and share its outcome: its token, or its failure, so callers
// queued behind an exchange that hangs all fail when it times out instead of each making an
// attempt of their own); a token is cached until 30 seconds before its stated life ends, at
// least 1 second and at most a day. A call the store fails with gRPC UNAUTHENTICATED (the
// status gRPC defines for bad credentials; the store's own codes for it are not relied on) has
// its token dropped (drop_rejected_token) and is made once more with a fresh one; refused
// exchanges back off. The exchange carries only the client id and secret, so a cache is shared
// by connections of one endpoint, client id and secret, whatever tenant or bucket they read.
//
//   lumo::zemtra::StoreConfig config{"https://zemtra.example.com", "acme", "metrics",
//                                    "grafana-reader", secret};
//   auto conn = lumo::zemtra::open_connection(std::move(config));
//   if (!conn) return conn.error();                 // endpoint rule, URI, trust store, connect
//   auto token = lumo::zemtra::bearer_token(*conn);  // exchanges at most once per lifetime
//   if (!token) return token.error();
//   auto header = lumo::zemtra::authorization_value(*token);   // "Bearer <token>"
//   conn->index_client().query_index(request, *header, deadline);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/channel.h>

#include "base/expected.h"
#include "zemtra/client.h"
#include "zemtra/errors.h"
#include "zemtra/fifo_mutex.h"
#include "zemtra/tls_settings.h"

namespace lumo::zemtra {

/// \brief The five connection texts, and the TLS settings of a private store. The client
/// secret and the TLS texts are never logged or shown.
struct StoreConfig {
  std::string endpoint;
  std::string tenant;
  std::string bucket;
  std::string client_id;
  std::string client_secret;
  TlsSettings tls{};  // defaults: the system trust store, no client certificate
};

/// \brief An endpoint that passed the URI parser and the endpoint rule.
struct Endpoint {
  bool tls = false;     // https
  std::string host;     // without brackets; the TLS server name
  std::uint16_t port = 0;
  std::string target;   // the gRPC channel target, "dns:///host:port"
};

/// \brief Parses `text` as a URI and applies the endpoint rule (invalid_input errors).
lumo::expected<Endpoint, Error> parse_endpoint(std::string_view text);

/// \brief Timing knobs. Production uses the defaults; tests shorten or fake them.
struct ConnectionOptions {
  /// Bound on connecting the channel inside open_connection. An endpoint that refuses or fails
  /// TLS fails at once; this only bounds an endpoint that never answers.
  std::chrono::milliseconds connect_timeout{20'000};
  /// Limit of one credentials exchange (15 seconds).
  std::chrono::milliseconds exchange_timeout{15'000};
  /// The monotonic clock used for token expiry; null means std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> now;
  /// Replaces the credentials call (token-cache tests without a store); null in production.
  std::function<lumo::expected<v1::AccessToken, grpc::Status>(
      const v1::ExchangeClientCredentialsRequest&, Deadline)>
      exchange;
  /// After an exchange the store refused, the next one waits this long, doubling with every
  /// further refusal up to exchange_backoff_max; a successful exchange resets it.
  std::chrono::milliseconds exchange_backoff{250};
  std::chrono::milliseconds exchange_backoff_max{30'000};
  /// A token cache to share instead of a new empty one: the cache of an earlier connection
  /// with the same endpoint and client identity, whose token is then reused while valid.
  std::shared_ptr<class TokenCache> tokens;
};

class StoreConnection;

/// \brief Opens a connection: identity present, URI, endpoint rule, TLS settings
/// (check_tls_settings), TLS or plaintext channel, connected before it returns. The token cache starts empty; nothing is exchanged yet.
lumo::expected<StoreConnection, Error> open_connection(StoreConfig config,
                                                       ConnectionOptions options = {});

/// \brief The token to present: the cached one while it is valid, otherwise the result of one
/// credentials exchange (bounded by 15 seconds and by `deadline`). A failed exchange leaves
/// the token as it was. Callers that queued behind an exchange get its outcome: its token, or
/// its failure (unless it failed only because its own caller left or had a shorter deadline),
/// so N callers of an exchange that hangs all fail within one exchange limit. While an
/// exchange the store refused is backing off, the refusal is returned again without asking the
/// store, so wrong credentials cannot make an exchange storm. A cancelled call stops waiting
/// for the lock or the exchange at once.
lumo::expected<std::string, Error> bearer_token(const StoreConnection& connection,
                                                Deadline deadline = kNoDeadline);

/// \brief Forgets `token` when it is the one cached: the store said it is invalid or expired
/// (it restarted, or revoked it), so the next caller exchanges afresh instead of presenting
/// it until its stated expiry. A token already replaced by another caller is left alone.
void drop_rejected_token(const StoreConnection& connection, std::string_view token);

/// \brief Whether a failed store call says its bearer token was not accepted: gRPC
/// UNAUTHENTICATED, whatever store code comes with it; every other status is the call's own
/// failure and keeps the token.
bool token_rejected(const grpc::Status& status);

/// \brief The cached bearer token with its monotonic expiry, and the back-off of refused
/// exchanges. Guarded by its own lock; shared by connections of the same identity.
class TokenCache {
 public:
  /// \brief A copy of the cache, for inspection (tests).
  struct Snapshot {
    std::optional<std::string> token;
    std::chrono::steady_clock::time_point expiry{};
    int refusals = 0;  // refused exchanges in a row
    std::chrono::steady_clock::time_point retry_after{};
  };
  Snapshot snapshot();

 private:
  friend lumo::expected<std::string, Error> bearer_token(const StoreConnection&, Deadline);
  friend void drop_rejected_token(const StoreConnection&, std::string_view);
  FifoMutex lock_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point expiry_{};
  int refusals_ = 0;
  std::chrono::steady_clock::time_point retry_after_{};
  std::optional<Error> last_refusal_;
  // Exchanges finished so far, read without the lock by arriving callers: one that finishes
  // while a caller waits for the lock answers that caller too. The failure of the last one,
  // unless it was its own caller's (cancelled, or that caller's shorter deadline).
  std::atomic<std::uint64_t> finished_{0};
  std::optional<Error> shared_failure_;
};

/// \brief A shared handle to one open connection. Default-constructed handles are not open.
class StoreConnection {
 public:
  StoreConnection() = default;

  bool is_open() const { return state_ != nullptr; }
  const StoreConfig& config() const;
  const std::string& tenant() const { return config().tenant; }
  const std::string& bucket() const { return config().bucket; }
  const std::shared_ptr<grpc::Channel>& channel() const;

  CredentialClient credential_client() const { return CredentialClient(channel()); }
  /// The index and object clients share the channel, which carries the raised message-size
  /// limits (kMaxReceiveMessageBytes, kMaxSendMessageBytes).
  IndexClient index_client() const { return IndexClient(channel()); }
  ObjectClient object_client() const { return ObjectClient(channel()); }

  TokenCache& token_cache() const;
  const ConnectionOptions& options() const;

 private:
  struct State;
  friend lumo::expected<StoreConnection, Error> open_connection(StoreConfig, ConnectionOptions);
  friend StoreConnection connection_for_testing(StoreConfig, ConnectionOptions);
  static std::shared_ptr<State> make_state(StoreConfig config, ConnectionOptions options);
  explicit StoreConnection(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

/// \brief A connection without a channel, for token-cache tests: `options.exchange` answers
/// the credentials exchange. Index and object clients must not be used on it.
StoreConnection connection_for_testing(StoreConfig config, ConnectionOptions options);

/// \brief Seconds a token with `expires_in_seconds` E is cached: 1 if E <= 30, else
/// min(E - 30, 86400).
std::uint64_t token_cache_lifetime(std::uint64_t expires_in_seconds);

/// \brief "Bearer " + token, or an error when that is not a valid header value.
lumo::expected<std::string, Error> authorization_value(std::string_view token);

}  // namespace lumo::zemtra
