#include "tools/diagnose.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "access/index_query.h"
#include "access/store_calls.h"
#include "net/lookup.h"
#include "net/trust_roots.h"
#include "zemtra/typed_json_query.h"

namespace lumo::tools {
namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = ::zemtra::v1;

DiagnoseStep ok(std::string name, std::string detail) {
  return {std::move(name), StepOutcome::ok, std::move(detail)};
}
DiagnoseStep failed(std::string name, std::string detail) {
  return {std::move(name), StepOutcome::failed, std::move(detail)};
}

// An Error's message with its cause; both are free of secrets by construction of the store
// client, which never places a secret in either.
std::string error_text(const zemtra::Error& e) {
  std::string text = e.message;
  if (!e.cause.empty()) text += " (" + e.cause + ")";
  return text;
}

std::string error_text(const net::Failure& f) {
  std::string text = f.message;
  if (!f.cause.empty()) text += " (" + f.cause + ")";
  return text;
}

// ---------------------------------------------------------------------------------------------
// tcp

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

// Connects within `timeout`; the error names what the peer or the network said.
lumo::expected<void, std::string> connect_tcp(Socket& s, const net::Address& a,
                                              std::chrono::milliseconds timeout) {
  s.fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return lumo::unexpected(std::string(std::strerror(errno)));
  const int flags = fcntl(s.fd, F_GETFL, 0);
  fcntl(s.fd, F_SETFL, flags | O_NONBLOCK);
  if (connect(s.fd, a.address(), a.length) != 0) {
    if (errno != EINPROGRESS) return lumo::unexpected(std::string(std::strerror(errno)));
    pollfd p{s.fd, POLLOUT, 0};
    const int n = poll(&p, 1, static_cast<int>(timeout.count()));
    if (n == 0) return lumo::unexpected("no answer within " + std::to_string(timeout.count()) + " ms");
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (n < 0 || err != 0) return lumo::unexpected(std::string(std::strerror(err != 0 ? err : errno)));
  }
  fcntl(s.fd, F_SETFL, flags);  // the handshake below reads and writes blocking, with time-outs
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

// ---------------------------------------------------------------------------------------------
// tls: an OpenSSL handshake of our own, configured as the plugin's channel is.

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

int no_passphrase(char*, int, int, void*) { return -1; }

std::unique_ptr<BIO, BioFree> bio_of(const std::string& text) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of `pem` into the context's store; how many.
int trust(SSL_CTX* ctx, const std::string& pem) {
  auto bio = bio_of(pem);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  ERR_clear_error();
  return n;
}

bool use_client_certificate(SSL_CTX* ctx, const std::string& chain, const std::string& key_pem) {
  auto bio = bio_of(chain);
  X509* leaf = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr);
  if (leaf == nullptr) return false;
  bool good = SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, no_passphrase, nullptr)) {
    if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) X509_free(extra);  // owned on success
  }
  auto kbio = bio_of(key_pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kbio.get(), nullptr, no_passphrase, nullptr);
  good = good && key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return good;
}

std::string name_text(X509_NAME* name) {
  if (name == nullptr) return "?";
  char buf[512];
  X509_NAME_oneline(name, buf, sizeof buf);
  return buf;
}

// The DNS and IP names a certificate is issued to.
std::string certificate_names(X509* cert) {
  std::string out;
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

std::string time_text(const ASN1_TIME* t) {
  auto bio = std::unique_ptr<BIO, BioFree>(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), t);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : "?";
}

std::string verify_failure(long code, X509* peer, const std::string& name, bool own_ca) {
  const std::string roots = own_ca ? "the configured CA (tlsCACert)" : "the system trust store";
  switch (code) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch: the store's certificate is issued to " +
             (peer ? certificate_names(peer) : std::string("other names")) + ", not to " + name +
             " (set serverName to a name the certificate holds, or use that name in the endpoint)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired: the store's certificate expired on " +
             (peer ? time_text(X509_get0_notAfter(peer)) : std::string("?"));
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid: the store's certificate is valid from " +
             (peer ? time_text(X509_get0_notBefore(peer)) : std::string("?")) +
             " (check this machine's clock)";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "untrusted certificate: the store's certificate (issuer " +
             (peer ? name_text(X509_get_issuer_name(peer)) : std::string("?")) +
             ") is not signed by " + roots +
             (own_ca ? "" : " (a private CA: set tlsAuthWithCACert and tlsCACert)");
    default:
      return std::string("certificate refused: ") + X509_verify_cert_error_string(code);
  }
}

