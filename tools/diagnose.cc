/*
 * Checks a store connection stage by stage and records what each stage found. diagnose() runs
 * settings, endpoint, resolve, tcp, tls, channel, credentials, the index reads and a verdict on
 * their data in a fixed order, since later stages use what earlier ones produced: the addresses,
 * the socket, the open connection. Up to the credentials a failure ends the run and the remaining
 * steps are entered as skipped, while one failed index read does not stop the others. Helpers in
 * the unnamed namespace turn the different error types into one line of text. The print functions
 * only read the finished steps, so they can be used during a run or after it.
 */
#include "tools/diagnose.h"

#include <cstring>
#include <string_view>

#include "access/index_query.h"
#include "access/store_calls.h"
#include "net/abort.h"
#include "net/connect.h"
#include "net/lookup.h"
#include "tools/diagnose_tls.h"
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

// Connects within `timeout`; the error names what the peer or the network said.
lumo::expected<net::Socket, std::string> connect_tcp(const net::Address& a,
                                                     std::chrono::milliseconds timeout) {
  // Nothing raises this signal, so the wait ends only with a connection, an error or the deadline.
  const net::AbortSignal never;
  auto s = net::connect_tcp(a, net::Waiter(never, Clock::now() + timeout));
  if (s) return *std::move(s);
  // A timeout gets its own text with the limit in it: 10'000 gives "no answer within 10000 ms".
  // Other failures are worded by strerror from their error number.
  if (s.error().wait == net::Waiter::Result::timed_out) {
    return lumo::unexpected("no answer within " + std::to_string(timeout.count()) + " ms");
  }
  return lumo::unexpected(std::string(std::strerror(s.error().error)));
}

// ---------------------------------------------------------------------------------------------
// index reads

struct IndexProbe {
  std::string_view index;
  std::string_view time_field;
};
// The order here is the order of the index steps, whether they run or are skipped. Each index has
// its own time field name, which must match what the index stores. The "of 3 indexes" text of the
// data step counts these rows, so change both together.
constexpr IndexProbe kProbes[] = {
    {"lumo_logs_v2", "timestamp_ms"},
    {"lumo_spans_v2", "start_ms"},
    {access::kMetricPointsIndex, "timestamp_ms"},
};

