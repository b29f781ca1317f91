/*
 * Turns an exporter configuration into a fixed request head, proxy hop and TLS context once, then
 * sends each body with them, so a post parses no settings of its own. `create` settles the URL,
 * headers, proxy and certificates and returns an error text at the first one that fails. `post`
 * compresses the body if asked, then decides after each attempt whether to stop or to wait and try
 * again. The abort signal is shared by the attempts, the waits between them and `abort_at`, which
 * is how another thread cuts a running post short.
 */
#include "plugin/otlp/http_client.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "net/abort.h"
#include "net/http_answer.h"
#include "net/http_request.h"
#include "net/http_text.h"
#include "net/tls.h"
#include "plugin/otlp/http_proxy.h"
#include "plugin/otlp/http_url.h"
#include "net/trust_roots.h"
#include "net/lookup.h"

namespace lumo::otlp {
namespace {

using net::http::Fail;
using net::http::Outcome;
using net::http::lower_equal;
using net::openssl_error;

constexpr std::string_view kUserAgent = "lumo-grafana-otlp-exporter-cpp/0.1.0";

// Statuses worth another try. Others outside 2xx, such as 400, 500 or a redirect, end the post at
// the first answer.
bool retryable_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

}  // namespace

struct HttpClient::Impl {
  http::Target target;
  std::optional<http::Proxy> proxy;
  std::string proxy_authorization;  // "Proxy-Authorization: ...\r\n" or empty
  std::optional<net::http::ProxyHop> hop;  // the proxy, as the request goes through it
  std::string head;  // request line and headers up to Content-Length (exclusive)
  bool gzip = false;
  net::SslContext tls;  // null for http://
  net::AbortSignal abort;
  // Seeded per client, so that clients that fail together do not retry in step.
  std::minstd_rand jitter{std::random_device{}()};

  Outcome attempt(std::string_view body, Clock::time_point attempt_end) {
    const net::http::Request request{target.host, target.port, tls.get(), hop ? &*hop : nullptr, head, body};
    return net::http::send_request(request, abort, attempt_end);
  }

  // Sleeps until `wake`; false when the abort signal's limit comes first.
  bool pause_until(Clock::time_point wake) const {
    for (;;) {
      const auto now = Clock::now();
      if (now >= abort.limit()) return false;
      if (now >= wake) return true;
      // Rounded up, because poll counts whole milliseconds: 0.4 ms left would otherwise become a
      // timeout of 0, and the loop would spin until `wake`.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::min(wake, abort.limit()) - now);
      const bool have_wake = abort.fd() >= 0;
      pollfd fd{abort.fd(), POLLIN, 0};
      // Without a descriptor poll only sleeps, so the sleep is cut into slices and the abort limit
      // is read again after each.
      const auto cap = have_wake ? left : std::min<std::chrono::milliseconds>(left, kCancelPollInterval);
      ::poll(&fd, have_wake ? 1 : 0, static_cast<int>(cap.count()));
      // An unread wake-up would leave the descriptor readable and make later polls return at once;
      // the new limit is picked up at the top of the loop.
      if (have_wake && (fd.revents & POLLIN) != 0) abort.drain();
    }
  }
};

// Compresses in a single call. A gzip stream has a header and trailer even for empty input, so an
// empty result can only mean failure, which `post` relies on.
std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window; adding 16 makes zlib write a gzip wrapper instead of a zlib one,
  // matching the Content-Encoding header.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t written = zs.total_out;
  deflateEnd(&zs);
  // With Z_FINISH, anything but Z_STREAM_END means the stream is incomplete, so the partial output
  // is dropped; `deflateEnd` has already run in both cases.
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

// Defined here because the `unique_ptr<Impl>` member needs the complete `Impl`, which the header
// only declares.
HttpClient::HttpClient() = default;
HttpClient::~HttpClient() = default;

lumo::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const ExporterConfig& cfg) {
  auto target = http::parse_url(cfg.url);
  if (!target) return lumo::unexpected(std::move(target).error());
  std::unique_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  client->url_ = cfg.url;
  client->timeout_ = cfg.timeout;
  Impl& impl = *client->impl_;
  impl.target = *std::move(target);
  impl.gzip = cfg.compression == Compression::gzip;

  // Our defaults first; a configured header of the same name replaces ours. The framing
  // headers are ours alone: a configured one could only make the request unreadable.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", impl.target.host_header},
      {"User-Agent", std::string(kUserAgent)},
      {"Content-Type", "application/x-protobuf"},
  };
  if (impl.gzip) headers.emplace_back("Content-Encoding", "gzip");
  if (impl.target.userinfo) headers.emplace_back("Authorization", "Basic " + net::http::base64(*impl.target.userinfo));
  for (const auto& header : cfg.headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    if (lower_equal(name, "content-length") || lower_equal(name, "transfer-encoding") ||
        lower_equal(name, "connection") || lower_equal(name, "expect")) {
      continue;
    }
    // Names match without regard to case, so a configured "authorization" replaces the credentials
    // from the URL, and of two configured headers with one name the later value wins.
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return lower_equal(h.first, name); });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  auto proxy = http::parse_proxy(cfg.proxy);
  if (!proxy) return lumo::unexpected(std::move(proxy).error());
  impl.proxy = *std::move(proxy);
  if (impl.proxy) {
    impl.proxy_authorization = http::proxy_authorization(*impl.proxy);
    impl.hop = net::http::ProxyHop{impl.proxy->host, impl.proxy->port, impl.proxy_authorization};
  }
  // Through a proxy, plain HTTP names the whole URL in the request line; HTTPS goes through a
  // CONNECT tunnel and looks to the collector as if sent directly.
  const bool absolute_form = impl.proxy && !impl.target.tls;
  impl.head = "POST " + (absolute_form ? "http://" + impl.target.host_header : std::string()) +
              impl.target.path + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) impl.head += name + ": " + value + "\r\n";
  // For HTTPS the proxy credentials stay in the hop, out of the head that is meant for the
  // collector.
  if (absolute_form) impl.head += impl.proxy_authorization;
  // One connection per post: exports come seconds apart, and a fresh connection never meets a
  // collector's idle close half-way.
  impl.head += "Connection: close\r\n";

  if (impl.target.tls) {
    impl.tls = net::new_client_context();
    if (!impl.tls) return lumo::unexpected("TLS could not start: " + openssl_error());
    SSL_CTX* ctx = impl.tls.get();
    // A collector that closes without a TLS close_notify has still sent its whole answer when
    // the answer is delimited by the end of the connection.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // ALPN wire format: a name follows its length, here 8 for "http/1.1". Offering nothing else
    // keeps a server from choosing HTTP/2, which the request head is not written for.
    static constexpr unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);

    std::string pem;
    std::string from;
    // A configured file replaces the system store rather than adding to it.
    if (!cfg.certificate_file.empty()) {
      if (!net::read_pem_file(cfg.certificate_file, &pem)) {
        return lumo::unexpected("OTLP certificate file " + cfg.certificate_file + " could not be read");
      }
      from = cfg.certificate_file;
    } else {
      auto roots = net::load_trust_roots();
      if (!roots) {
        return lumo::unexpected(roots.error().message +
                                (roots.error().cause.empty() ? "" : ": " + roots.error().cause));
      }
      pem = *std::move(roots);
      from = "the system trust store";
    }
    if (net::add_trust_roots(ctx, pem) == 0) {
      return lumo::unexpected("no usable certificate in " + from);
    }
    if (!cfg.client_certificate_file.empty()) {
      // Without a key file, the certificate file is expected to hold the private key as well.
      const std::string& key = cfg.client_key_file.empty() ? cfg.client_certificate_file : cfg.client_key_file;
      std::string chain_pem;
      std::string key_pem;
      if (!net::read_pem_file(cfg.client_certificate_file, &chain_pem) || !net::read_pem_file(key, &key_pem) ||
          !net::use_client_certificate(ctx, chain_pem, key_pem)) {
        return lumo::unexpected("OTLP client certificate " + cfg.client_certificate_file +
                                " or its key could not be loaded");
      }
    }
  }
  return client;
}

