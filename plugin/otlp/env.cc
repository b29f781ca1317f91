/*
 * Turns OpenTelemetry environment variables into plain settings for exporting, batching, metric
 * reading, sampling and resource attributes. Each settings function takes an EnvLookup, so the
 * same code runs on the process environment or on a fixed set, and nothing is cached between
 * calls. Values pass through get, then through small parsers that return nullopt for bad text,
 * which the numeric settings answer by keeping a default. Only exporter_config can fail, on an
 * endpoint it cannot split or a compression it does not know; it calls proxy_for last, because the
 * proxy depends on the finished URL.
 */
#include "plugin/otlp/env.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

namespace lumo::otlp {
namespace {

constexpr std::string_view kSdkName = "lumo-otlp";
constexpr std::string_view kSdkVersion = "0.1.0";

/// Empty values count as unset everywhere in the OpenTelemetry configuration.
std::optional<std::string> get(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  // Blanks are not trimmed here, so a value of one space still counts as set and reaches the
  // caller's parser.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// A non-negative integer, or nullopt for anything else (the setting is then ignored).
std::optional<std::uint64_t> parse_uint(std::string_view text) {
  text = trim(text);
  std::uint64_t value = 0;
  // from_chars takes no sign and reports overflow, and the end check refuses trailing text: " 250
  // " gives 250, while "-5", "10s" and "1.5" give nullopt.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Absent, malformed and too large values all give nullopt. zero_is_indefinite separates timeouts,
// where "0" becomes kIndefinite, from delays and intervals, where it stays 0.
std::optional<std::chrono::milliseconds> duration_var(const EnvLookup& env, std::string_view name,
                                                      bool zero_is_indefinite) {
  auto text = get(env, name);
  if (!text) return std::nullopt;
  auto ms = parse_uint(*text);
  // 2147483647 is accepted and 2147483648 is ignored; comparing before the conversion keeps a huge
  // unsigned value from turning into a negative duration.
  if (!ms || *ms > static_cast<std::uint64_t>(kIndefinite.count())) return std::nullopt;
  if (*ms == 0 && zero_is_indefinite) return kIndefinite;
  return std::chrono::milliseconds(*ms);
}

// For traces and HEADERS this tries OTEL_EXPORTER_OTLP_TRACES_HEADERS, then
// OTEL_EXPORTER_OTLP_HEADERS. The first non-empty text wins whole: the two are not merged, and a
// value that later fails to parse does not bring the general one back.
std::optional<std::string> signal_var(const EnvLookup& env, Signal signal, std::string_view what) {
  const std::string specific = std::string("OTEL_EXPORTER_OTLP_") +
                               (signal == Signal::traces ? "TRACES_" : "METRICS_") +
                               std::string(what);
  if (auto v = get(env, specific)) return v;
  return get(env, std::string("OTEL_EXPORTER_OTLP_") + std::string(what));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a%2Cb" gives "a,b", and a plus sign stays a plus. A cut or non-hex escape rejects the whole
// string. The result may hold NUL or line breaks, so a caller that cares must check it after
// decoding.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_digit(s[i + 1]);
    const int lo = hex_digit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

/// RFC 7230 token characters: what a header name may contain.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                        std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

/// A header value must not be able to end the header early or start another one.
bool is_safe_header_value(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

/// Header lists are read item by item: a malformed item is skipped, the rest still apply.
KeyValues parse_headers(std::string_view text) {
  KeyValues out;
  std::size_t pos = 0;
  // The bound is <= because pos equals the size after a trailing comma, which yields one more
  // empty item; after the last item it is size + 1 and the loop ends.
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    // Splitting comes before decoding, so an encoded %2C or %3D stays inside its key or value.
    // Only the first '=' splits, which leaves the padding of "k=YQ==" in the value.
    auto key = percent_decode(trim(item.substr(0, eq)));
    auto value = percent_decode(trim(item.substr(eq + 1)));
    // The checks need decoded text, since %0D%0A becomes a line break only there. With "a=1,b,c=2"
    // the result holds a and c.
    if (!key || !value || !is_token(*key) || !is_safe_header_value(*value)) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host[:port]
  std::string path;       // may be empty
  std::string query;      // with its '?', may be empty
};

// Cuts a URL into pieces that exporter_config can join again. The scheme is lowered, but the case
// of host and path is kept, and user information stays in the authority. When '?' follows the host
// directly, the path is empty.
std::optional<UrlParts> split_url(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  UrlParts parts;
  parts.scheme = lower(url.substr(0, sep));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);  // fragments never reach a server
  }
  const std::size_t path_at = rest.find_first_of("/?");
  parts.authority = std::string(rest.substr(0, path_at));
  if (parts.authority.empty() || parts.authority.front() == ':' ||
      parts.authority.find_first_of(" \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  if (path_at != std::string_view::npos) {
    std::string_view tail = rest.substr(path_at);
    const std::size_t q = tail.find('?');
    parts.path = std::string(tail.substr(0, q));
    if (q != std::string_view::npos) parts.query = std::string(tail.substr(q));
  }
  return parts;
}

// The host of a URL's authority: no user information, brackets or port, in lower case.
std::string url_host(std::string_view authority) {
  // The last '@' is used, so one inside a password does not cut the host short.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    return lower(authority.substr(1, authority.find(']') - 1));
  }
  return lower(authority.substr(0, authority.find(':')));
}

// Expects a host already in lower case. Entries lose port, brackets and leading dots first, so
// ".example.com" and "example.com" mean the same and cover the domain and its subdomains.
bool no_proxy_matches(std::string_view list, const std::string& host) {
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string entry = lower(trim(list.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry == "*") return true;
    // A bare IPv6 address such as "::1" has more than one colon and is kept whole; only exactly
    // one colon is read as host and port.
    if (!entry.empty() && entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));  // "host:port": the port is not compared
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry) return true;
    // The suffix must start at a label boundary. For "api.example.com" (15) and "example.com" (11)
    // the character at 15 - 11 - 1 = 3 is a dot, so it matches; "badexample.com" does not.
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string proxy_for(std::string_view url, const EnvLookup& env) {
  auto parts = split_url(url);
  if (!parts) return {};
  const std::string host = url_host(parts->authority);
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (auto list = get(env, name)) {
      if (no_proxy_matches(*list, host)) return {};
      // Only the first non-empty list counts: once no_proxy is set, NO_PROXY is not read, even
      // without a match.
      break;
    }
  }
  std::vector<const char*> names;
  if (parts->scheme == "https") {
    names = {"https_proxy", "HTTPS_PROXY"};
  } else {
    names = {"http_proxy"};
  }
  names.push_back("all_proxy");
  names.push_back("ALL_PROXY");
  for (const char* name : names) {
    // The first non-empty variable decides. One holding only blanks trims to an empty string,
    // which means no proxy, and later names are not tried.
    if (auto proxy = get(env, name)) return std::string(trim(*proxy));
  }
  return {};
}

EnvLookup process_env() {
  // Reads the environment on each call and copies the text out of getenv's storage. The name is
  // copied too, because a string_view need not end in the NUL that getenv needs.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

EnvLookup env_from(std::vector<std::pair<std::string, std::string>> vars) {
  // Copies of the returned function share this one map, and std::less<> lets find take a
  // string_view without building a string. A name given twice keeps its last value.
  auto map = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (auto& [k, v] : vars) (*map)[k] = v;
  return [map](std::string_view name) -> std::optional<std::string> {
    auto it = map->find(name);
    if (it == map->end()) return std::nullopt;
    return it->second;
  };
}

// Walks the items as parse_headers does but gives up at the first bad one: "a=1,b" is nullopt,
// where parse_headers returns a. Empty text gives an empty list, and equal keys are all kept, in
// order.
std::optional<KeyValues> parse_key_values(std::string_view text) {
  KeyValues out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trim(text.substr(pos, comma - pos));
    pos = comma + 1;
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto key = percent_decode(trim(item.substr(0, eq)));
    auto value = percent_decode(trim(item.substr(eq + 1)));
    if (!key || !value || key->empty()) return std::nullopt;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

lumo::expected<ExporterConfig, std::string> exporter_config(Signal signal, const EnvLookup& env) {
  ExporterConfig cfg;
  const char* specific_name = signal == Signal::traces ? "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"
                                                       : "OTEL_EXPORTER_OTLP_METRICS_ENDPOINT";
  const std::string_view suffix = signal == Signal::traces ? "v1/traces" : "v1/metrics";

  if (auto specific = get(env, specific_name)) {
    // A per-signal endpoint is used as given; only a missing path becomes the root path.
    auto parts = split_url(*specific);
    if (!parts) return lumo::unexpected(std::string("invalid ") + specific_name);
    cfg.url = parts->scheme + "://" + parts->authority + (parts->path.empty() ? "/" : parts->path) +
              parts->query;
  } else {
    std::string base = get(env, "OTEL_EXPORTER_OTLP_ENDPOINT").value_or("http://localhost:4318");
    auto parts = split_url(base);
    if (!parts) return lumo::unexpected(std::string("invalid OTEL_EXPORTER_OTLP_ENDPOINT"));
    std::string path = parts->path;
    // The general endpoint is only a base, so the signal's path is added to it: path "/otlp" with
    // query "?k=1" becomes "/otlp/v1/traces?k=1", with no doubled slash for "/otlp/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    cfg.url = parts->scheme + "://" + parts->authority + path + std::string(suffix) + parts->query;
  }

  if (auto headers = signal_var(env, signal, "HEADERS")) cfg.headers = parse_headers(*headers);

  const char* timeout_name = signal == Signal::traces ? "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT"
                                                      : "OTEL_EXPORTER_OTLP_METRICS_TIMEOUT";
  // Unlike signal_var, the fallback here comes after parsing: a per-signal "abc" is ignored, and a
  // general "5000" then gives 5 seconds. If neither parses, the default stays.
  if (auto t = duration_var(env, timeout_name, true)) {
    cfg.timeout = *t;
  } else if (auto g = duration_var(env, "OTEL_EXPORTER_OTLP_TIMEOUT", true)) {
    cfg.timeout = *g;
  }

  if (auto compression = signal_var(env, signal, "COMPRESSION")) {
    const std::string value = lower(trim(*compression));
    if (value == "gzip") {
      cfg.compression = Compression::gzip;
    } else if (value != "none") {
      return lumo::unexpected(std::string("unsupported OTLP compression"));
    }
  }

  cfg.certificate_file = signal_var(env, signal, "CERTIFICATE").value_or("");
  cfg.client_key_file = signal_var(env, signal, "CLIENT_KEY").value_or("");
  cfg.client_certificate_file = signal_var(env, signal, "CLIENT_CERTIFICATE").value_or("");
  cfg.proxy = proxy_for(cfg.url, env);
  return cfg;
}

BatchConfig batch_config(const EnvLookup& env) {
  BatchConfig cfg;
  if (auto d = duration_var(env, "OTEL_BSP_SCHEDULE_DELAY", false)) cfg.schedule_delay = *d;
  if (auto t = duration_var(env, "OTEL_BSP_EXPORT_TIMEOUT", true)) cfg.export_timeout = *t;
  if (auto q = get(env, "OTEL_BSP_MAX_QUEUE_SIZE")) {
    if (auto n = parse_uint(*q); n && *n > 0 && *n <= (1u << 24)) cfg.max_queue_size = *n;
  }
  if (auto b = get(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) {
    if (auto n = parse_uint(*b); n && *n > 0 && *n <= (1u << 24)) cfg.max_export_batch_size = *n;
  }
  // Keeps a batch from being larger than the queue, so it must run after both sizes are read: a
  // queue of 100 with the default batch of 512 gives 100.
  cfg.max_export_batch_size = std::min(cfg.max_export_batch_size, cfg.max_queue_size);
  return cfg;
}

ReaderConfig reader_config(const EnvLookup& env) {
  ReaderConfig cfg;
  // An interval of zero would export in a busy loop; it is ignored like any invalid value.
  if (auto i = duration_var(env, "OTEL_METRIC_EXPORT_INTERVAL", false); i && i->count() > 0) {
    cfg.interval = *i;
  }
  if (auto t = duration_var(env, "OTEL_METRIC_EXPORT_TIMEOUT", true)) cfg.timeout = *t;
  return cfg;
}

Temporality temporality_preference(const EnvLookup& env) {
  auto value = get(env, "OTEL_EXPORTER_OTLP_METRICS_TEMPORALITY_PREFERENCE");
  if (!value) return Temporality::cumulative;
  const std::string v = lower(trim(*value));
  // Our instruments are synchronous counters and histograms, which both "delta" and
  // "lowmemory" report as deltas.
  if (v == "delta" || v == "lowmemory") return Temporality::delta;
  return Temporality::cumulative;
}

SamplerConfig sampler_config(const EnvLookup& env) {
  SamplerConfig cfg;
  auto name = get(env, "OTEL_TRACES_SAMPLER");
  // An unknown name ends the same way as an unset one: always_on with parent_based true.
  if (!name) return cfg;
  const std::string v = lower(trim(*name));
  bool wants_ratio = false;
  if (v == "always_on") {
    cfg = {SamplerConfig::Root::always_on, false, 1.0};
  } else if (v == "always_off") {
    cfg = {SamplerConfig::Root::always_off, false, 1.0};
  } else if (v == "traceidratio") {
    cfg = {SamplerConfig::Root::ratio, false, 1.0};
    wants_ratio = true;
  } else if (v == "parentbased_always_on") {
    cfg = {SamplerConfig::Root::always_on, true, 1.0};
  } else if (v == "parentbased_always_off") {
    cfg = {SamplerConfig::Root::always_off, true, 1.0};
  } else if (v == "parentbased_traceidratio") {
    cfg = {SamplerConfig::Root::ratio, true, 1.0};
    wants_ratio = true;
  }
  if (wants_ratio) {
    if (auto arg = get(env, "OTEL_TRACES_SAMPLER_ARG")) {
      const std::string text(trim(*arg));
      char* end = nullptr;
      const double r = std::strtod(text.c_str(), &end);
      // The whole text must be a number from 0 to 1. NaN fails the comparisons, so "nan", "1.5"
      // and "0.5x" all leave the ratio at 1.0.
      if (end != text.c_str() && *end == '\0' && r >= 0.0 && r <= 1.0) cfg.ratio = r;
    }
  }
  return cfg;
}

bool sdk_disabled(const EnvLookup& env) {
  auto value = get(env, "OTEL_SDK_DISABLED");
  return value && lower(trim(*value)) == "true";
}

KeyValues resource_attributes(const EnvLookup& env, std::string_view service_name) {
  KeyValues attrs;
  // Replaces the value in place when the key exists and appends otherwise, so keys stay unique and
  // the order of the calls below sets the precedence.
  auto set = [&attrs](std::string key, std::string value) {
    for (auto& [k, v] : attrs) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    attrs.emplace_back(std::move(key), std::move(value));
  };
  set("service.name", "unknown_service");
  set("telemetry.sdk.language", "cpp");
  set("telemetry.sdk.name", std::string(kSdkName));
  set("telemetry.sdk.version", std::string(kSdkVersion));
  if (auto text = get(env, "OTEL_RESOURCE_ATTRIBUTES")) {
    // One malformed item discards the whole variable, as the resource rules require.
    if (auto parsed = parse_key_values(*text)) {
      for (auto& [k, v] : *parsed) set(k, v);
    }
  }
  if (auto name = get(env, "OTEL_SERVICE_NAME")) set("service.name", *name);
  set("service.name", std::string(service_name));
  return attrs;
}

}  // namespace lumo::otlp
