// The datasource's configuration as Grafana sends it with every call.
//
//   auto s = lumo::plugin::decode_settings(instance.json_data);   // endpoint, tenant, bucket, TLS
//   auto k = lumo::plugin::decode_secrets(instance.decrypted_secure_json_data);
//
// The TLS members have the names every Grafana data source over TLS uses, so Grafana's own
// configuration fields and provisioning files fill them: jsonData tlsAuthWithCACert, tlsAuth
// and serverName; secureJsonData tlsCACert, tlsClientCert and tlsClientKey.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace lumo::plugin {

/// \brief Non-secret settings (Grafana's jsonData).
struct Settings {
  std::string endpoint;
  std::string tenant;
  std::string bucket = "metrics";
  bool tls_auth_with_ca_cert = false;  // tlsAuthWithCACert: trust tlsCACert instead of the system
  bool tls_auth = false;               // tlsAuth: present tlsClientCert / tlsClientKey
  std::string server_name;             // serverName: the TLS name checked and sent as SNI
};

/// \brief Decrypted secure settings. Never logged, never placed in a message.
struct Secrets {
  std::string client_id;        // clientId
  std::string client_secret;    // clientSecret
  std::string tls_ca_cert;      // tlsCACert (PEM)
  std::string tls_client_cert;  // tlsClientCert (PEM)
  std::string tls_client_key;   // tlsClientKey (PEM)
};

/// "" reads as {}; unknown keys are ignored; a repeated key or a value of the wrong type (a
/// non-string text, a non-boolean toggle) is an error.
lumo::expected<Settings, std::string> decode_settings(std::string_view json);
Secrets decode_secrets(const std::map<std::string, std::string>& decrypted);

}  // namespace lumo::plugin
