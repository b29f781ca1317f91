// The TLS settings of a private store: its own CA, a client certificate for mutual TLS, and
// the name its certificate is checked against.
//
// Empty settings mean what every https endpoint gets: the operating system's trust store, no
// client certificate, and the endpoint's host as the server name. A configured CA replaces the
// system store rather than joining it, as other Grafana data sources do: a datasource that names
// its store's CA trusts that CA alone. The PEM texts come from Grafana's secure settings; they
// are checked before a channel uses them, so a broken paste is named rather than surfacing as a
// failed handshake. No text of these settings ever appears in a message.
//
//   TlsSettings tls;
//   tls.ca_cert = ca_pem;                  // optional: set means "use this CA"
//   tls.server_name = "zemtra.internal";   // optional
//   if (auto ok = check_tls_settings(tls); !ok) return ok.error();  // one of the texts below
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "zemtra/errors.h"

namespace lumo::zemtra {

inline constexpr std::string_view kTlsCaInvalid =
    "Zemtra TLS settings: the CA certificate is not a valid PEM certificate";
inline constexpr std::string_view kTlsClientCertInvalid =
    "Zemtra TLS settings: the client certificate is not a valid PEM certificate";
inline constexpr std::string_view kTlsClientKeyInvalid =
    "Zemtra TLS settings: the client key is not a valid unencrypted PEM private key";
inline constexpr std::string_view kTlsClientKeyMismatch =
    "Zemtra TLS settings: the client key does not belong to the client certificate";
inline constexpr std::string_view kTlsServerNameInvalid =
    "Zemtra TLS settings: the server name is not a valid host name";

/// \brief A private store's TLS settings. Unset members keep the defaults.
struct TlsSettings {
  std::optional<std::string> ca_cert;      // PEM certificates trusted instead of the system's
  std::optional<std::string> client_cert;  // PEM chain, leaf first; set with client_key
  std::optional<std::string> client_key;   // PEM private key of the leaf
  std::string server_name;                 // checked and sent as SNI; empty: the endpoint host
  auto operator<=>(const TlsSettings&) const = default;
};

/// \brief Whether the settings can be used: every PEM parses (a CA text holds at least one
/// certificate and nothing broken), the key belongs to the client certificate, the server name
/// is a plain name. Failures are invalid_input Errors with one of the texts above.
lumo::expected<void, Error> check_tls_settings(const TlsSettings& tls);

/// \brief Whether `error` is a refusal of check_tls_settings, whose message the user must
/// read to mend the settings (the connection's callers show it instead of their fixed text).
bool is_tls_settings_error(const Error& error);

}  // namespace lumo::zemtra