// What the usual refusals of an index read mean for the settings.
std::string index_hint(const zemtra::Error& e) {
  // Each hint starts with its own "; " so that the caller can append it directly; other codes add
  // nothing.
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

// Returns the number of hits or a printable error. The query is limited to one hit, so the number
// says whether the window holds a record, not how many.
lumo::expected<int, std::string> read_index(const zemtra::StoreConnection& conn,
                                            const IndexProbe& probe, std::int64_t start_ms,
                                            std::int64_t end_ms) {
  std::vector<zemtra::CheckedPredicate> leaves;
  // The two comparisons form a half-open window: a record stamped start_ms matches, one stamped
  // end_ms does not.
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
  // Wall-clock time since the epoch, because it is compared with time fields of stored records.
  // The steady Clock above serves deadlines only and cannot replace it.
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
    // Stored before it is reported: the callback gets a reference into the vector, which a later
    // push_back may invalidate, so it must copy what it wants to keep.
    steps.push_back(std::move(step));
    if (options.on_step) options.on_step(steps.back());
  };
  // Takes the names between the failed step and the index reads, then adds the indexes and "data"
  // itself. Every early return thus yields the same eleven steps, in the same order, as a full
  // run.
  const auto skip_rest = [&](std::initializer_list<std::string_view> names) {
    for (auto n : names) add({std::string(n), StepOutcome::skipped, ""});
    for (const auto& p : kProbes) add({std::string(p.index), StepOutcome::skipped, ""});
    add({"data", StepOutcome::skipped, ""});
  };

  // settings
  {
    // All empty fields and a TLS error are gathered before failing, so one run shows them
    // together. An empty tenant and bucket give "tenant, bucket are empty", a lone tenant "tenant
    // is empty", and a TLS message follows after "; ".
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
    // "secret set" holds here because an empty client secret has already returned above.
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
  net::Socket sock;
  std::string tcp_errors;
  // Points into `addresses`, which outlives it; null after the loop means that no address
  // accepted.
  const net::Address* reached = nullptr;
  // Each address gets the full step timeout, so two silent ones take 20 s at the default of 10 s.
  // Their errors are shown only if none accepts.
  for (const auto& a : *addresses) {
    auto c = connect_tcp(a, options.step_timeout);
    if (!c) {
      tcp_errors += (tcp_errors.empty() ? "" : "; ") + a.text() + ": " + c.error();
      continue;
    }
    sock = *std::move(c);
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
    // The handshake runs over the connection the tcp step made, so `sock` must stay open until
    // here.
    auto handshake = probe_tls(sock.fd(), config, *endpoint, options.step_timeout);
    if (!handshake) {
      add(failed("tls", handshake.error()));
      skip_rest({"channel", "credentials"});
      return steps;
    }
    add(ok("tls", *handshake));
  } else {
    add({"tls", StepOutcome::skipped, "plaintext http to a loopback address"});
  }
  // The probe's connection ends here; open_connection is given only the settings and makes its
  // own.
  sock.reset();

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
    // Only these two codes point at the identity; for others, such as an unreachable store, the
    // hint would mislead.
    if (token.error().status_code == grpc::StatusCode::UNAUTHENTICATED ||
        token.error().status_code == grpc::StatusCode::PERMISSION_DENIED) {
      why += "; check the client id and client secret";
    }
    add(failed("credentials", why));
    // No named step lies between the credentials and the index reads, but those and "data" still
    // have to be entered as skipped.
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
      // The reads do not depend on each other, so the remaining indexes are still tried.
      continue;
    }
    if (*hits > 0) ++with_records;
    add(ok(std::string(probe.index), *hits > 0 ? "readable, holds records of the last hour"
                                                           : "readable, no records in the last hour"));
  }
  // With an index unread, the count cannot tell whether the bucket is empty, so no verdict is
  // given. If all are readable but hold nothing, the step counts as failed, and so does the
  // diagnosis.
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
    // Skipped steps do not count: a plaintext endpoint skips tls and can still pass.
    if (s.outcome == StepOutcome::failed) return true;
  }
  return false;
}

void print_step(std::ostream& out, const DiagnoseStep& s) {
  // The words are padded to seven characters so that the names line up.
  const char* word = s.outcome == StepOutcome::ok       ? "ok     "
                     : s.outcome == StepOutcome::failed ? "FAILED "
                                                        : "skipped";
  out << "  " << word << "  " << s.name;
  if (!s.detail.empty()) {
    // Pads the name to 22 columns: "tcp" gets 19 spaces. The comparison keeps the unsigned
    // subtraction from wrapping on a longer name.
    out << std::string(s.name.size() < 22 ? 22 - s.name.size() : 0, ' ') << "  " << s.detail;
  }
  out << std::endl;  // flushed: the next step may take a while
}

void print_summary(std::ostream& out, const std::vector<DiagnoseStep>& steps) {
  for (const auto& s : steps) {
    if (s.outcome == StepOutcome::failed) {
      // Several index reads can fail in one run; only the first failure is named here.
      out << "failed at step " << s.name << ": " << s.detail << "\n";
      return;
    }
  }
  out << "all steps passed\n";
}

// Prints every step itself, so it suits a run whose on_step did not already print them.
void print_diagnosis(std::ostream& out, const zemtra::StoreConfig& config,
                     const std::vector<DiagnoseStep>& steps) {
  out << "diagnose " << (config.endpoint.empty() ? "(no endpoint)" : config.endpoint) << "\n";
  for (const auto& s : steps) print_step(out, s);
  print_summary(out, steps);
}

}  // namespace lumo::tools
