/*
 * Turns the command line into an Options value, or ends the process with a reason, the usage text
 * and status 2. parse_args walks the arguments once and then checks what can only be judged when
 * all of them are known: the command, the certificate pair and the plugin path. Numbers and times
 * are parsed strictly, with leftovers and overflow refused. The time and file helpers are shared
 * with the code that builds requests, so mistakes in a request file end the same way.
 */
#include "tools/lumo_host_flags.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <string_view>

namespace lumo::tools::host {
namespace {

// usage() prints this on standard error after the reason, and --help prints it on standard output.
constexpr const char* kUsage =
    "usage: lumo-host [--plugin PATH] [--json] [--max-rows N] [--plugin-stderr FILE]\n"
    "  [--endpoint URL] [--tenant T] [--bucket B] [--client-id ID]\n"
    "  [--client-secret-env VAR | --client-secret-file FILE] [--settings JSON]\n"
    "  [--tls-ca-cert-file PEM] [--tls-client-cert-file PEM --tls-client-key-file PEM]\n"
    "  [--server-name NAME]\n"
    "  [--org-id N] [--uid UID] [--last-updated-ms N] [--no-datasource]\n"
    "  query [--query JSON]... [--from T] [--to T] [--max-data-points N] [--interval-ms N]\n"
    "  query --file REQUEST.json\n"
    "  health | collect-metrics | resource [--path P] [--url U] [--method M]\n"
    "  diagnose   (each step the plugin takes, with the cause of the first that fails)\n"
    "  --help\n"
    "times: epoch milliseconds, now, now-<n>{ms,s,m,h,d}\n";

// A whole decimal number, nothing before or after it, within the type's range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so comparing end with the end of the
  // text is what refuses "12x". A value too large for the type comes back as an error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Parses a numeric flag or ends in usage(). With min 1, the text "0" gives "is not a whole number
// of at least 1"; when min is the type's own lowest value, the bound is left out of the message.
template <typename T>
T number_flag(const std::string& flag, const std::string& text, T min = std::numeric_limits<T>::min()) {
  auto value = parse_number<T>(text);
  if (!value || *value < min) {
    std::string bound =
        min == std::numeric_limits<T>::min() ? "" : " of at least " + std::to_string(min);
    usage("bad value for " + flag + ": \"" + text + "\" is not a whole number" + bound);
  }
  return *value;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads a time flag: epoch milliseconds, "now" or "now-<n><unit>". Nothing is returned for any
// other text or a value that would overflow, so a typo never becomes some far-off instant.
std::optional<std::int64_t> parse_time(const std::string& s) {
  if (s == "now") return now_ms();
  if (s.rfind("now-", 0) == 0) {
    std::string_view rest(s);
    rest.remove_prefix(4);
    // The digits are split from the unit so that the whole remainder must match: "ms" is not taken
    // for "m", and "now-5" fails for lack of a unit. "now-" has no digits and fails in
    // parse_number.
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    auto n = parse_number<std::int64_t>(rest.substr(0, digits));
    std::string_view unit = rest.substr(digits);
    std::int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60'000
                       : unit == "h" ? 3'600'000 : unit == "d" ? 86'400'000 : -1;
    // Dividing the limit avoids doing the very multiplication that could overflow. For days the
    // largest accepted count is 106751991167. The test for an unknown unit has to come before the
    // division, so that the -1 never acts as a scale.
    if (!n || scale < 0 || *n > std::numeric_limits<std::int64_t>::max() / scale) {
      return std::nullopt;
    }
    // For "now-90m" this takes 90 * 60000 = 5400000 ms from the current time.
    return now_ms() - *n * scale;
  }
  // Plain numbers may be negative, which means instants before 1970.
  return parse_number<std::int64_t>(s);
}

// Drops every line ending at the end of the text, so "abc\r\n" becomes "abc"; spaces are kept. It
// is used for the client secret, where an editor's final newline would otherwise become part of
// the secret.
std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Looks for an executable plugin relative to the folder of the running lumo-host: two levels up,
// one level up, then beside it. If none is there, it returns a path relative to the current
// directory, without checking that it exists.
std::string default_plugin() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string self(buf, static_cast<std::size_t>(n));
    std::string dir = self.substr(0, self.rfind('/'));
    for (const char* rel : {"/../../dist/gpx_lumo_linux_amd64", "/../dist/gpx_lumo_linux_amd64",
                            "/dist/gpx_lumo_linux_amd64"}) {
      std::string p = dir + rel;
      if (access(p.c_str(), X_OK) == 0) return p;
    }
  }
  return "dist/gpx_lumo_linux_amd64";
}

}  // namespace