// The cause of a handshake that failed without a verification error.
std::string handshake_failure(unsigned long err, int ssl_error) {
  if (err == 0) {
    if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
      return "handshake refused: the store closed the connection during the handshake (not TLS?)";
    }
    return "handshake failed";
  }
  const int reason = ERR_GET_REASON(err);
  switch (reason) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
      return "not TLS: the port answers, but not with TLS (a plaintext port? plaintext is only "
             "allowed as http:// to a numeric loopback address)";
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return "handshake refused: the store closed the connection during the handshake (not TLS?)";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "handshake refused: the store requires a client certificate (set tlsAuth, "
             "tlsClientCert and tlsClientKey)";
    default:
      break;
  }
  char buf[256];
  ERR_error_string_n(err, buf, sizeof buf);
  const char* text = ERR_reason_error_string(err);
  std::string why = text ? text : buf;
  if (why.find("alert") != std::string::npos) return "handshake refused by the store: " + why;
  return "handshake failed: " + why;
}

// The store's leaf certificate, kept by the verify callback: after a failed verification
// OpenSSL no longer hands out the peer's certificate, and the cause needs its names.
struct SeenLeaf {
  X509* cert = nullptr;
  ~SeenLeaf() { X509_free(cert); }
};

int remember_leaf(int preverified, X509_STORE_CTX* store_ctx) {
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store_ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* seen = ssl ? static_cast<SeenLeaf*>(SSL_get_app_data(ssl)) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(store_ctx);
  if (seen != nullptr && seen->cert == nullptr && leaf != nullptr && X509_up_ref(leaf) == 1) {
    seen->cert = leaf;
  }
  return preverified;
}

// A blocking read or write that ran into the socket's time-out: OpenSSL reports it as a wish
// to retry, or as a failed system call with EAGAIN.
bool ran_out_of_time(int ssl_error, unsigned long err) {
  if (err != 0) return false;
  if (ssl_error == SSL_ERROR_WANT_READ || ssl_error == SSL_ERROR_WANT_WRITE) return true;
  return ssl_error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK);
}

