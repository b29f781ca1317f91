#include "zemtra/connection.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "base/cancel.h"
#include "zemtra/messages.h"
#include "net/trust_roots.h"
#include "net/uri.h"

namespace lumo::zemtra {
namespace {

using SteadyClock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Loopback per the endpoint rule: an IPv4 address whose first octet is 127, or ::1 exactly.
bool is_numeric_loopback(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.find('\0') != std::string::npos) return false;
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(v6, kLoopback, 16) == 0;
  }
  return false;
}

// Waits until the channel is READY; fails at the first transient failure (a refused
// connection, a failed TLS handshake) or when `timeout` passes.
lumo::expected<void, Error> connect(grpc::Channel& channel, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::system_clock::now() + timeout;
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return lumo::unexpected(
          transport_failure(msg::kConnectFailed, "channel in transient failure"));
    }
    if (!await_state_change(channel, state, deadline)) {
      if (call_cancelled()) return lumo::unexpected(cancelled_error());
      return lumo::unexpected(
          transport_failure(msg::kConnectTimedOut, {}, grpc::StatusCode::DEADLINE_EXCEEDED));
    }
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Endpoint rule

lumo::expected<Endpoint, Error> parse_endpoint(std::string_view text) {
  if (text.empty()) {
    return lumo::unexpected(invalid_input(msg::kInvalidEndpointUri, "empty endpoint"));
  }
  auto parsed = net::parse_uri_reference(text);
  if (!parsed) {
    // An authority without a scheme ("127.0.0.1:8080") is not an RFC 3986 URI; it is still an
    // endpoint with no scheme, which the endpoint rule refuses.
    if (text.find('/') == std::string_view::npos) {
      const std::string with_slashes = "//" + std::string(text);
      auto authority_only = net::parse_uri_reference(with_slashes);
      if (authority_only && authority_only->has_authority) {
        return lumo::unexpected(invalid_input(msg::kEndpointRule));
      }
    }
    return lumo::unexpected(invalid_input(msg::kInvalidEndpointUri, std::move(parsed).error()));
  }
  const net::UriReference& uri = *parsed;
  const std::string_view scheme = uri.scheme;
  const std::string host(uri.host);  // as written: case kept, brackets of an IP literal dropped

  Endpoint ep;
  if (iequals(scheme, "https")) {
    ep.tls = true;
  } else if (iequals(scheme, "http") && uri.has_authority && is_numeric_loopback(host)) {
    ep.tls = false;
  } else {
    return lumo::unexpected(invalid_input(msg::kEndpointRule));
  }
  if (host.empty()) return lumo::unexpected(invalid_input(msg::kEndpointHasNoHost));

  const std::string_view port = uri.port;
  if (port.empty()) {
    ep.port = ep.tls ? 443 : 80;
  } else {
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return lumo::unexpected(invalid_input(msg::kEndpointBadPort));
    }
    const long p = std::strtol(std::string(port).c_str(), nullptr, 10);
    if (p > 65535) return lumo::unexpected(invalid_input(msg::kEndpointBadPort));
    ep.port = static_cast<std::uint16_t>(p);
  }
  ep.host = host;
  const bool v6 = host.find(':') != std::string::npos;
  ep.target = "dns:///" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(ep.port);
  return ep;
}

// ---------------------------------------------------------------------------------------------
// StoreConnection

struct StoreConnection::State {
  StoreConfig config;
  ConnectionOptions options;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<TokenCache> tokens;
};

const StoreConfig& StoreConnection::config() const { return state_->config; }
const std::shared_ptr<grpc::Channel>& StoreConnection::channel() const { return state_->channel; }
TokenCache& StoreConnection::token_cache() const { return *state_->tokens; }
const ConnectionOptions& StoreConnection::options() const { return state_->options; }

TokenCache::Snapshot TokenCache::snapshot() {
  FifoGuard guard(lock_);
  return Snapshot{token_, expiry_, refusals_, retry_after_};
}

std::shared_ptr<StoreConnection::State> StoreConnection::make_state(StoreConfig config,
                                                                   ConnectionOptions options) {
  auto state = std::make_shared<State>();
  state->config = std::move(config);
  state->options = std::move(options);
  if (!state->options.now) state->options.now = [] { return SteadyClock::now(); };
  state->tokens = state->options.tokens ? state->options.tokens : std::make_shared<TokenCache>();
  state->options.tokens.reset();  // the state owns it; options stay a plain description
  return state;
}

