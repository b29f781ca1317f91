// Connection and authentication.
//
// A StoreConnection is one HTTP/2 gRPC channel to the configured endpoint (TLS for https,
// plaintext only for a numeric loopback address), the identity it acts under, and a cache of
// the bearer token the store issues for the client credentials. Copies are cheap and share
// everything. The token cache allows one credentials exchange per connection at a time (waiters
// are served in arrival order and reuse its result); a token is cached until 30 seconds before
// its stated life ends, at least 1 second and at most a day.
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

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/channel.h>

#include "base/expected.h"
#include "zemtra/client.h"
#include "zemtra/errors.h"
#include "zemtra/fifo_mutex.h"

namespace lumo::zemtra {

/// \brief The five connection texts. The client secret is never logged or shown.
struct StoreConfig {
  std::string endpoint;
  std::string tenant;
  std::string bucket;
  std::string client_id;
  std::string client_secret;
};

/// \brief An endpoint that passed the URI parser and the endpoint rule.
struct Endpoint {
  bool tls = false;     // https
  std::string host;     // without brackets; the TLS server name
  std::uint16_t port = 0;
  std::string target;   // the gRPC channel target, "dns:///host:port"
};

/// \brief Parses `text` as a URI and applies the endpoint rule (kInvalidInput errors).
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
};

class StoreConnection;

/// \brief Opens a connection: identity present, URI, endpoint rule, TLS or plaintext channel,
/// connected before it returns. The token cache starts empty; nothing is exchanged yet.
lumo::expected<StoreConnection, Error> open_connection(StoreConfig config,
                                                       ConnectionOptions options = {});

/// \brief The token to present: the cached one while it is valid, otherwise the result of one
/// credentials exchange (bounded by 15 seconds and by `deadline`). A failed exchange leaves
/// the cache as it was.
lumo::expected<std::string, Error> bearer_token(const StoreConnection& connection,
                                                Deadline deadline = kNoDeadline);

/// \brief The cached bearer token with its monotonic expiry. Guarded by its own lock.
class TokenCache {
 public:
  /// \brief A copy of the cache, for inspection (tests).
  struct Snapshot {
    std::optional<std::string> token;
    std::chrono::steady_clock::time_point expiry{};
  };
  Snapshot snapshot();

 private:
  friend lumo::expected<std::string, Error> bearer_token(const StoreConnection&, Deadline);
  FifoMutex lock_;
  std::optional<std::string> token_;
  std::chrono::steady_clock::time_point expiry_{};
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

/// \brief The PEM trust roots of a TLS channel: from SSL_CERT_FILE / SSL_CERT_DIR when either
/// is set, otherwise from the operating system's certificate store.
lumo::expected<std::string, Error> load_trust_roots();

}  // namespace lumo::zemtra
