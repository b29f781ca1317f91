// Reading the standard OpenTelemetry SDK and OTLP exporter variables.
//
// Every rule here follows the published OpenTelemetry configuration: an empty value counts as
// unset; per-signal variables override the general ones; numbers that cannot be parsed are
// ignored as if unset. The one departure the plugin wants is compression: a value we cannot
// honour makes the exporter fail to build, so that signal is switched off visibly rather than
// sent uncompressed against the operator's wish.
//
//   auto env = lumo::otlp::process_env();
//   auto cfg = lumo::otlp::exporter_config(lumo::otlp::Signal::traces, env);
//   if (!cfg) { /* traces stay off; cfg.error() says why (never contains header values) */ }
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace lumo::otlp {

/// \brief Looks a variable up; nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

/// \brief The real process environment.
EnvLookup process_env();

/// \brief A fixed set of variables (tests, and callers that captured the environment).
EnvLookup env_from(std::vector<std::pair<std::string, std::string>> vars);

enum class Signal { traces, metrics };
enum class Compression { none, gzip };

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct ExporterConfig {
  std::string url;
  /// Extra request headers. Their values are secrets (tokens, API keys): never print them.
  KeyValues headers;
  std::chrono::milliseconds timeout{10000};
  Compression compression = Compression::none;
  std::string certificate_file;
  std::string client_key_file;
  std::string client_certificate_file;
  /// The HTTP proxy to go through ("http://[user:password@]host:port"), empty for none.
  std::string proxy;
};

/// \brief The proxy for `url` from the conventional variables, read as curl reads them:
/// https_proxy / HTTPS_PROXY for https, http_proxy (lower case only: a CGI program's upper-case
/// HTTP_PROXY may come from a request header) for http, then all_proxy / ALL_PROXY; none when
/// no_proxy / NO_PROXY ("*", or host names and domain suffixes, comma-separated) names the host.
std::string proxy_for(std::string_view url, const EnvLookup& env);

/// \brief The exporter settings of one signal, or why that signal cannot be exported.
lumo::expected<ExporterConfig, std::string> exporter_config(Signal signal, const EnvLookup& env);

struct BatchConfig {
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
  std::size_t max_queue_size = 2048;
  std::size_t max_export_batch_size = 512;
};
BatchConfig batch_config(const EnvLookup& env);

struct ReaderConfig {
  std::chrono::milliseconds interval{60000};
  std::chrono::milliseconds timeout{30000};
};
ReaderConfig reader_config(const EnvLookup& env);

enum class Temporality { cumulative, delta };
Temporality temporality_preference(const EnvLookup& env);

struct SamplerConfig {
  enum class Root { always_on, always_off, ratio };
  Root root = Root::always_on;
  bool parent_based = true;
  double ratio = 1.0;
};
SamplerConfig sampler_config(const EnvLookup& env);

/// \brief OTEL_SDK_DISABLED is "true" (any case).
bool sdk_disabled(const EnvLookup& env);

/// \brief Resource attributes: the SDK's own, then OTEL_RESOURCE_ATTRIBUTES, then
/// OTEL_SERVICE_NAME, then `service_name`, each later one replacing an equal key.
KeyValues resource_attributes(const EnvLookup& env, std::string_view service_name);

/// \brief Parses "k1=v1,k2=v2" with percent-decoding and optional blanks around the items.
/// nullopt when any item is malformed.
std::optional<KeyValues> parse_key_values(std::string_view text);

/// \brief Timeouts of 0 mean "no limit"; this is the long wait that stands in for it.
inline constexpr std::chrono::milliseconds kIndefinite{2147483647};

}  // namespace lumo::otlp