lumo::expected<StoreConnection, Error> open_connection(StoreConfig config,
                                                       ConnectionOptions options) {
  if (config.tenant.empty() || config.bucket.empty() || config.client_id.empty() ||
      config.client_secret.empty()) {
    return lumo::unexpected(invalid_input(msg::kIdentityRequired));
  }
  auto endpoint = parse_endpoint(config.endpoint);
  if (!endpoint) return lumo::unexpected(std::move(endpoint).error());

  // Checked for plaintext endpoints too: a broken paste is named wherever it is configured.
  if (auto ok = check_tls_settings(config.tls); !ok) return lumo::unexpected(std::move(ok).error());

  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (endpoint->tls) {
    grpc::SslCredentialsOptions tls;  // ALPN h2 by gRPC
    if (config.tls.ca_cert) {
      tls.pem_root_certs = *config.tls.ca_cert;  // replaces the system store
    } else {
      auto roots = net::load_trust_roots();
      if (!roots) {
        return lumo::unexpected(transport_failure(roots.error().message, roots.error().cause));
      }
      tls.pem_root_certs = *std::move(roots);
    }
    if (config.tls.client_cert && config.tls.client_key) {
      tls.pem_cert_chain = *config.tls.client_cert;
      tls.pem_private_key = *config.tls.client_key;
    }
    credentials = grpc::SslCredentials(tls);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  if (credentials == nullptr) {
    return lumo::unexpected(transport_failure(msg::kTrustStoreUnavailable));
  }

  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxReceiveMessageBytes));
  args.SetMaxSendMessageSize(static_cast<int>(kMaxSendMessageBytes));
  // Subchannels of their own: a connection opened after a failed one must not inherit the
  // shared pool's reconnect back-off and fail without trying.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // A store reached by an address or an alias whose certificate names another host.
  //
  // The server name rule of net/tls.h (an address is never sent as SNI) cannot hold here:
  // gRPC 1.51 hands the name it checks the certificate against (this override, else the
  // target's host) to its TLS layer as the server name, unconditionally, and neither
  // SslCredentials nor the experimental TlsChannelCredentialsOptions can separate the two; a
  // verifier of our own would only replace the check, not the name sent. So this channel
  // still sends "127.0.0.1" for https://127.0.0.1:... (tests/net/tls_test.cc shows ours does not).
  if (endpoint->tls && !config.tls.server_name.empty()) {
    args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, config.tls.server_name);
  }
  auto channel = grpc::CreateCustomChannel(endpoint->target, credentials, args);
  if (channel == nullptr) return lumo::unexpected(transport_failure(msg::kConnectFailed));

  if (auto c = connect(*channel, options.connect_timeout); !c) {
    return lumo::unexpected(std::move(c).error());
  }

  auto state = StoreConnection::make_state(std::move(config), std::move(options));
  state->channel = std::move(channel);
  return StoreConnection(std::move(state));
}

StoreConnection connection_for_testing(StoreConfig config, ConnectionOptions options) {
  return StoreConnection(StoreConnection::make_state(std::move(config), std::move(options)));
}

// ---------------------------------------------------------------------------------------------
// Tokens

