// The datasource's configuration as Grafana sends it with every call.
//
//   auto s = lumo::plugin::decode_settings(instance.json_data);      // endpoint, tenant, bucket
//   auto k = lumo::plugin::decode_secrets(instance.decrypted_secure_json_data);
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
};

/// \brief Decrypted secure settings. Never logged, never placed in a message.
struct Secrets {
  std::string client_id;      // clientId
  std::string client_secret;  // clientSecret
};

/// "" reads as {}; unknown keys are ignored; a repeated key or a non-string value is an error.
lumo::expected<Settings, std::string> decode_settings(std::string_view json);
Secrets decode_secrets(const std::map<std::string, std::string>& decrypted);

}  // namespace lumo::plugin
