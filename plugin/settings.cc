#include "plugin/settings.h"

#include "plugin/strict_json.h"

namespace lumo::plugin {

lumo::expected<Settings, std::string> decode_settings(std::string_view json) {
  Settings s;
  auto st = read_object(json, [&s](std::string_view key, Value v) -> Status {
    if (key == "endpoint") return read_string(v, key, s.endpoint);
    if (key == "tenant") return read_string(v, key, s.tenant);
    if (key == "bucket") return read_string(v, key, s.bucket);
    return skip_value(v);
  });
  if (!st) return lumo::unexpected("invalid datasource settings: " + std::move(st).error());
  return s;
}

Secrets decode_secrets(const std::map<std::string, std::string>& decrypted) {
  Secrets s;
  if (auto it = decrypted.find("clientId"); it != decrypted.end()) s.client_id = it->second;
  if (auto it = decrypted.find("clientSecret"); it != decrypted.end()) s.client_secret = it->second;
  return s;
}

}  // namespace lumo::plugin