std::uint64_t token_cache_lifetime(std::uint64_t e) {
  if (e <= 30) return 1;
  return std::min<std::uint64_t>(e - 30, 86'400);
}

lumo::expected<std::string, Error> authorization_value(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  if (!is_valid_header_value(value)) {
    return lumo::unexpected(invalid_input(msg::kInvalidHeaderValue));
  }
  return value;
}

// UNAUTHENTICATED is gRPC's own signal of credentials the server does not accept; the store's
// codes for a bad or expired token are not part of its documented interface, so they are not
// read here, and no other status drops a token.
bool token_rejected(const grpc::Status& status) {
  return status.error_code() == grpc::StatusCode::UNAUTHENTICATED;
}

lumo::expected<std::string, Error> bearer_token(const StoreConnection& connection,
                                                Deadline deadline) {
  if (!connection.is_open()) return lumo::unexpected(invalid_input(msg::kConnectionNotOpen));
  TokenCache& cache = connection.token_cache();
  const ConnectionOptions& options = connection.options();

  // An exchange that finishes while this caller waits for the lock answers this caller too.
  const std::uint64_t finished_before = cache.finished_.load(std::memory_order_acquire);
  if (!cache.lock_.lock_until(deadline, call_cancelled, kCancelPollInterval)) {
    if (call_cancelled()) return lumo::unexpected(cancelled_error());
    return lumo::unexpected(deadline_exceeded());
  }
  FifoGuard guard(cache.lock_, std::adopt_lock);

  const auto now = options.now();
  if (cache.token_ && now < cache.expiry_) return *cache.token_;
  if (cache.last_refusal_ && now < cache.retry_after_) return lumo::unexpected(*cache.last_refusal_);
  if (cache.shared_failure_ && cache.finished_.load(std::memory_order_relaxed) != finished_before) {
    return lumo::unexpected(*cache.shared_failure_);
  }

  const auto start = SteadyClock::now();
  const auto limit = start + options.exchange_timeout;
  const bool callers_deadline_first = deadline < limit;
  const Deadline call_deadline = callers_deadline_first ? deadline : limit;

  ::zemtra::v1::ExchangeClientCredentialsRequest request;
  request.set_client_id(connection.config().client_id);
  request.set_client_secret(connection.config().client_secret);
  // The outcome of this exchange for the callers queued behind it; a failure that belongs to
  // this caller alone (it left, or its deadline came first) is not theirs, and they try again.
  cache.shared_failure_.reset();
  struct Finished {
    TokenCache& cache;
    ~Finished() { cache.finished_.fetch_add(1, std::memory_order_release); }
  } finished{cache};
  const auto share = [&](const Error& failure) { cache.shared_failure_ = failure; };
  auto token = options.exchange
                   ? options.exchange(request, call_deadline)
                   : connection.credential_client().exchange_client_credentials(request, call_deadline);
  if (!token) {
    const grpc::Status& status = token.error();
    if (call_cancelled()) return lumo::unexpected(cancelled_error());
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
        SteadyClock::now() >= call_deadline) {
      if (callers_deadline_first) return lumo::unexpected(deadline_exceeded());
      Error error = timed_out(msg::kExchangeTimedOut);
      share(error);
      return lumo::unexpected(std::move(error));
    }
    Error error = (status.error_code() == grpc::StatusCode::INTERNAL &&
                   status.error_message() == msg::kMissingResponse)
                      ? bad_answer(msg::kMissingResponse, grpc::StatusCode::INTERNAL)
                      : status_error(msg::kExchangeFailed, status);
    // A store that answered and refused will refuse again; one that could not be reached is
    // left to the channel's own reconnection, so it is tried again as soon as it is back.
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
        status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED &&
        status.error_code() != grpc::StatusCode::CANCELLED) {
      cache.refusals_ = std::min(cache.refusals_ + 1, 30);
      auto wait = options.exchange_backoff;
      for (int i = 1; i < cache.refusals_ && wait < options.exchange_backoff_max; ++i) wait *= 2;
      cache.retry_after_ = options.now() + std::min(wait, options.exchange_backoff_max);
      cache.last_refusal_ = error;
    }
    share(error);
    return lumo::unexpected(std::move(error));
  }
  cache.refusals_ = 0;
  cache.last_refusal_.reset();
  cache.retry_after_ = {};
  const std::uint64_t lifetime = token_cache_lifetime(token->expires_in_seconds());
  cache.expiry_ = options.now() + std::chrono::seconds(lifetime);
  cache.token_ = std::move(*token->mutable_access_token());
  return *cache.token_;
}

void drop_rejected_token(const StoreConnection& connection, std::string_view token) {
  if (!connection.is_open()) return;
  TokenCache& cache = connection.token_cache();
  if (!cache.lock_.lock_until(kNoDeadline, call_cancelled, kCancelPollInterval)) return;
  FifoGuard guard(cache.lock_, std::adopt_lock);
  if (cache.token_ && *cache.token_ == token) cache.token_.reset();
}

}  // namespace lumo::zemtra