void HttpClient::abort_at(Clock::time_point when) { impl_->abort.abort_at(when); }

bool HttpClient::post(std::string_view body, Clock::time_point deadline) {
  Impl& impl = *impl_;
  std::string compressed;
  if (impl.gzip) {
    compressed = gzip_compress(body);
    if (compressed.empty()) {
      last_error_ = "compression failed";
      return false;
    }
    // From here the view points into `compressed`, which has to live until the last attempt.
    body = compressed;
  }

  std::chrono::milliseconds backoff{100};
  for (bool first = true;; first = false) {
    const auto now = Clock::now();
    // Read again each round, since `abort_at` may have moved the limit in the meantime.
    const auto limit = std::min(deadline, impl.abort.limit());
    if (now >= limit) {
      // After a failed attempt its reason is kept, as it says more than the lack of time.
      if (first) last_error_ = "no time left";
      return false;
    }
    const auto attempt_end = std::min(limit, now + timeout_);
    const Outcome o = impl.attempt(body, attempt_end);
    last_status_ = o.status;
    last_error_ = o.error;
    if (o.fail == Fail::none && o.status >= 200 && o.status < 300) return true;
    if (o.fail == Fail::none && !retryable_status(o.status)) {
      last_error_ = "the collector answered " + std::to_string(o.status);
      return false;
    }
    if (o.fail == Fail::final) return false;
    if (o.fail == Fail::none) last_error_ = "the collector answered " + std::to_string(o.status);

    // The jitter adds up to half of the back-off: 100 ms gives 100 to 150, then 200 to 300,
    // doubling until the base stays at 5000 and the wait at no more than 7500.
    auto wait = backoff + std::chrono::milliseconds(impl.jitter() % (backoff.count() / 2 + 1));
    // A positive Retry-After replaces the computed wait, jitter included; the back-off still
    // doubles for the next round.
    if (o.retry_after && *o.retry_after > Clock::duration::zero()) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(*o.retry_after);
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    // Waiting past the deadline would only end in giving up later.
    if (Clock::now() + wait >= std::min(deadline, impl.abort.limit())) return false;
    if (!impl.pause_until(Clock::now() + wait)) return false;
  }
}

}  // namespace lumo::otlp
