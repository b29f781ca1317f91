// lumo-zemtra-emulator: a stand-in Zemtra store for tests, benchmarks and the demo.
//
// Writes "listening HOST:PORT" as its first line on stdout once it serves, logs to stderr,
// and exits 0 on SIGTERM or SIGINT.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/expected.h"
#include "emulator/seed.h"
#include "emulator/server.h"

namespace {

using namespace lumo::emulator;

// Printed on stdout for --help and on stderr below the message of a usage error. The flags listed
// here are matched by name in parse_flags and apply_flag, so a new flag has to be added in both
// places.
constexpr const char* kUsage = R"(usage: lumo-zemtra-emulator [options]
  --listen HOST:PORT        loopback address to serve on (default 127.0.0.1:0, port chosen by the OS)
  --tls-cert FILE --tls-key FILE
                            serve TLS with this PEM certificate chain and key
  --tls-client-ca FILE      with TLS: require client certificates signed by these PEM CAs
  --client ID:SECRET        client credentials accepted by the exchange (repeatable)
  --client-file FILE        more client credentials, one ID:SECRET per line
  --token-lifetime-s N      lifetime of issued tokens in seconds (default 3600)
  --tenant T, --bucket B    accessible tenants and buckets (repeatable; default demo/telemetry);
                            the first pair owns loaded and seeded records
  --data DIR                load *.jsonl / *.ndjson files (repeatable)
  --seed                    load the built-in data set ending now
  --seed-end-ms MS          ... ending at this time instead (deterministic)
  --seed-logs N             add N more log records to the seed
  --log-body-bytes B        ... each with a body of B bytes
  --seed-traces N           add N more traces to the seed
  --fault SPEC              inject a fault from the start: METHOD:KIND[:key=value,...]
)";

constexpr std::uint64_t kMaxTokenLifetimeS = 10 * 365 * 86400ULL;
// The largest value accepted for --log-body-bytes, 256 KiB, with the limit itself allowed.
constexpr std::uint64_t kMaxLogBodyBytes = 262144;

// Reads the whole file without newline conversion. A file that cannot be opened gives false and
// leaves out untouched, while an empty file gives true and an empty string.
bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool parse_u64(const std::string& s, std::uint64_t& out) {
  // stoull alone would accept leading spaces and signs and throw on overflow. Digits only, and at
  // most 19 of them, rule that out, since 9999999999999999999 still fits. The price is that
  // 20-digit values are refused even where they would fit.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  out = std::stoull(s);
  return true;
}

bool add_client(const std::string& spec, std::vector<ClientCredential>& clients) {
  // Only the first colon separates, so a secret may contain more of them: a:b:c is ID a with
  // secret b:c. An empty ID or an empty secret is refused.
  std::size_t colon = spec.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) return false;
  clients.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
  return true;
}

// Exit status 2 marks a bad command line; failures while loading or starting exit with 1.
int usage_error(const std::string& message) {
  std::cerr << "lumo-zemtra-emulator: " << message << "\n" << kUsage;
  return 2;
}

// ---- flags -------------------------------------------------------------------------------

// What the command line asks for.
struct Flags {
  bool help = false;
  ServerOptions options;
  std::vector<std::string> data_dirs;
  bool seed = false;
  SeedOptions seed_options;
  // Empty means the data set ends at the current time, which load_store looks up just before
  // seeding.
  std::optional<std::int64_t> seed_end;
  // Only the paths are kept while flags are read. complete_options opens the files, so the TLS
  // flags may come in any order.
  std::string cert_file, key_file, client_ca_file;
  std::uint64_t lifetime = 3600;
};

lumo::expected<void, std::string> add_client_file(const std::string& path, std::vector<ClientCredential>& clients) {
  std::string text;
  if (!read_file(path, text)) return lumo::unexpected("cannot read " + path);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // getline leaves the carriage return of a CRLF file in place, where it would become part of
    // the secret.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // The message names the file but does not quote the line, which may hold a secret.
    if (!add_client(line, clients)) return lumo::unexpected("lines of " + path + " must be ID:SECRET");
  }
  return {};
}

// Counts and sizes given to the seed; any of them but the body size asks for the seed too.
lumo::expected<void, std::string> apply_seed_flag(const std::string& arg, const std::string& v, Flags& f) {
  std::uint64_t n = 0;
  if (!parse_u64(v, n)) return lumo::unexpected("invalid " + arg);
  if (arg == "--seed-end-ms") {
    // parse_u64 lets through values up to 9999999999999999999, above the int64 maximum of
    // 9223372036854775807. The check keeps the cast below from producing a negative time.
    if (n > static_cast<std::uint64_t>(INT64_MAX)) return lumo::unexpected("invalid " + arg);
    f.seed_end = static_cast<std::int64_t>(n);
  } else if (arg == "--seed-logs") {
    f.seed_options.extra_logs = n;
  } else if (arg == "--seed-traces") {
    f.seed_options.extra_traces = n;
  } else {  // --log-body-bytes
    if (n > kMaxLogBodyBytes) return lumo::unexpected("invalid " + arg);
    f.seed_options.log_body_bytes = n;
    return {};
  }
  f.seed = true;
  return {};
}

