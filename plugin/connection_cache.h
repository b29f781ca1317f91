// The process-wide cache of open store connections, one per Grafana datasource instance.
//
// Keyed by (organisation id, datasource uid); an entry is reused while the datasource's
// fingerprint (last-updated instant, its five connection texts and its TLS settings) is
// unchanged, and any change opens a fresh connection that replaces it. At most 32 entries are kept; when full,
// the entry with the smallest key is evicted. The lock is never held while a connection
// opens, so a slow endpoint does not stall other datasources. One opening runs per datasource
// at a time: calls that miss while it runs share its result, and stop waiting when their own
// call is cancelled. An opener that throws leaves no waiter behind; a fault while the lock is
// held makes the cache refuse every later call ("connection cache unavailable") rather than
// hand out a connection it cannot vouch for. Every refusal is a zemtra::Error whose message
// is one of the four fixed texts below, or the text naming an unusable TLS setting
// (zemtra/tls_settings.h); a failed opening keeps what the opener said as the Error's cause
// (never shown), and the caller still decides what its user reads.
//
//   ConnectionCache<access::StoreConnection> cache(store_opener());
//                            // opener: (const Fingerprint&) -> lumo::expected<Conn, Error>
//   auto conn = cache.get_connection(request.plugin_context, settings);  // decoded jsonData
//   if (!conn) word(conn.error());         // message: a fixed text below, or a TLS settings text
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancel.h"
#include "base/expected.h"
#include "grafana/backend.h"
#include "plugin/settings.h"
#include "zemtra/errors.h"
#include "zemtra/tls_settings.h"

namespace lumo::plugin {

inline constexpr std::string_view kConfigurationMissing = "datasource configuration is missing";
inline constexpr std::string_view kCacheUnavailable = "connection cache unavailable";
inline constexpr std::string_view kFieldsRequired = "Zemtra connection fields are required";
inline constexpr std::string_view kCannotConnect = "cannot connect to Zemtra endpoint";
inline constexpr std::size_t kMaxCachedConnections = 32;

/// \brief What a cache entry was opened from; any difference opens a new connection.
struct Fingerprint {
  std::int64_t last_updated_ms = 0;
  std::string endpoint, tenant, bucket, client_id, client_secret;
  zemtra::TlsSettings tls;
  bool operator==(const Fingerprint&) const = default;
};

/// \brief The TLS settings the toggles switch on: the CA only with tlsAuthWithCACert, the
/// client pair only with tlsAuth (a PEM left behind by a switched-off toggle is not used).
inline zemtra::TlsSettings tls_settings(const Settings& settings, const Secrets& secrets) {
  zemtra::TlsSettings tls;
  if (settings.tls_auth_with_ca_cert) tls.ca_cert = secrets.tls_ca_cert;
  if (settings.tls_auth) {
    tls.client_cert = secrets.tls_client_cert;
    tls.client_key = secrets.tls_client_key;
  }
  tls.server_name = settings.server_name;
  return tls;
}

/// \brief Cache key: organisation id first (signed), then the uid's bytes.
struct CacheKey {
  std::int64_t org_id = 0;
  std::string uid;
  auto operator<=>(const CacheKey&) const = default;
};

/// \brief The cache's Error for a failed opening: message "cannot connect to Zemtra endpoint",
/// kind and code of the opener's Error, whose message and cause become the cause. TLS settings
/// that cannot be used are the exception: only the user can mend them, so their text stays the
/// message (it names the broken setting, never its content).
inline zemtra::Error cannot_connect(zemtra::Error opening) {
  if (zemtra::is_tls_settings_error(opening)) return opening;
  std::string cause = std::move(opening.message);
  if (!opening.cause.empty()) {
    cause += ": ";
    cause += opening.cause;
  }
  opening.message = std::string(kCannotConnect);
  opening.cause = std::move(cause);
  return opening;
}

template <class Conn>
class ConnectionCache {
 public:
  /// Opens a connection from the five texts; a failure is the opener's own Error, which the
  /// cache keeps only as the cause of its "cannot connect" refusal.
  using Result = lumo::expected<Conn, zemtra::Error>;
  using Opener = std::function<Result(const Fingerprint&)>;

  explicit ConnectionCache(Opener opener) : opener_(std::move(opener)) {}