lumo::expected<std::string, std::string> tls_handshake(int fd, const zemtra::StoreConfig& config,
                                                       const zemtra::Endpoint& endpoint,
                                                       std::chrono::milliseconds timeout) {
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return lumo::unexpected(std::string("cannot set up TLS"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  const bool own_ca = config.tls.ca_cert.has_value();
  std::string roots;
  if (own_ca) {
    roots = *config.tls.ca_cert;
  } else {
    auto loaded = net::load_trust_roots();
    if (!loaded) return lumo::unexpected("trust store: " + error_text(loaded.error()));
    roots = *std::move(loaded);
  }
  const int trusted = trust(ctx.get(), roots);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpn, sizeof kAlpn);
  const bool mutual = config.tls.client_cert && config.tls.client_key;
  if (mutual && !use_client_certificate(ctx.get(), *config.tls.client_cert, *config.tls.client_key)) {
    return lumo::unexpected(std::string("the client certificate cannot be used"));
  }

  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  SeenLeaf seen;
  SSL_set_app_data(ssl.get(), &seen);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, remember_leaf);
  SSL_set_fd(ssl.get(), fd);
  const std::string name = config.tls.server_name.empty() ? endpoint.host : config.tls.server_name;
  in6_addr ip{};
  const bool numeric = inet_pton(AF_INET, name.c_str(), &ip) == 1 ||
                       inet_pton(AF_INET6, name.c_str(), &ip) == 1;
  if (numeric) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  const int rc = SSL_connect(ssl.get());
  if (rc != 1) {
    const int ssl_error = SSL_get_error(ssl.get(), rc);
    const long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      return lumo::unexpected(verify_failure(verify, seen.cert, name, own_ca));
    }
    const unsigned long err = ERR_peek_last_error();
    if (ran_out_of_time(ssl_error, err)) {
      return lumo::unexpected("no TLS answer within " + std::to_string(timeout.count()) +
                              " ms (not TLS?)");
    }
    return lumo::unexpected(handshake_failure(err, ssl_error));
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl.get(), &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
    return lumo::unexpected(std::string("the store did not agree to HTTP/2 (ALPN h2), which gRPC needs"));
  }
  // With TLS 1.3 the store judges the client certificate after the client has finished: its
  // refusal is the first thing read. An HTTP/2 server speaks first (its SETTINGS), so one
  // read tells a refusal from an accepted connection.
  char byte;
  ERR_clear_error();
  const int n = SSL_read(ssl.get(), &byte, 1);
  if (n <= 0) {
    const int ssl_error = SSL_get_error(ssl.get(), n);
    const unsigned long err = ERR_peek_last_error();
    const bool timed_out = ran_out_of_time(ssl_error, err);
    if (err != 0 && ERR_GET_REASON(err) != SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return lumo::unexpected(handshake_failure(err, ssl_error));
    }
    if (!timed_out) {
      return lumo::unexpected(
          mutual ? std::string("handshake refused: the store closed the connection after the "
                               "handshake; it does not accept the client certificate")
                 : std::string("handshake refused: the store closed the connection after the "
                               "handshake; it probably requires a client certificate (set "
                               "tlsAuth, tlsClientCert and tlsClientKey)"));
    }
  }
  X509* peer = SSL_get_peer_certificate(ssl.get());
  std::string detail = std::string(SSL_get_version(ssl.get())) + ", certificate for " +
                       (peer ? certificate_names(peer) : std::string("?")) + " verified against " +
                       (own_ca ? "the configured CA" : "the system trust store (" +
                                                           std::to_string(trusted) + " certificates)") +
                       (config.tls.server_name.empty() ? "" : " as " + name) +
                       (mutual ? ", client certificate presented" : "") + ", ALPN h2";
  X509_free(peer);
  SSL_shutdown(ssl.get());
  return detail;
}

// ---------------------------------------------------------------------------------------------
// index reads

struct IndexProbe {
  std::string_view index;
  std::string_view time_field;
};
constexpr IndexProbe kProbes[] = {
    {"lumo_logs_v2", "timestamp_ms"},
    {"lumo_spans_v2", "start_ms"},
    {access::kMetricPointsIndex, "timestamp_ms"},
};

// What the usual refusals of an index read mean for the settings.
std::string index_hint(const zemtra::Error& e) {
  switch (e.status_code) {
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::NOT_FOUND:
      return "; check the tenant and bucket, and that this client may read them";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "; the store refused the bearer token";
    default:
      return "";
  }
}