// Because this never returns, callers can read an optional right after testing it, with no else
// branch.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "lumo-host: " << why << "\n" << kUsage;
  std::exit(2);
}

std::int64_t time_flag(const std::string& flag, const std::string& text) {
  auto t = parse_time(text);
  if (!t) {
    usage("bad value for " + flag + ": \"" + text +
          "\" is not epoch milliseconds, now or now-<n>{ms,s,m,h,d}");
  }
  return *t;
}

// Binary mode keeps the bytes as they are. An empty file gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Options parse_args(int argc, char** argv) {
  Options o;
  // Takes the argument after a flag and moves the loop's index past it, even if it starts with
  // dashes. A flag at the very end of the line is a usage error.
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  // Flags may stand before or after the command. A repeated flag overwrites the earlier value,
  // except --query, which adds another query. --from and --to are checked here but kept as text;
  // they become instants when the request is built.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << "lumo-host: starts the plugin as Grafana does and sends it one call\n" << kUsage;
      std::exit(0);
    }
    if (a == "--plugin") o.plugin = need(i);
    else if (a == "--json") o.json = true;
    else if (a == "--max-rows") o.max_rows = number_flag<std::size_t>(a, need(i));
    else if (a == "--plugin-stderr") o.stderr_path = need(i);
    else if (a == "--no-datasource") o.no_datasource = true;
    else if (a == "--org-id") o.org_id = number_flag<std::int64_t>(a, need(i));
    else if (a == "--uid") o.uid = need(i);
    else if (a == "--last-updated-ms") o.last_updated_ms = number_flag<std::int64_t>(a, need(i));
    else if (a == "--endpoint") o.endpoint = need(i);
    else if (a == "--tenant") o.tenant = need(i);
    else if (a == "--bucket") { o.bucket = need(i); o.bucket_set = true; }
    else if (a == "--client-id") o.client_id = need(i);
    // Secrets come from the environment or a file, never from the command line that every
    // user of the machine can read in the process list.
    // An unset variable is a mistake worth stopping for: sending an empty secret would only
    // come back as a failed token exchange, far from its cause.
    else if (a == "--client-secret-env") {
      std::string name = need(i);
      const char* v = std::getenv(name.c_str());
      if (!v) usage("environment variable " + name + " (--client-secret-env) is not set");
      o.client_secret = v;
    } else if (a == "--client-secret-file") o.client_secret = trim_newline(read_file(need(i)));
    else if (a == "--settings") o.settings_json = need(i);
    // PEM texts come from files, like the secret: a key is as secret as the client secret.
    else if (a == "--tls-ca-cert-file") o.tls_ca_cert = read_file(need(i));
    else if (a == "--tls-client-cert-file") o.tls_client_cert = read_file(need(i));
    else if (a == "--tls-client-key-file") o.tls_client_key = read_file(need(i));
    else if (a == "--server-name") o.server_name = need(i);
    else if (a == "--query") o.queries.push_back(need(i));
    else if (a == "--file") o.request_file = need(i);
    else if (a == "--from") { o.from = need(i); time_flag(a, o.from); }
    else if (a == "--to") { o.to = need(i); time_flag(a, o.to); }
    else if (a == "--max-data-points") o.max_data_points = number_flag<std::int64_t>(a, need(i), 1);
    else if (a == "--interval-ms") o.interval_ms = number_flag<std::int64_t>(a, need(i), 0);
    else if (a == "--path") o.path = need(i);
    else if (a == "--url") o.url = need(i);
    else if (a == "--method") o.method = need(i);
    else if (a.rfind("--", 0) == 0) usage("unknown flag " + a);
    else if (o.command.empty()) o.command = a;
    else usage("unexpected argument " + a);
  }
  if (o.command.empty()) usage("no command");
  // An unknown command is refused here, before a plugin process is started for nothing.
  if (o.command != "query" && o.command != "health" && o.command != "collect-metrics" &&
      o.command != "resource" && o.command != "diagnose") {
    usage("unknown command " + o.command);
  }
  // A certificate without its key, or the reverse, could not be presented, so one alone is
  // refused.
  if (o.tls_client_cert.has_value() != o.tls_client_key.has_value()) {
    usage("--tls-client-cert-file and --tls-client-key-file go together");
  }
  if (o.plugin.empty()) o.plugin = default_plugin();
  return o;
}

}  // namespace lumo::tools::host
