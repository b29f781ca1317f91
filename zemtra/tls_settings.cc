#include "zemtra/tls_settings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

namespace lumo::zemtra {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// Grafana has no passphrase field; an encrypted key must be refused, never prompted for on a
// terminal the plugin does not have.
int no_passphrase(char*, int, int, void*) { return -1; }

Bio memory_bio(const std::string& text) {
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return nullptr;
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The certificates of `text`, all of which must parse; the first is returned (null if none).
Cert read_certificates(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return nullptr;
  Cert first;
  int count = 0;
  for (;;) {
    Cert cert(PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr));
    if (!cert) break;
    if (!first) first = std::move(cert);
    ++count;
  }
  // The loop ends at the end of the text (no further start line) or at a block that does not
  // parse; only the first is acceptable.
  const unsigned long err = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (count == 0 || !clean_end) return nullptr;
  return first;
}

Key read_key(const std::string& text) {
  Bio bio = memory_bio(text);
  if (!bio) return nullptr;
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr));
  ERR_clear_error();
  return key;
}

bool plain_name(std::string_view name) {
  if (name.size() > 253) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

}  // namespace

lumo::expected<void, Error> check_tls_settings(const TlsSettings& tls) {
  if (tls.ca_cert && !read_certificates(*tls.ca_cert)) {
    return lumo::unexpected(invalid_input(kTlsCaInvalid));
  }
  if (tls.client_cert || tls.client_key) {
    Cert leaf = read_certificates(tls.client_cert.value_or(""));
    if (!leaf) return lumo::unexpected(invalid_input(kTlsClientCertInvalid));
    Key key = read_key(tls.client_key.value_or(""));
    if (!key) return lumo::unexpected(invalid_input(kTlsClientKeyInvalid));
    const int matches = X509_check_private_key(leaf.get(), key.get());
    ERR_clear_error();
    if (matches != 1) return lumo::unexpected(invalid_input(kTlsClientKeyMismatch));
  }
  if (!plain_name(tls.server_name)) return lumo::unexpected(invalid_input(kTlsServerNameInvalid));
  return {};
}

bool is_tls_settings_error(const Error& error) {
  if (error.kind != ErrorKind::invalid_input) return false;
  for (std::string_view text : {kTlsCaInvalid, kTlsClientCertInvalid, kTlsClientKeyInvalid,
                                kTlsClientKeyMismatch, kTlsServerNameInvalid}) {
    if (error.message == text) return true;
  }
  return false;
}

}  // namespace lumo::zemtra