lumo::expected<int, std::string> read_index(const zemtra::StoreConnection& conn,
                                            const IndexProbe& probe, std::int64_t start_ms,
                                            std::int64_t end_ms) {
  std::vector<zemtra::CheckedPredicate> leaves;
  for (auto [op, bound] : {std::pair{v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL, start_ms},
                           std::pair{v1::COMPARISON_OPERATOR_LESS, end_ms}}) {
    auto added = zemtra::add_comparison(leaves, std::string(probe.time_field), op,
                                        zemtra::PredicateScalar::int64(bound));
    if (!added) return lumo::unexpected(error_text(added.error()));
  }
  auto filter = zemtra::all(std::move(leaves));
  if (!filter) return lumo::unexpected(error_text(zemtra::predicate_refusal(filter.error())));
  v1::IndexQuery query;
  *query.mutable_search()->mutable_filter() = filter->expression;
  const access::QueryContext no_scope;
  auto answer = access::run_index_query(no_scope, conn, probe.index, std::move(query), "", 1);
  if (!answer) {
    const zemtra::Error& e = answer.error();
    std::string text = zemtra::failure_summary(e);
    if (!e.cause.empty()) text += " (" + e.cause + ")";
    return lumo::unexpected(text + index_hint(e));
  }
  return answer->hits_size();
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::vector<DiagnoseStep> diagnose(const zemtra::StoreConfig& config,
                                   const DiagnoseOptions& options) {
  std::vector<DiagnoseStep> steps;
  // Each step is reported as it ends: a store that does not answer keeps a step waiting for
  // its whole time limit, and the steps before it should be on the screen meanwhile.
  const auto add = [&](DiagnoseStep step) {
    steps.push_back(std::move(step));
    if (options.on_step) options.on_step(steps.back());
  };
  const auto skip_rest = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) add({std::string(n), StepOutcome::skipped, ""});
    for (const auto& p : kProbes) add({std::string(p.index), StepOutcome::skipped, ""});
    add({"data", StepOutcome::skipped, ""});
  };

  // settings
  {
    std::vector<std::string> missing;
    if (config.tenant.empty()) missing.push_back("tenant");
    if (config.bucket.empty()) missing.push_back("bucket");
    if (config.client_id.empty()) missing.push_back("client id");
    if (config.client_secret.empty()) missing.push_back("client secret");
    auto tls = zemtra::check_tls_settings(config.tls);
    if (!missing.empty() || !tls) {
      std::string why;
      for (const auto& m : missing) why += (why.empty() ? "" : ", ") + m;
      if (!why.empty()) why += missing.size() == 1 ? " is empty" : " are empty";
      if (!tls) why += (why.empty() ? "" : "; ") + tls.error().message;
      add(failed("settings", why));
      skip_rest({"endpoint", "resolve", "tcp", "tls", "channel", "credentials"});
      return steps;
    }
    std::string tls_text = config.tls.ca_cert ? "configured CA" : "system trust store";
    tls_text += config.tls.client_cert ? ", client certificate" : ", no client certificate";
    if (!config.tls.server_name.empty()) tls_text += ", server name " + config.tls.server_name;
    add(ok("settings", "tenant " + config.tenant + ", bucket " + config.bucket +
                                       ", client id " + config.client_id +
                                       ", secret set; TLS: " + tls_text));
  }

  // endpoint
  auto endpoint = zemtra::parse_endpoint(config.endpoint);
  if (!endpoint) {
    add(failed("endpoint", error_text(endpoint.error())));
    skip_rest({"resolve", "tcp", "tls", "channel", "credentials"});
    return steps;
  }
  add(ok("endpoint", std::string(endpoint->tls ? "https (TLS)" : "http (plaintext, loopback)") +
                                     " to " + endpoint->host + " port " +
                                     std::to_string(endpoint->port)));

  // resolve: c-ares, as the plugin resolves (never glibc's getaddrinfo, which a static
  // executable cannot use reliably)
  auto addresses = net::lookup_host(endpoint->host, endpoint->port,
                                       Clock::now() + options.step_timeout);
  if (!addresses) {
    add(failed("resolve", error_text(addresses.error())));
    skip_rest({"tcp", "tls", "channel", "credentials"});
    return steps;
  }
  {
    std::string list;
    for (const auto& a : *addresses) list += (list.empty() ? "" : ", ") + a.text();
    add(ok("resolve", endpoint->host + " -> " + list));
  }

  // tcp: the first address that accepts, as the channel would use
  Socket sock;
  std::string tcp_errors;
  const net::Address* reached = nullptr;
  for (const auto& a : *addresses) {
    Socket attempt;
    if (auto c = connect_tcp(attempt, a, options.step_timeout); !c) {
      tcp_errors += (tcp_errors.empty() ? "" : "; ") + a.text() + ": " + c.error();
      continue;
    }
    std::swap(sock.fd, attempt.fd);
    reached = &a;
    break;
  }
  if (reached == nullptr) {
    add(failed("tcp", tcp_errors));
    skip_rest({"tls", "channel", "credentials"});
    return steps;
  }
  add(ok("tcp", "connected to " + reached->text()));

  // tls
  if (endpoint->tls) {
    auto handshake = tls_handshake(sock.fd, config, *endpoint, options.step_timeout);
    if (!handshake) {
      add(failed("tls", handshake.error()));
      skip_rest({"channel", "credentials"});
      return steps;
    }
    add(ok("tls", *handshake));
  } else {
    add({"tls", StepOutcome::skipped, "plaintext http to a loopback address"});
  }
  close(sock.fd);
  sock.fd = -1;

  // channel: the plugin's own
  zemtra::ConnectionOptions copts;
  copts.connect_timeout = options.step_timeout;
  auto conn = zemtra::open_connection(config, copts);
  if (!conn) {
    add(failed("channel", error_text(conn.error())));
    skip_rest({"credentials"});
    return steps;
  }
  add(ok("channel", "gRPC channel ready"));

  // credentials
  auto token = zemtra::bearer_token(*conn, Clock::now() + conn->options().exchange_timeout);
  if (!token) {
    std::string why = error_text(token.error());
    if (token.error().status_code == grpc::StatusCode::UNAUTHENTICATED ||
        token.error().status_code == grpc::StatusCode::PERMISSION_DENIED) {
      why += "; check the client id and client secret";
    }
    add(failed("credentials", why));
    skip_rest({});
    return steps;
  }
  add(ok("credentials", "bearer token received for client id " + config.client_id));

  // one bounded read per index
  const std::int64_t end = now_ms();
  const std::int64_t start = end - options.window.count();
  int with_records = 0;
  bool any_failed = false;
  for (const auto& probe : kProbes) {
    auto hits = read_index(*conn, probe, start, end);
    if (!hits) {
      add(failed(std::string(probe.index), hits.error()));
      any_failed = true;
      continue;
    }
    if (*hits > 0) ++with_records;
    add(ok(std::string(probe.index), *hits > 0 ? "readable, holds records of the last hour"
                                                           : "readable, no records in the last hour"));
  }
  if (any_failed) {
    add({"data", StepOutcome::skipped, ""});
  } else if (with_records == 0) {
    add(failed("data", "no index holds a record of the last hour in tenant " +
                                       config.tenant + ", bucket " + config.bucket +
                                       ": check the bucket, and that collectors write to it"));
  } else {
    add(ok("data", std::to_string(with_records) + " of 3 indexes hold records of the last hour"));
  }
  return steps;
}