// One flag that takes a value; the error is the message shown above the usage.
lumo::expected<void, std::string> apply_flag(const std::string& arg, const std::string& v, Flags& f) {
  if (arg == "--listen") {
    f.options.listen = v;
  } else if (arg == "--tls-cert") {
    f.cert_file = v;
  } else if (arg == "--tls-key") {
    f.key_file = v;
  } else if (arg == "--tls-client-ca") {
    f.client_ca_file = v;
  } else if (arg == "--client") {
    if (!add_client(v, f.options.clients)) return lumo::unexpected(std::string("--client needs ID:SECRET"));
  } else if (arg == "--client-file") {
    return add_client_file(v, f.options.clients);
  } else if (arg == "--token-lifetime-s") {
    // Zero is accepted. parse_u64 writes straight into f.lifetime, so an over-long lifetime is
    // stored before it is refused, but the error ends the run.
    if (!parse_u64(v, f.lifetime) || f.lifetime > kMaxTokenLifetimeS)
      return lumo::unexpected(std::string("invalid --token-lifetime-s"));
  } else if (arg == "--tenant") {
    f.options.tenants.push_back(v);
  } else if (arg == "--bucket") {
    f.options.buckets.push_back(v);
  } else if (arg == "--data") {
    f.data_dirs.push_back(v);
  } else if (arg == "--seed-end-ms" || arg == "--seed-logs" || arg == "--log-body-bytes" || arg == "--seed-traces") {
    return apply_seed_flag(arg, v, f);
  } else if (arg == "--fault") {
    auto fault = parse_fault_spec(v);
    if (!fault) return lumo::unexpected("--fault " + v + ": " + fault.error());
    f.options.faults.push_back(std::move(*fault));
  } else {
    return lumo::unexpected("unknown argument " + arg);
  }
  return {};
}

// Defaults, and the checks that need every flag: clients, the TLS pair, the listen address.
lumo::expected<void, std::string> complete_options(Flags& f) {
  ServerOptions& options = f.options;
  // The defaults are added after parsing because --tenant and --bucket append. Set any earlier,
  // they would stay in front of the given names and own the loaded records.
  if (options.tenants.empty()) options.tenants.push_back("demo");
  if (options.buckets.empty()) options.buckets.push_back("telemetry");
  options.token_lifetime = std::chrono::seconds(f.lifetime);
  if (options.clients.empty())
    return lumo::unexpected(std::string("at least one --client ID:SECRET (or --client-file) is required"));
  // Either flag alone enters this block, so a certificate without a key, or the reverse, is
  // reported instead of being ignored.
  if (!f.cert_file.empty() || !f.key_file.empty()) {
    std::string cert, key;
    if (f.cert_file.empty() || f.key_file.empty())
      return lumo::unexpected(std::string("--tls-cert and --tls-key go together"));
    if (!read_file(f.cert_file, cert)) return lumo::unexpected("cannot read " + f.cert_file);
    if (!read_file(f.key_file, key)) return lumo::unexpected("cannot read " + f.key_file);
    options.tls_cert_pem = cert;
    options.tls_key_pem = key;
  }
  if (!f.client_ca_file.empty()) {
    std::string ca;
    // Testing the certificate is enough, because the block above has already refused a certificate
    // without a key.
    if (f.cert_file.empty()) return lumo::unexpected(std::string("--tls-client-ca needs --tls-cert"));
    if (!read_file(f.client_ca_file, ca)) return lumo::unexpected("cannot read " + f.client_ca_file);
    options.tls_client_ca_pem = ca;
  }
  return check_loopback_listen(options.listen);
}

// The command line, checked completely; stops at --help.
lumo::expected<Flags, std::string> parse_flags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Returning here skips complete_options, so --help works without any --client. An error in an
    // earlier flag is still reported first.
    if (arg == "--help" || arg == "-h") {
      f.help = true;
      return f;
    }
    // This flag takes no value, so it is handled before the check that another argument follows.
    if (arg == "--seed") {
      f.seed = true;
      continue;
    }
    if (i + 1 >= argc)
      return lumo::unexpected(arg.starts_with("--") ? "missing value for " + arg : "unknown argument " + arg);
    // The next argument is taken as the value whatever it looks like, even when it starts with
    // dashes, and the increment keeps the loop from reading it as a flag.
    if (auto ok = apply_flag(arg, argv[++i], f); !ok) return lumo::unexpected(ok.error());
  }
  if (auto ok = complete_options(f); !ok) return lumo::unexpected(ok.error());
  return f;
}

