/*
 * Runs TLS client sessions through OpenSSL on a socket the caller supplies, and turns what goes
 * wrong into TlsFailure values. A context is made first, given its trust roots and perhaps a
 * client certificate, and then passed to tls_connect; the session that returns goes to tls_read
 * and tls_write with the same descriptor. Those three share one pattern: clear OpenSSL's error
 * queue, try the operation, wait in the direction OpenSSL asks for, try again. The queue is
 * per-thread state, so an error has to be read before the next clear. A failed handshake is
 * explained by its verification result first, and by the queue otherwise.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>

#include "net/connect.h"

namespace lumo::net {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, without a copy, so `text` must outlive it. Null on
// failure, which callers check before parsing.
Bio bio_of(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Keys with a passphrase are refused rather than prompting on a terminal nobody watches.
int no_passphrase(char*, int, int, void*) { return -1; }

// The one-line form, such as "/CN=example", cut off to fit the buffer.
std::string name_text(X509_NAME* name) {
  if (name == nullptr) return "?";
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// The DNS and IP names a certificate is issued to.
std::string certificate_names(X509* cert) {
  std::string out;
  // Null when the certificate has no such extension; the loop is then skipped and the subject
  // stands in below.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string one;
    if (g->type == GEN_DNS) {
      one.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                 static_cast<std::size_t>(ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD && (g->d.iPAddress->length == 4 || g->d.iPAddress->length == 16)) {
      char buf[INET6_ADDRSTRLEN] = {};
      inet_ntop(g->d.iPAddress->length == 4 ? AF_INET : AF_INET6, g->d.iPAddress->data, buf, sizeof buf);
      one = buf;
    }
    if (one.empty()) continue;
    if (!out.empty()) out += ", ";
    out += one;
  }
  GENERAL_NAMES_free(names);
  if (out.empty()) out = name_text(X509_get_subject_name(cert));
  return out;
}

// The memory BIO's data has no terminating NUL, so the string is built from pointer and length
// while the BIO still lives.
std::string time_text(const ASN1_TIME* t) {
  Bio bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "?";
}

PeerCertificate facts_of(X509* cert) {
  PeerCertificate p;
  if (cert == nullptr) return p;
  p.seen = true;
  p.names = certificate_names(cert);
  p.issuer = name_text(X509_get_issuer_name(cert));
  p.not_before = time_text(X509_get0_notBefore(cert));
  p.not_after = time_text(X509_get0_notAfter(cert));
  return p;
}

// The peer's leaf certificate, kept by the verify callback: after a failed verification
// OpenSSL no longer hands out the peer's certificate, and the cause needs its names.
struct SeenLeaf {
  // Holds a reference of its own, so it stays valid when OpenSSL drops the chain.
  X509* cert = nullptr;
  ~SeenLeaf() { X509_free(cert); }
};

// OpenSSL calls this during chain verification, possibly several times. Returning `preverified`
// unchanged keeps OpenSSL's verdict; returning 1 instead would accept a certificate it had
// refused.
int remember_leaf(int preverified, X509_STORE_CTX* store_ctx) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  // Null once tls_connect has returned and detached its SeenLeaf; the callback itself stays
  // installed on the session.
  auto* seen = ssl ? static_cast<SeenLeaf*>(SSL_get_app_data(ssl)) : nullptr;
  // This is the certificate being verified, the leaf, whatever depth the callback is at, so the
  // first call is enough. The pointer is borrowed, hence the added reference.
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (seen != nullptr && seen->cert == nullptr && leaf != nullptr && X509_up_ref(leaf) == 1) {
    seen->cert = leaf;
  }
  return preverified;
}

// The untrusted group covers both a missing issuer and a signature that does not check out. A code
// without a case, such as a revoked certificate, becomes certificate_refused.
TlsCause verify_cause(long code) {
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return TlsCause::name_mismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return TlsCause::expired;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsCause::not_yet_valid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return TlsCause::untrusted;
    default:
      return TlsCause::certificate_refused;
  }
}

// The cause of a failure without a verification error, from OpenSSL's newest error.
TlsCause error_cause(unsigned long err, int ssl_error, const std::string& reason) {
  if (err == 0) {
    return ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN ? TlsCause::closed
                                                                                : TlsCause::failed;
  }
  switch (ERR_GET_REASON(err)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return TlsCause::not_tls;
    // OpenSSL 3 reports a stream cut off without close_notify this way, as an error in the queue.
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return TlsCause::closed;
    // Needs its own case ahead of the text search below, which would otherwise report it as a
    // plain alert.
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return TlsCause::client_certificate_required;
    default:
      break;
  }
  // Alerts have many codes but share the word in their text: "sslv3 alert handshake failure" gives
  // alert.
  return reason.find("alert") != std::string::npos ? TlsCause::alert : TlsCause::failed;
}

// The failure OpenSSL's queue describes after `ssl_error`; empties the queue.
TlsFailure failure_of(int ssl_error) {
  TlsFailure f;
  f.ssl_error = ssl_error;
  // Both ends of the queue are peeked, not popped, so a queue with a single error gives the same
  // code twice.
  f.first_error = ERR_peek_error();
  f.last_error = ERR_peek_last_error();
  if (f.last_error != 0) {
    if (const char* text = ERR_reason_error_string(f.last_error)) {
      f.reason = text;
    } else {
      char buf[256];
      ERR_error_string_n(f.last_error, buf, sizeof buf);
      f.reason = buf;
    }
  }
  f.cause = error_cause(f.last_error, ssl_error, f.reason);
  ERR_clear_error();
  return f;
}

TlsFailure wait_ended(Waiter::Result w) {
  TlsFailure f;
  f.cause = TlsCause::wait_ended;
  f.wait = w;
  return f;
}

// Empties the queue so that errors from setup are not taken for those of a later operation on this
// thread.
TlsFailure setup_failed() {
  ERR_clear_error();
  TlsFailure f;
  f.cause = TlsCause::setup;
  return f;
}

}  // namespace

std::string openssl_error() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : "TLS error " + std::to_string(e);
}

std::string TlsFailure::verify_text() const { return X509_verify_cert_error_string(verify); }

// Works from the stored code, because the queue was emptied when the failure was built.
std::string TlsFailure::first_reason() const {
  if (first_error == 0) return "unknown TLS error";
  const char* text = ERR_reason_error_string(first_error);
  return text != nullptr ? text : "TLS error " + std::to_string(first_error);
}

SslContext new_client_context() {
  SslContext ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // OpenSSL's client default is to carry on after a failed verification; this makes the handshake
  // fail instead.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

int add_trust_roots(SSL_CTX* ctx, std::string_view pem) {
  Bio bio = bio_of(pem);
  if (!bio) return 0;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    // The store takes its own reference, so ours is freed whether or not the certificate was
    // added.
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();  // the end of the text reads as an error
  return n;
}

bool use_client_certificate(SSL_CTX* ctx, std::string_view chain, std::string_view key_pem) {
  Bio bio = bio_of(chain);
  X509* leaf = bio ? PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
  if (leaf == nullptr) {
    ERR_clear_error();
    return false;
  }
  // Takes its own reference to the leaf. A later failure does not undo this, so after false the
  // context may already hold the certificate.
  bool good = SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);  // owned on success
  }
  Bio kbio = bio_of(key_pem);
  EVP_PKEY* key = kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, no_passphrase, nullptr) : nullptr;
  // The order matters: the key can be compared with the certificate only once both are in the
  // context.
  good = good && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return good;
}

bool is_ip_literal(std::string_view host) {
  // 45 characters is the longest textual address, an IPv6 one with six full groups and a dotted
  // IPv4 tail: 30 + 15.
  if (host.empty() || host.size() > 45) return false;
  const std::string text(host);
  unsigned char ip[16];
  return inet_pton(AF_INET, text.c_str(), ip) == 1 || inet_pton(AF_INET6, text.c_str(), ip) == 1;
}

PeerCertificate peer_certificate(SSL* ssl) {
  // Returns a new reference, or null when the peer showed none; facts_of then leaves `seen` false.
  X509* peer = SSL_get_peer_certificate(ssl);
  PeerCertificate p = facts_of(peer);
  X509_free(peer);
  return p;
}

lumo::expected<Ssl, TlsFailure> tls_connect(SSL_CTX* ctx, int fd, std::string_view name,
                                            const Waiter& waiter) {
  const SigpipeGuard no_sigpipe;
  Ssl ssl(SSL_new(ctx));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return lumo::unexpected(setup_failed());
  const std::string host(name);
  if (is_ip_literal(host)) {
    // RFC 6066: an address is never a server name; the certificate's IP entries must hold it.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      return lumo::unexpected(setup_failed());
    }
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Two separate settings: the first tells the server which name is wanted, the second makes
    // verification compare the certificate with it. Without the second, a trusted certificate for
    // another host would pass.
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), host.c_str()) != 1) {
      return lumo::unexpected(setup_failed());
    }
  }
  // Declared after `ssl` and before `forget`, so on return the session's pointer is cleared before
  // the leaf is released.
  SeenLeaf seen;
  SSL_set_app_data(ssl.get(), &seen);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, remember_leaf);
  struct Forget {  // `seen` ends with this call; the session outlives it
    SSL* ssl;
    ~Forget() { SSL_set_app_data(ssl, nullptr); }
  } forget{ssl.get()};
  for (;;) {
    // SSL_get_error also looks at the queue: a leftover error would turn a mere "want read" into a
    // fatal one.
    ERR_clear_error();
    const int r = SSL_connect(ssl.get());
    if (r == 1) return ssl;
    const int e = SSL_get_error(ssl.get(), r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      const auto w = waiter.wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
      if (w != Waiter::Result::ready) return lumo::unexpected(wait_ended(w));
      continue;
    }
    // Asked before the queue, which would say only that verification failed, not why. It is still
    // X509_V_OK when the handshake broke before any certificate was checked.
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      ERR_clear_error();
      TlsFailure f;
      f.cause = verify_cause(verify);
      f.verify = verify;
      f.ssl_error = e;
      // Copied into strings here, since `seen` frees the leaf on return.
      f.peer = facts_of(seen.cert);
      return lumo::unexpected(std::move(f));
    }
    return lumo::unexpected(failure_of(e));
  }
}

lumo::expected<std::size_t, TlsFailure> tls_read(SSL* ssl, int fd, char* buf, std::size_t size,
                                                 const Waiter& waiter) {
  const SigpipeGuard no_sigpipe;  // a read may answer the peer (an alert, a key update)
  for (;;) {
    std::size_t n = 0;
    ERR_clear_error();
    // Reset so that the end-of-stream test below sees only an errno set by this read.
    errno = 0;
    if (SSL_read_ex(ssl, buf, size, &n) == 1) return n;
    // The _ex calls return 0 on failure, so 0 is the result to pass on.
    const int e = SSL_get_error(ssl, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    short want = 0;
    if (e == SSL_ERROR_WANT_READ) {
      want = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      want = POLLOUT;
    } else if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) {
      return std::size_t{0};  // the peer closed without close_notify
    } else {
      return lumo::unexpected(failure_of(e));
    }
    const auto w = waiter.wait(fd, want);
    if (w != Waiter::Result::ready) return lumo::unexpected(wait_ended(w));
  }
}

lumo::expected<void, TlsFailure> tls_write(SSL* ssl, int fd, std::string_view data,
                                           const Waiter& waiter) {
  const SigpipeGuard no_sigpipe;
  while (!data.empty()) {
    std::size_t n = 0;
    ERR_clear_error();
    // After a wait the same pointer and length are passed again, as OpenSSL requires of a repeated
    // write; `data` moves on only after success. On failure the caller is not told how much was
    // sent.
    if (SSL_write_ex(ssl, data.data(), data.size(), &n) == 1) {
      data.remove_prefix(n);
      continue;
    }
    const int e = SSL_get_error(ssl, 0);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return lumo::unexpected(failure_of(e));
    const auto w = waiter.wait(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
    if (w != Waiter::Result::ready) return lumo::unexpected(wait_ended(w));
  }
  return {};
}

// The view points into the session's memory and is not NUL-terminated; it must not outlive `ssl`.
std::string_view alpn_selected(SSL* ssl) {
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &len);
  return alpn == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(alpn), len);
}

}  // namespace lumo::net