bool diagnosis_failed(const std::vector<DiagnoseStep>& steps) {
  for (const auto& s : steps) {
    if (s.outcome == StepOutcome::failed) return true;
  }
  return false;
}

void print_step(std::ostream& out, const DiagnoseStep& s) {
  const char* word = s.outcome == StepOutcome::ok       ? "ok     "
                     : s.outcome == StepOutcome::failed ? "FAILED "
                                                        : "skipped";
  out << "  " << word << "  " << s.name;
  if (!s.detail.empty()) {
    out << std::string(s.name.size() < 22 ? 22 - s.name.size() : 0, ' ') << "  " << s.detail;
  }
  out << std::endl;  // flushed: the next step may take a while
}

void print_summary(std::ostream& out, const std::vector<DiagnoseStep>& steps) {
  for (const auto& s : steps) {
    if (s.outcome == StepOutcome::failed) {
      out << "failed at step " << s.name << ": " << s.detail << "\n";
      return;
    }
  }
  out << "all steps passed\n";
}

void print_diagnosis(std::ostream& out, const zemtra::StoreConfig& config,
                     const std::vector<DiagnoseStep>& steps) {
  out << "diagnose " << (config.endpoint.empty() ? "(no endpoint)" : config.endpoint) << "\n";
  for (const auto& s : steps) print_step(out, s);
  print_summary(out, steps);
}

}  // namespace lumo::tools