// ---- run ---------------------------------------------------------------------------------

// Loads the --data directories and the seed into the store, owned by the first tenant and
// bucket; the error is the line to log.
lumo::expected<void, std::string> load_store(RecordStore& store, Flags& f) {
  // front() needs non-empty lists, which complete_options ensures by adding the defaults.
  Owner owner{f.options.tenants.front(), f.options.buckets.front()};
  for (const auto& dir : f.data_dirs) {
    auto n = load_directory(store, owner, dir);
    if (!n) return lumo::unexpected(n.error());
    std::cerr << "lumo-zemtra-emulator: loaded " << *n << " records from " << dir << "\n";
  }
  if (!f.seed) return {};
  SeedOptions& seed = f.seed_options;
  seed.owner = owner;
  // The end time is fixed once and stored, so the line logged below shows the time the seed really
  // used, and passing it to --seed-end-ms asks for the same end.
  seed.end_ms = f.seed_end.value_or(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  auto s = seed_store(store, seed);
  if (!s) return lumo::unexpected("seed failed: " + s.error());
  std::cerr << "lumo-zemtra-emulator: seeded " << s->logs << " logs, " << s->spans << " spans in " << s->traces
            << " traces, " << s->metric_points << " metric points ending at " << seed.end_ms << "\n";
  return {};
}

// Serves until SIGTERM or SIGINT arrives.
int serve(ServerOptions options, std::shared_ptr<RecordStore> store, const sigset_t& stop_signals) {
  // The host is taken before options is moved into the emulator. Cutting at the last colon keeps
  // colons inside the host, so [::1]:0 gives [::1].
  std::string host = options.listen.substr(0, options.listen.rfind(':'));
  Emulator emulator(std::move(options), std::move(store));
  auto port = emulator.start();
  if (!port) {
    std::cerr << "lumo-zemtra-emulator: " << port.error() << "\n";
    return 1;
  }
  // The port comes from start(), not from the option, so with port 0 the line shows the one that
  // was chosen.
  std::printf("listening %s:%d\n", host.c_str(), *port);
  // stdout is normally fully buffered when it is a pipe, so without the flush a launcher waiting
  // for this line could wait forever.
  std::fflush(stdout);

  // sigwait returns in an ordinary thread, so shutdown() runs outside any signal handler and is
  // free of a handler's restrictions.
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    emulator.shutdown();
  });
  emulator.wait();
  // The thread refers to emulator and stop_signals and must end before they go out of scope. It
  // ends only after a stop signal, so serve does not return 0 without one.
  waiter.join();
  return 0;
}

int run(int argc, char** argv) {
  // Signals are taken by one thread with sigwait, so the server threads never see them. They
  // are blocked from the start: a stop request during a long load is served once serving
  // begins, and still ends the process cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // New threads inherit this mask, so it has to be set before any thread is started. A thread with
  // these signals unblocked could take one with its default action and end the process at once.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writing to a connection or pipe whose other end is closed then fails with an error instead of
  // killing the process.
  signal(SIGPIPE, SIG_IGN);

  auto flags = parse_flags(argc, argv);
  if (!flags) return usage_error(flags.error());
  if (flags->help) {
    std::cout << kUsage;
    return 0;
  }
  auto store = std::make_shared<RecordStore>();
  // The store is filled before serving starts, so no client can see it half loaded.
  if (auto loaded = load_store(*store, *flags); !loaded) {
    std::cerr << "lumo-zemtra-emulator: " << loaded.error() << "\n";
    return 1;
  }
  // The options are moved out here, so flags must not be used for them afterwards.
  return serve(std::move(flags->options), std::move(store), stop_signals);
}

}  // namespace

// The launcher's flag is taken out before run sees the arguments, because parse_flags would treat
// it as a flag that needs a value.
int main(int argc, char** argv) {
  // --exit-with-parent (passed by the test launcher): a test double must not outlive the test
  // that started it, where an orphan would keep serving and hold the test runner's pipes open.
  std::vector<char*> args;
  bool exit_with_parent = false;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::string_view(argv[i]) == "--exit-with-parent") {
      exit_with_parent = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (exit_with_parent) {
    // The kernel sends SIGTERM when the parent ends, so the process stops the same way as on an
    // ordinary stop request.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that ended before the prctl call triggers no signal. Checking afterwards catches
    // that case, in which the process has been handed over to process 1.
    if (getppid() == 1) return 1;
  }
  // An argument vector ends with a null pointer by convention. It is not an argument, hence the
  // minus one in the count passed to run.
  args.push_back(nullptr);
  try {
    return run(static_cast<int>(args.size()) - 1, args.data());
  } catch (const std::exception& e) {
    std::cerr << "lumo-zemtra-emulator: " << e.what() << "\n";
    return 1;
  }
}
