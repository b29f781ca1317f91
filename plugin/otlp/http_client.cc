#include "plugin/otlp/http_client.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <thread>

namespace lumo::otlp {
namespace {

constexpr const char* kUserAgent = "lumo-grafana-otlp-exporter-cpp/0.1.0";

bool ensure_curl() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

std::size_t discard_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

std::int64_t to_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool lower_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

struct Progress {
  const std::atomic<std::int64_t>* abort_at_ns;
  std::int64_t deadline_ns;
};

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* progress = static_cast<const Progress*>(p);
  const std::int64_t now = to_ns(Clock::now());
  return (now >= progress->deadline_ns || now >= progress->abort_at_ns->load()) ? 1 : 0;
}

bool retryable_status(long status) {
  return status == 429 || status == 502 || status == 503 || status == 504;
}

bool retryable_curl(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool gzip = false;
  std::minstd_rand jitter{std::random_device{}()};
  ~Impl() {
    if (headers != nullptr) curl_slist_free_all(headers);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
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
  if (rc != Z_STREAM_END) return {};
  out.resize(written);
  return out;
}

lumo::expected<std::unique_ptr<HttpClient>, std::string> HttpClient::create(const ExporterConfig& cfg) {
  if (!ensure_curl()) return lumo::unexpected(std::string("HTTP client could not start"));
  std::unique_ptr<HttpClient> client(new HttpClient());
  client->impl_ = std::make_unique<Impl>();
  client->url_ = cfg.url;
  client->timeout_ = cfg.timeout;
  Impl& impl = *client->impl_;
  impl.easy = curl_easy_init();
  if (impl.easy == nullptr) return lumo::unexpected(std::string("HTTP client could not start"));
  impl.gzip = cfg.compression == Compression::gzip;

  // Our defaults first; a configured header of the same name replaces ours.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/x-protobuf"},
  };
  if (impl.gzip) headers.emplace_back("Content-Encoding", "gzip");
  for (const auto& [name, value] : cfg.headers) {
    auto same = std::find_if(headers.begin(), headers.end(),
                             [&](const auto& h) { return lower_equal(h.first, name); });
    if (same != headers.end()) {
      same->second = value;
    } else {
      headers.emplace_back(name, value);
    }
  }
  // Without this curl waits for a "100 Continue" before sending larger bodies.
  impl.headers = curl_slist_append(impl.headers, "Expect:");
  for (const auto& [name, value] : headers) {
    // "Name;" is curl's spelling of a header sent with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl_slist_append(impl.headers, line.c_str());
    if (next == nullptr) return lumo::unexpected(std::string("HTTP client could not start"));
    impl.headers = next;
  }

  CURL* e = impl.easy;
  curl_easy_setopt(e, CURLOPT_URL, client->url_.c_str());
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
#else
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, CURLPROTO_HTTP | CURLPROTO_HTTPS);
#endif
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, impl.headers);
  curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (!cfg.certificate_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, cfg.certificate_file.c_str());
  if (!cfg.client_certificate_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, cfg.client_certificate_file.c_str());
  }
  if (!cfg.client_key_file.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, cfg.client_key_file.c_str());
  return client;
}

HttpClient::~HttpClient() = default;

void HttpClient::abort_at(Clock::time_point when) {
  const std::int64_t ns = to_ns(when);
  std::int64_t current = abort_at_ns_.load();
  while (ns < current && !abort_at_ns_.compare_exchange_weak(current, ns)) {
  }
}

bool HttpClient::post(std::string_view body, Clock::time_point deadline) {
  Impl& impl = *impl_;
  std::string compressed;
  if (impl.gzip) {
    compressed = gzip_compress(body);
    if (compressed.empty()) return false;
    body = compressed;
  }
  curl_easy_setopt(impl.easy, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(impl.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  std::chrono::milliseconds backoff{100};
  for (;;) {
    const auto now = Clock::now();
    const auto limit = std::min(deadline, Clock::time_point(std::chrono::nanoseconds(abort_at_ns_.load())));
    if (now >= limit) return false;
    const auto attempt_end = std::min(limit, now + timeout_);
    const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(attempt_end - now);
    Progress progress{&abort_at_ns_, to_ns(attempt_end)};
    curl_easy_setopt(impl.easy, CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(impl.easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(budget.count())));
    const CURLcode code = curl_easy_perform(impl.easy);
    long status = 0;
    if (code == CURLE_OK) curl_easy_getinfo(impl.easy, CURLINFO_RESPONSE_CODE, &status);
    last_status_ = status;
    if (code == CURLE_OK && status >= 200 && status < 300) return true;
    if (!(code == CURLE_OK ? retryable_status(status) : retryable_curl(code))) return false;

    auto wait = backoff + std::chrono::milliseconds(impl.jitter() % (backoff.count() / 2 + 1));
    if (code == CURLE_OK) {
      curl_off_t retry_after = -1;
      if (curl_easy_getinfo(impl.easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
          retry_after > 0) {
        wait = std::chrono::seconds(retry_after);
      }
    }
    backoff = std::min(backoff * 2, std::chrono::milliseconds(5000));
    const auto wake = Clock::now() + wait;
    // Waiting past the deadline would only end in giving up later.
    if (wake >= std::min(deadline, Clock::time_point(std::chrono::nanoseconds(abort_at_ns_.load())))) {
      return false;
    }
    while (Clock::now() < wake) {
      if (Clock::now() >= Clock::time_point(std::chrono::nanoseconds(abort_at_ns_.load()))) return false;
      std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(20)));
    }
  }
}

}  // namespace lumo::otlp
