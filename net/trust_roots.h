// Trust roots of a TLS client, found where the system keeps them.
//
// A static OpenSSL looks for its default store in a directory of the build machine's layout,
// which most distributions do not have; so every TLS client of ours (the store's channel, the
// OTLP exporter, lumo-host diagnose) asks here instead, and names the places it searched when
// nothing is found.
//
//   auto roots = lumo::net::load_trust_roots();   // SSL_CERT_FILE / SSL_CERT_DIR, or the system's
//   if (!roots) return roots.error();            // "TLS trust store could not be loaded" (cause)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "net/net.h"

namespace lumo::net {

inline constexpr std::string_view kTrustStoreUnavailable = "TLS trust store could not be loaded";

/// \brief Where trust roots are looked for.
struct TrustRootSearch {
  /// Prefix of the operating system's locations: "" on a real system, a directory laid out
  /// like one in tests.
  std::string root;
  /// SSL_CERT_FILE, and SSL_CERT_DIR (a colon-separated list); when either is set only these
  /// are read.
  std::optional<std::string> cert_file;
  std::optional<std::string> cert_dir;

  /// \brief The real system, with the two variables as the environment sets them (an empty
  /// value counts as unset).
  static TrustRootSearch from_environment();
};

/// \brief Trust roots that were found: the PEM text, and where it came from.
struct TrustRoots {
  std::string pem;
  int certificates = 0;              // distinct certificates in `pem`
  std::vector<std::string> sources;  // the files and directories that contributed
};

/// \brief Gathers the trust roots of a TLS client: SSL_CERT_FILE / SSL_CERT_DIR when either is
/// set, otherwise the operating system's store (Debian, Ubuntu and Alpine; Fedora, RHEL and
/// Amazon Linux; SUSE: the first bundle file with certificates, else the hashed directories).
/// Nothing relies on OpenSSL's compiled-in default paths, which a static OpenSSL points at a
/// directory most systems lack. Fails with kTrustStoreUnavailable, whose cause names every
/// place searched.
lumo::expected<TrustRoots, Failure> find_trust_roots(const TrustRootSearch& search);

/// \brief The PEM text of find_trust_roots(search).
lumo::expected<std::string, Failure> load_trust_roots(const TrustRootSearch& search);

/// \brief The PEM trust roots of this system: load_trust_roots(TrustRootSearch::from_environment()).
lumo::expected<std::string, Failure> load_trust_roots();

/// \brief The whole of a certificate, bundle or key file; false when it cannot be read.
bool read_pem_file(const std::string& path, std::string* out);

}  // namespace lumo::net
