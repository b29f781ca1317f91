/*
 * Fills Settings from the datasource's JSON and Secrets from the map of decrypted values. The two
 * are independent: the JSON can be refused with an error text, while the secrets have no way to
 * fail.
 */
#include "plugin/settings.h"

#include "plugin/strict_json.h"

namespace lumo::plugin {

lumo::expected<Settings, std::string> decode_settings(std::string_view json) {
  Settings s;
  auto st = read_object(json, [&s](std::string_view key, Value v) -> Status {
    if (key == "endpoint") return read_string(v, key, s.endpoint);
    if (key == "tenant") return read_string(v, key, s.tenant);
    if (key == "bucket") return read_string(v, key, s.bucket);
    if (key == "tlsAuthWithCACert") return read_bool(v, key, s.tls_auth_with_ca_cert);
    if (key == "tlsAuth") return read_bool(v, key, s.tls_auth);
    if (key == "serverName") return read_string(v, key, s.server_name);
    // Members Settings has no field for are passed over, though an error while skipping one still
    // refuses the settings.
    return skip_value(v);
  });
  if (!st) return lumo::unexpected("invalid datasource settings: " + std::move(st).error());
  return s;
}

Secrets decode_secrets(const std::map<std::string, std::string>& decrypted) {
  Secrets s;
  // A name missing from the map leaves its field empty, so callers cannot tell an absent secret
  // from an empty one.
  const auto take = [&decrypted](const char* name, std::string& out) {
    if (auto it = decrypted.find(name); it != decrypted.end()) out = it->second;
  };
  take("clientId", s.client_id);
  take("clientSecret", s.client_secret);
  take("tlsCACert", s.tls_ca_cert);
  take("tlsClientCert", s.tls_client_cert);
  take("tlsClientKey", s.tls_client_key);
  return s;
}

}  // namespace lumo::plugin
