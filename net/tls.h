// TLS clients: the one handshake every TLS connection of ours makes (the OTLP exporter's, the
// HTTP client's, lumo-host diagnose's probe), with its host-name checks, its server name rule
// and its failures named by cause.
//
// The server name rule is RFC 6066's: a host name is sent as SNI and checked against the
// certificate's DNS names (no partial wildcards); a literal IPv4 or IPv6 address is never sent
// (the RFC does not allow it, and Go's TLS, behind Grafana's own data sources, leaves it out)
// and is checked against the certificate's IP entries instead.
//
// A failure is a TlsFailure: its cause (untrusted, name mismatch, expired, not TLS, handshake
// refused, ...), with the facts a caller needs to say more (OpenSSL's codes and texts, the
// certificate the peer showed). Callers choose their own words; nothing here is printed.
//
//   auto ctx = lumo::net::new_client_context();
//   lumo::net::add_trust_roots(ctx.get(), roots_pem);
//   auto ssl = lumo::net::tls_connect(ctx.get(), socket.fd(), "collector.example.com", waiter);
//   if (!ssl && ssl.error().cause == lumo::net::TlsCause::untrusted) ...
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "net/abort.h"

namespace lumo::net {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
using SslContext = std::unique_ptr<SSL_CTX, SslCtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

/// \brief The reason of OpenSSL's oldest queued error, and clears the queue.
std::string openssl_error();

/// \brief A client context: TLS 1.2 or later, the peer's certificate verified. Without roots
/// added it trusts nothing (OpenSSL's compiled-in paths are never used). Null on failure.
SslContext new_client_context();

/// \brief Trusts every certificate of the PEM text; how many were added.
int add_trust_roots(SSL_CTX* ctx, std::string_view pem);

/// \brief Presents the PEM chain (leaf first) and its key; false when either does not load,
/// they do not fit, or the key needs a passphrase (nobody is asked for one).
bool use_client_certificate(SSL_CTX* ctx, std::string_view chain_pem, std::string_view key_pem);

/// \brief Whether `host` is a literal IPv4 or IPv6 address (no brackets).
bool is_ip_literal(std::string_view host);

/// \brief What a peer's certificate says about itself, for messages.
struct PeerCertificate {
  bool seen = false;
  std::string names;       // DNS and IP names, or the subject when it has none
  std::string issuer;      // "/CN=..."
  std::string not_before;  // "Jan  2 00:00:00 2020 GMT"
  std::string not_after;
};

/// \brief The facts of an established session's peer certificate.
PeerCertificate peer_certificate(SSL* ssl);

enum class TlsCause {
  setup,                        // the session could not be set up here
  wait_ended,                   // the attempt's time ran out or it was aborted (`wait`)
  untrusted,                    // not signed by the trusted roots
  name_mismatch,                // issued to other names
  expired,
  not_yet_valid,
  certificate_refused,          // any other verification error
  not_tls,                      // the port answers, but not with TLS
  closed,                       // the peer closed the connection
  client_certificate_required,  // the peer wants a client certificate
  alert,                        // the peer refused with an alert
  failed,                       // anything else
};

/// \brief Why a handshake, read or write failed.
struct TlsFailure {
  TlsCause cause = TlsCause::failed;
  Waiter::Result wait = Waiter::Result::ready;  // for wait_ended
  long verify = 0;                // X509_V_OK, or the verification error
  int ssl_error = 0;              // SSL_get_error's answer
  unsigned long first_error = 0;  // OpenSSL's oldest queued error (0: none)
  unsigned long last_error = 0;   // and its newest
  std::string reason;             // the newest error's text ("" without one)
  PeerCertificate peer;           // the certificate shown, when verification failed

  /// \brief OpenSSL's text of `verify`.
  std::string verify_text() const;
  /// \brief The oldest error's reason, as openssl_error() gives it.
  std::string first_reason() const;
};

/// \brief One client handshake on the connected, non-blocking socket `fd`, for the peer
/// `name` (a host name or a literal address, see the server name rule above); every wait goes
/// through `waiter`. The session does not own `fd`.
lumo::expected<Ssl, TlsFailure> tls_connect(SSL_CTX* ctx, int fd, std::string_view name,
                                            const Waiter& waiter);

/// \brief Reads up to `size` bytes: > 0, or 0 at the end of the stream.
lumo::expected<std::size_t, TlsFailure> tls_read(SSL* ssl, int fd, char* buf, std::size_t size,
                                                 const Waiter& waiter);

/// \brief Writes all of `data`.
lumo::expected<void, TlsFailure> tls_write(SSL* ssl, int fd, std::string_view data,
                                           const Waiter& waiter);

/// \brief The protocol the peer chose by ALPN ("" for none).
std::string_view alpn_selected(SSL* ssl);

}  // namespace lumo::net
