/*
 * Runs one TLS handshake over a socket that is already connected and returns either a one-line
 * description of the verified connection or a one-line cause of failure. probe_tls builds a client
 * context from the store settings, connects, checks the agreed protocol and then reads one byte,
 * because a refusal may arrive only after the handshake. Verification errors and timeouts have
 * their own wording, while the remaining causes go through one function that serves both the
 * handshake and the later read.
 */
#include "tools/diagnose_tls.h"

#include <openssl/ssl.h>

#include <string_view>

#include "net/abort.h"
#include "net/tls.h"
#include "net/trust_roots.h"

namespace lumo::tools {
namespace {

using Clock = std::chrono::steady_clock;

std::string failure_text(const net::Failure& f) {
  std::string text = f.message;
  if (!f.cause.empty()) text += " (" + f.cause + ")";
  return text;
}

std::string or_unknown(const std::string& s) { return s.empty() ? std::string("?") : s; }

// A certificate the store showed and this client would not accept.
std::string verify_failure(const net::TlsFailure& f, const std::string& name, bool own_ca) {
  const std::string roots = own_ca ? "the configured CA (tlsCACert)" : "the system trust store";
  switch (f.cause) {
    case net::TlsCause::name_mismatch:
      return "name mismatch: the store's certificate is issued to " +
             (f.peer.seen ? f.peer.names : std::string("other names")) + ", not to " + name +
             " (set serverName to a name the certificate holds, or use that name in the endpoint)";
    case net::TlsCause::expired:
      return "expired: the store's certificate expired on " + or_unknown(f.peer.not_after);
    case net::TlsCause::not_yet_valid:
      return "not yet valid: the store's certificate is valid from " + or_unknown(f.peer.not_before) +
             " (check this machine's clock)";
    // The hint about tlsCACert is added only when the system store was used; with a CA already
    // configured it would send the operator in a circle.
    case net::TlsCause::untrusted:
      return "untrusted certificate: the store's certificate (issuer " + or_unknown(f.peer.issuer) +
             ") is not signed by " + roots +
             (own_ca ? "" : " (a private CA: set tlsAuthWithCACert and tlsCACert)");
    default:
      return "certificate refused: " + f.verify_text();
  }
}

// The cause of a handshake that failed without a verification error.
std::string handshake_failure(const net::TlsFailure& f) {
  switch (f.cause) {
    case net::TlsCause::not_tls:
      return "not TLS: the port answers, but not with TLS (a plaintext port? plaintext is only "
             "allowed as http:// to a numeric loopback address)";
    // Reached only for a close during the handshake: probe_tls keeps a close seen by its later
    // read away from this function and words it itself.
    case net::TlsCause::closed:
      return "handshake refused: the store closed the connection during the handshake (not TLS?)";
    case net::TlsCause::client_certificate_required:
      return "handshake refused: the store requires a client certificate (set tlsAuth, "
             "tlsClientCert and tlsClientKey)";
    case net::TlsCause::alert:
      return "handshake refused by the store: " + f.reason;
    default:
      return f.reason.empty() ? std::string("handshake failed") : "handshake failed: " + f.reason;
  }
}

std::string no_answer(std::chrono::milliseconds timeout) {
  return "no TLS answer within " + std::to_string(timeout.count()) + " ms (not TLS?)";
}

}  // namespace

lumo::expected<std::string, std::string> probe_tls(int fd, const zemtra::StoreConfig& config,
                                                   const zemtra::Endpoint& endpoint,
                                                   std::chrono::milliseconds timeout) {
  net::SslContext ctx = net::new_client_context();
  if (!ctx) return lumo::unexpected(std::string("cannot set up TLS"));
  // A configured CA replaces the system store instead of adding to it. The flag also picks the
  // wording of an untrusted certificate and of the final detail.
  const bool own_ca = config.tls.ca_cert.has_value();
  std::string roots;
  if (own_ca) {
    roots = *config.tls.ca_cert;
  } else {
    auto loaded = net::load_trust_roots();
    if (!loaded) return lumo::unexpected("trust store: " + failure_text(loaded.error()));
    roots = *std::move(loaded);
  }
  const int trusted = net::add_trust_roots(ctx.get(), roots);
  // ALPN names are sent with a length byte in front, so the 2 is the length of "h2" and has to
  // change with the name.
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  // One half of the pair alone counts as no client certificate.
  const bool mutual = config.tls.client_cert && config.tls.client_key;
  if (mutual && !net::use_client_certificate(ctx.get(), *config.tls.client_cert, *config.tls.client_key)) {
    return lumo::unexpected(std::string("the client certificate cannot be used"));
  }

  // The same name goes to the handshake and into the mismatch message, so a configured server name
  // wins over the endpoint's host in both.
  const std::string name = config.tls.server_name.empty() ? endpoint.host : config.tls.server_name;
  const net::AbortSignal never;
  auto ssl = net::tls_connect(ctx.get(), fd, name, net::Waiter(never, Clock::now() + timeout));
  if (!ssl) {
    const net::TlsFailure& f = ssl.error();
    // Verification errors are tested first because they have their own causes and hints; what is
    // neither that, a timeout nor a setup error goes to handshake_failure.
    if (f.verify != 0) return lumo::unexpected(verify_failure(f, name, own_ca));
    if (f.cause == net::TlsCause::wait_ended) return lumo::unexpected(no_answer(timeout));
    if (f.cause == net::TlsCause::setup) return lumo::unexpected(std::string("cannot set up TLS"));
    return lumo::unexpected(handshake_failure(f));
  }
  if (net::alpn_selected(ssl->get()) != "h2") {
    return lumo::unexpected(std::string("the store did not agree to HTTP/2 (ALPN h2), which gRPC needs"));
  }
  // With TLS 1.3 the store judges the client certificate after the client has finished: its
  // refusal is the first thing read. An HTTP/2 server speaks first (its SETTINGS), so one
  // read tells a refusal from an accepted connection; a store that stays silent is accepted.
  char byte;
  // This wait gets a fresh deadline, so handshake and read together may take up to twice the
  // timeout: 5000 ms allows about 10 seconds.
  auto first = net::tls_read(ssl->get(), fd, &byte, 1, net::Waiter(never, Clock::now() + timeout));
  const bool silent = !first && first.error().cause == net::TlsCause::wait_ended;
  // An error with a nonzero last_error that is neither a timeout nor a close is worded like a
  // handshake failure. A close, an error without last_error or a read of zero bytes falls to the
  // next test, where the advice depends on whether a client certificate was presented.
  if (!first && !silent && first.error().last_error != 0 && first.error().cause != net::TlsCause::closed) {
    return lumo::unexpected(handshake_failure(first.error()));
  }
  if (!silent && (!first || *first == 0)) {
    return lumo::unexpected(
        mutual ? std::string("handshake refused: the store closed the connection after the "
                             "handshake; it does not accept the client certificate")
               : std::string("handshake refused: the store closed the connection after the "
                             "handshake; it probably requires a client certificate (set "
                             "tlsAuth, tlsClientCert and tlsClientKey)"));
  }
  const net::PeerCertificate peer = net::peer_certificate(ssl->get());
  // Reads for example "TLSv1.3, certificate for db verified against the configured CA, client
  // certificate presented, ALPN h2". The last part can be fixed text because any other protocol
  // has already returned.
  std::string detail = std::string(SSL_get_version(ssl->get())) + ", certificate for " +
                       (peer.seen ? peer.names : std::string("?")) + " verified against " +
                       (own_ca ? "the configured CA" : "the system trust store (" +
                                                           std::to_string(trusted) + " certificates)") +
                       (config.tls.server_name.empty() ? "" : " as " + name) +
                       (mutual ? ", client certificate presented" : "") + ", ALPN h2";
  SSL_shutdown(ssl->get());
  return detail;
}

}  // namespace lumo::tools