  /// \brief The datasource's connection, from the cache or freshly opened.
  /// `settings` is the already decoded jsonData of the context's datasource.
  Result get_connection(const grafana::PluginContext& ctx, const Settings& settings) {
    if (!ctx.datasource) return lumo::unexpected(zemtra::invalid_input(kConfigurationMissing));
    const auto& ds = *ctx.datasource;
    const Secrets secrets = decode_secrets(ds.decrypted_secure_json_data);
    CacheKey key{ctx.org_id, ds.uid};
    Fingerprint fp{ds.last_updated_ms, settings.endpoint,  settings.tenant,
                   settings.bucket,    secrets.client_id,  secrets.client_secret,
                   tls_settings(settings, secrets)};

    std::shared_ptr<Opening> opening;
    bool opener = false;
    {
      Locked lock(*this);
      if (broken_) return lumo::unexpected(zemtra::internal_failure(kCacheUnavailable));
      if (auto it = entries_.find(key); it != entries_.end() && it->second.fp == fp) {
        return it->second.conn;
      }
      if (fp.tenant.empty() || fp.bucket.empty() || fp.client_id.empty() ||
          fp.client_secret.empty()) {
        return lumo::unexpected(zemtra::invalid_input(kFieldsRequired));
      }
      // One opening per datasource at a time: calls that miss while it runs wait for its
      // result instead of opening connections (and exchanging tokens) of their own.
      if (auto it = openings_.find(key); it != openings_.end() && it->second->fp == fp) {
        opening = it->second;
      } else {
        opening = std::make_shared<Opening>();
        opening->fp = fp;
        openings_[key] = opening;
        opener = true;
      }
    }
    if (!opener) return wait_for(*opening);

    // The lock is never held while a connection opens.
    Result result = [&] {
      try {
        return opener_(fp);
      } catch (...) {
        // Waiters must not wait for an opening that will never finish.
        {
          std::lock_guard lock(mu_);
          openings_.erase(key);
          opening->done = true;
        }
        opened_.notify_all();
        throw;
      }
    }();
    if (!result) result = lumo::unexpected(cannot_connect(std::move(result.error())));
    {
      Locked lock(*this);
      if (auto it = openings_.find(key); it != openings_.end() && it->second == opening) {
        openings_.erase(it);
      }
      if (broken_) {
        result = lumo::unexpected(zemtra::internal_failure(kCacheUnavailable));
      } else if (result) {
        entries_.erase(key);
        // Eviction follows key order, not use: the smallest key goes first.
        if (entries_.size() >= kMaxCachedConnections) entries_.erase(entries_.begin());
        entries_.emplace(std::move(key), Entry{std::move(fp), *result});
      }
      opening->result = result;
      opening->done = true;
    }
    opened_.notify_all();
    return result;
  }

  std::size_t size() {
    Locked lock(*this);
    return entries_.size();
  }

  /// \brief Whether `key` has an entry (for tests and diagnostics).
  bool contains(const CacheKey& key) {
    Locked lock(*this);
    return entries_.contains(key);
  }

 private:
  struct Entry {
    Fingerprint fp;
    Conn conn;
  };

  // A fault unwinding through the lock may leave the map half-changed; from then on the
  // cache refuses to answer rather than hand out a connection it cannot vouch for.
  class Locked {
   public:
    explicit Locked(ConnectionCache& c) : c_(c), lock_(c.mu_), faults_(std::uncaught_exceptions()) {}
    ~Locked() {
      if (std::uncaught_exceptions() > faults_) c_.broken_ = true;
    }

   private:
    ConnectionCache& c_;
    std::lock_guard<std::mutex> lock_;
    int faults_;
  };

  // An opening in progress, whose result the calls that missed meanwhile share.
  struct Opening {
    Fingerprint fp;
    bool done = false;
    Result result = lumo::unexpected(cannot_connect({}));
  };

  Result wait_for(const Opening& opening) {
    std::unique_lock lock(mu_);
    // Polled, so that a waiter whose call is cancelled stops waiting.
    while (!opening.done) {
      if (call_cancelled()) return lumo::unexpected(cannot_connect(zemtra::cancelled_error()));
      opened_.wait_for(lock, kCancelPollInterval);
    }
    return opening.result;
  }

  Opener opener_;
  std::mutex mu_;
  std::condition_variable opened_;
  bool broken_ = false;
  std::map<CacheKey, Entry> entries_;
  std::map<CacheKey, std::shared_ptr<Opening>> openings_;
};

}  // namespace lumo::plugin
