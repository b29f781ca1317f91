#include "plugin/resources.h"

#include <map>

#include "access/index_query.h"
#include "base/call_memory.h"
#include "base/utf8.h"
#include "json/writer.h"
#include "plugin/health.h"
#include "plugin/metric_query.h"
#include "zemtra/errors.h"
#include "zemtra/tls_settings.h"

namespace lumo::plugin {
namespace {

grafana::CallResourceResponse plain(int code, std::string_view body) {
  grafana::CallResourceResponse r;
  r.code = code;
  r.body = std::string(body);
  return r;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that do not form UTF-8 become U+FFFD, as form decoding into text does, so a stray
// escape still reaches discovery as a (non-matching) name rather than an unusable one.
std::string lossy_utf8(std::string bytes) {
  if (utf8::is_valid(bytes)) return bytes;
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) utf8::append(out, utf8::next_code_point(bytes, i));
  return out;
}

// application/x-www-form-urlencoded: '+' is a space, %XX a byte; a malformed escape is kept
// as written.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() &&
               hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return lossy_utf8(std::move(out));
}

std::map<std::string, std::string> query_parameters(std::string_view url) {
  std::map<std::string, std::string> params;
  auto q = url.find('?');
  if (q == std::string_view::npos) return params;
  std::string_view rest = url.substr(q + 1);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    params[std::move(name)] = std::move(value);  // the last of a repeated name wins
  }
  return params;
}

}  // namespace

grafana::CallResourceResponse route_resource(const grafana::CallResourceRequest& req,
                                             const ConnectionSource& connection) {
  if (req.method != "GET") return plain(405, kOnlyGet);
  // Grafana hands the path without its leading slash.
  std::string path = req.path.starts_with('/') ? req.path : "/" + req.path;
  if (path != "/metrics" && path != "/labels") return plain(404, kNotFound);
  const auto params = query_parameters(req.url);

  // Every failure below answers with the one text further down; the Error keeps what went
  // wrong for whoever debugs it.
  // Room for the discovered values at the size recent ones had, counted as they are once in.
  static RecentSize recent_values_bytes{64u << 10};
  ExpectedAnswer expected(recent_values_bytes, 2);
  if (!expected) return plain(503, expected.refusal());
  auto discovered = [&]() -> lumo::expected<std::vector<std::string>, access::Error> {
    auto conn = connection();
    if (!conn) return lumo::unexpected(std::move(conn.error()));
    auto now = now_ns();
    if (!now) return lumo::unexpected(zemtra::internal_failure(now.error()));
    constexpr std::uint64_t kHour = 3600ULL * 1'000'000'000ULL;
    const std::uint64_t start = *now >= kHour ? *now - kHour : 0;
    const access::QueryContext no_scope;
    if (path == "/metrics") {
      return access::discover_values(no_scope, *conn, "metric_name", std::nullopt, start, *now,
                                     2000);
    }
    auto metric = params.find("metric");
    if (metric == params.end() || metric->second.empty()) {
      return lumo::unexpected(zemtra::invalid_input("metric parameter missing"));
    }
    auto label = params.find("label");
    if (label == params.end() || label->second.empty()) {
      return lumo::unexpected(zemtra::invalid_input("label parameter missing"));
    }
    auto field = native_metric_field(label->second);
    if (!field) return lumo::unexpected(zemtra::invalid_input(field.error()));
    return access::discover_values(no_scope, *conn, *field, metric->second, start, *now, 999);
  }();
  if (!discovered) {
    // Unusable TLS settings are named, as Save & test names them; every other cause stays
    // behind the fixed text.
    if (zemtra::is_tls_settings_error(discovered.error())) {
      return plain(502, discovered.error().message);
    }
    return plain(502, kDiscoveryFailed);
  }

  std::size_t values_bytes = 0;
  for (const std::string& v : *discovered) values_bytes += v.size() + sizeof(std::string);
  expected.arrived(values_bytes);

  grafana::CallResourceResponse ok;
  ok.code = 200;
  ok.headers["content-type"] = {"application/json"};
  ok.headers["cache-control"] = {"no-store"};
  ok.body.push_back('[');
  for (std::size_t i = 0; i < discovered->size(); ++i) {
    if (i != 0) ok.body.push_back(',');
    json::append_string(ok.body, (*discovered)[i]);
  }
  ok.body.push_back(']');
  return ok;
}

}  // namespace lumo::plugin
