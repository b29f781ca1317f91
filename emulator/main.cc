// lumo-zemtra-emulator: a stand-in Zemtra store for tests, benchmarks and the demo.
//
// Writes "listening HOST:PORT" as its first line on stdout once it serves, logs to stderr,
// and exits 0 on SIGTERM or SIGINT.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "emulator/seed.h"
#include "emulator/server.h"

namespace {

using namespace lumo::emulator;

constexpr const char* kUsage = R"(usage: lumo-zemtra-emulator [options]
  --listen HOST:PORT        loopback address to serve on (default 127.0.0.1:0, port chosen by the OS)
  --tls-cert FILE --tls-key FILE
                            serve TLS with this PEM certificate chain and key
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

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

bool parse_u64(const std::string& s, uint64_t& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 19) return false;
  out = std::stoull(s);
  return true;
}

bool add_client(const std::string& spec, std::vector<ClientCredential>& clients) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) return false;
  clients.push_back({spec.substr(0, colon), spec.substr(colon + 1)});
  return true;
}

int usage_error(const std::string& message) {
  std::cerr << "lumo-zemtra-emulator: " << message << "\n" << kUsage;
  return 2;
}

int run(int argc, char** argv) {
  // Signals are taken by one thread with sigwait, so the server threads never see them. They
  // are blocked from the start: a stop request during a long load is served once serving
  // begins, and still ends the process cleanly.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  std::vector<std::string> data_dirs;
  bool seed = false;
  SeedOptions seed_options;
  std::optional<int64_t> seed_end;
  std::string cert_file, key_file;
  uint64_t lifetime = 3600;

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    uint64_t n = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--seed") {
      seed = true;
    } else if (!value(v)) {
      return usage_error(arg.starts_with("--") ? "missing value for " + arg : "unknown argument " + arg);
    } else if (arg == "--listen") {
      options.listen = v;
    } else if (arg == "--tls-cert") {
      cert_file = v;
    } else if (arg == "--tls-key") {
      key_file = v;
    } else if (arg == "--client") {
      if (!add_client(v, options.clients)) return usage_error("--client needs ID:SECRET");
    } else if (arg == "--client-file") {
      std::string text;
      if (!read_file(v, text)) return usage_error("cannot read " + v);
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (!add_client(line, options.clients)) return usage_error("lines of " + v + " must be ID:SECRET");
      }
    } else if (arg == "--token-lifetime-s") {
      if (!parse_u64(v, lifetime) || lifetime > 10 * 365 * 86400ULL) return usage_error("invalid --token-lifetime-s");
    } else if (arg == "--tenant") {
      options.tenants.push_back(v);
    } else if (arg == "--bucket") {
      options.buckets.push_back(v);
    } else if (arg == "--data") {
      data_dirs.push_back(v);
    } else if (arg == "--seed-end-ms") {
      if (!parse_u64(v, n) || n > static_cast<uint64_t>(INT64_MAX)) return usage_error("invalid --seed-end-ms");
      seed_end = static_cast<int64_t>(n);
      seed = true;
    } else if (arg == "--seed-logs") {
      if (!parse_u64(v, n)) return usage_error("invalid --seed-logs");
      seed_options.extra_logs = n;
      seed = true;
    } else if (arg == "--log-body-bytes") {
      if (!parse_u64(v, n) || n > 262144) return usage_error("invalid --log-body-bytes");
      seed_options.log_body_bytes = n;
    } else if (arg == "--seed-traces") {
      if (!parse_u64(v, n)) return usage_error("invalid --seed-traces");
      seed_options.extra_traces = n;
      seed = true;
    } else if (arg == "--fault") {
      auto f = parse_fault_spec(v);
      if (!f) return usage_error("--fault " + v + ": " + f.error());
      options.faults.push_back(std::move(*f));
    } else {
      return usage_error("unknown argument " + arg);
    }
  }
  if (options.tenants.empty()) options.tenants.push_back("demo");
  if (options.buckets.empty()) options.buckets.push_back("telemetry");
  options.token_lifetime = std::chrono::seconds(lifetime);
  if (options.clients.empty())
    return usage_error("at least one --client ID:SECRET (or --client-file) is required");
  if (!cert_file.empty() || !key_file.empty()) {
    std::string cert, key;
    if (cert_file.empty() || key_file.empty()) return usage_error("--tls-cert and --tls-key go together");
    if (!read_file(cert_file, cert)) return usage_error("cannot read " + cert_file);
    if (!read_file(key_file, key)) return usage_error("cannot read " + key_file);
    options.tls_cert_pem = cert;
    options.tls_key_pem = key;
  }
  if (auto ok = check_loopback_listen(options.listen); !ok) return usage_error(ok.error());

  auto store = std::make_shared<RecordStore>();
  Owner owner{options.tenants.front(), options.buckets.front()};
  for (const auto& dir : data_dirs) {
    auto n = load_directory(*store, owner, dir);
    if (!n) {
      std::cerr << "lumo-zemtra-emulator: " << n.error() << "\n";
      return 1;
    }
    std::cerr << "lumo-zemtra-emulator: loaded " << *n << " records from " << dir << "\n";
  }
  if (seed) {
    seed_options.owner = owner;
    seed_options.end_ms = seed_end.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
    auto s = seed_store(*store, seed_options);
    if (!s) {
      std::cerr << "lumo-zemtra-emulator: seed failed: " << s.error() << "\n";
      return 1;
    }
    std::cerr << "lumo-zemtra-emulator: seeded " << s->logs << " logs, " << s->spans << " spans in " << s->traces
              << " traces, " << s->metric_points << " metric points ending at " << seed_options.end_ms << "\n";
  }

  std::string host = options.listen.substr(0, options.listen.rfind(':'));
  Emulator emulator(std::move(options), store);
  auto port = emulator.start();
  if (!port) {
    std::cerr << "lumo-zemtra-emulator: " << port.error() << "\n";
    return 1;
  }
  std::printf("listening %s:%d\n", host.c_str(), *port);
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    emulator.shutdown();
  });
  emulator.wait();
  waiter.join();
  return 0;
}

}  // namespace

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
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) return 1;
  }
  args.push_back(nullptr);
  try {
    return run(static_cast<int>(args.size()) - 1, args.data());
  } catch (const std::exception& e) {
    std::cerr << "lumo-zemtra-emulator: " << e.what() << "\n";
    return 1;
  }
}
