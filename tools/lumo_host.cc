// lumo-host: starts the plugin executable exactly as Grafana does, sends one call built from
// flags or a request file, prints the answer as readable tables (or JSON with --json), and
// stops the plugin through its controller.
//
//   lumo-host --endpoint http://127.0.0.1:7070 --tenant t --client-id demo
//             --client-secret-env DEMO_SECRET query --query '{"signal":"logs"}' --from now-1h
//   (one command line)
//   lumo-host ... health
//   lumo-host ... resource --path metrics
//   lumo-host ... diagnose        (runs the plugin's steps itself and names the one that fails)
//
// Exit status: 0 when the call succeeded (a healthy check, every target answered), 1 when it
// failed (an unhealthy check, a failed target, a refused call, a failed diagnosis step), 2 for
// a bad command line.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "json/writer.h"
#include "pluginv2/backend.grpc.pb.h"
#include "grafana/arrow/reader.h"
#include "plugin/connection_cache.h"
#include "plugin/settings.h"
#include "tools/diagnose.h"
#include "tools/plugin_process.h"
#include "tools/query_request.h"

namespace {

using lumo::json::Value;

// Holds one parsed command line. parse_args fills it; settings_json and datasource_of turn its
// data source members into what the plugin receives, and the rest shapes the call and the
// printing. A request file may overwrite some members, which is why build_query works on a copy of
// its own.
struct Options {
  std::string plugin;
  bool json = false;
  // Limits the rows of each frame in the readable tables only; frame_json writes every row
  // whatever this says.
  std::size_t max_rows = 20;
  std::string stderr_path;
  std::string command;
  // datasource
  bool no_datasource = false;
  std::int64_t org_id = 1;
  std::string uid = "lumo";
  std::int64_t last_updated_ms = 1;
  std::string endpoint, tenant, bucket, client_id, client_secret, settings_json;
  // Tells an explicit --bucket "" from a missing flag: the first writes an empty bucket member
  // into the settings, the second writes none.
  bool bucket_set = false;
  // TLS of a private store: PEM texts read from files, and the server name
  std::optional<std::string> tls_ca_cert, tls_client_cert, tls_client_key;
  // Goes into the settings as serverName, and only when it is not empty.
  std::string server_name;
  // query
  std::vector<std::string> queries;
  // When set, the queries come from this file and the --query texts are not read. --from, --to,
  // --max-data-points and --interval-ms still fill in what a query in the file leaves out.
  std::string request_file;
  // Kept as text, not as an instant, so that "now" is worked out when a target is built.
  // parse_args has already checked the form of a value given by flag.
  std::string from = "now-1h", to = "now";
  std::int64_t max_data_points = 100, interval_ms = 1000;
  // resource
  std::string path = "metrics", url, method = "GET";
};

// Goes to stderr after a mistake and to stdout for --help. parse_args does not read it, so a new
// flag has to be added in both places.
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

// Every mistake on the command line ends here: one line saying what is wrong, the usage, and
// exit status 2, so that scripts can tell a bad invocation from a failed call (status 1).
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "lumo-host: " << why << "\n" << kUsage;
  // std::exit does not destroy the locals of the callers, a running PluginProcess among them, so
  // mistakes in the input have to be found before main starts the plugin.
  std::exit(2);
}

// A whole decimal number, nothing before or after it, within the type's range.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  if (text.empty()) return std::nullopt;
  // from_chars skips no blanks and takes no leading plus sign. It stops at the first character
  // that does not fit, so "12x" parses as 12 with end short of the text; the test of end below is
  // what refuses it. A value out of range comes back through ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Parses a flag's value or ends the program through usage, so callers always get a usable number.
// The bound is inclusive and is named in the message only when the caller sets one:
// --max-data-points 0 is refused as not being "of at least 1". For an unsigned T a minus sign
// already fails to parse.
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
    // Drops the four characters of "now-". What follows is split into leading digits and a unit:
    // "now-15m" gives 15 and "m", and "now-1h30m" gives 1 and "h30m", which matches no unit and is
    // refused.
    rest.remove_prefix(4);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    auto n = parse_number<std::int64_t>(rest.substr(0, digits));
    std::string_view unit = rest.substr(digits);
    // An unknown or missing unit gives -1, so "now-5" is refused instead of being read in some
    // default unit.
    std::int64_t scale = unit == "ms" ? 1 : unit == "s" ? 1000 : unit == "m" ? 60'000
                       : unit == "h" ? 3'600'000 : unit == "d" ? 86'400'000 : -1;
    // The order of the tests matters: scale has to be known as positive before it divides the
    // limit. The division checks the product without computing it, so the multiplication below
    // cannot overflow. "now-" alone has no digits, which leaves n empty.
    if (!n || scale < 0 || *n > std::numeric_limits<std::int64_t>::max() / scale) {
      return std::nullopt;
    }
    // For "now-2h" this takes 2 * 3,600,000 = 7,200,000 ms off the clock. The product is at most
    // the largest int64, so taking it from a clock past 1970 cannot overflow either.
    return now_ms() - *n * scale;
  }
  return parse_number<std::int64_t>(s);
}

// Turns a time text into epoch milliseconds or ends the program through usage. The flag argument
// only labels the message; load_request_file passes a description there instead of a flag.
std::int64_t time_flag(const std::string& flag, const std::string& text) {
  auto t = parse_time(text);
  if (!t) {
    usage("bad value for " + flag + ": \"" + text +
          "\" is not epoch milliseconds, now or now-<n>{ms,s,m,h,d}");
  }
  return *t;
}

// Returns the bytes of a file unchanged, binary mode included, so PEM texts keep their line ends.
// A file that cannot be opened is a usage error with exit status 2, not a failed call.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) usage("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Drops every line end at the end of a secret file, since editors and echo add one that is not
// part of the secret. Blanks and inner line breaks stay: "abc\r\n" becomes "abc", "a b " is
// unchanged.
std::string trim_newline(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Finds the plugin from the place of this program's own executable, not from the working
// directory, so that lumo-host can be called from anywhere. The first candidate that may be
// executed wins; if there is none, the last resort is a path relative to the working directory.
std::string default_plugin() {
  char buf[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length. A
  // result of -1 (no /proc, for example) skips the search.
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

Options parse_args(int argc, char** argv) {
  Options o;
  // Takes i by reference and moves it on to the value, so that the loop does not read the value as
  // an argument of its own. The next word is taken whatever it looks like, even when it starts
  // with "--".
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) usage(std::string("missing value after ") + argv[i]);
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Acts as soon as the loop reaches it, so a mistake further left on the line still ends with
    // status 2.
    if (a == "--help" || a == "-h") {
      std::cout << "lumo-host: starts the plugin as Grafana does and sends it one call\n" << kUsage;
      std::exit(0);
    }
    // The chain tests the known flags first, then any other word starting with "--", and takes a
    // bare word as the command last. Flags may therefore stand before or after the command, and a
    // mistyped flag is never taken for it.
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
      // getenv returns null only for a variable that is not set; one set to an empty text passes.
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
  if (o.command != "query" && o.command != "health" && o.command != "collect-metrics" &&
      o.command != "resource" && o.command != "diagnose") {
    usage("unknown command " + o.command);
  }
  // Compares whether the flags were given, not what the files hold: a certificate without its key,
  // or a key without its certificate, cannot authenticate a client.
  if (o.tls_client_cert.has_value() != o.tls_client_key.has_value()) {
    usage("--tls-client-cert-file and --tls-client-key-file go together");
  }
  if (o.plugin.empty()) o.plugin = default_plugin();
  return o;
}

// Builds the data source's JSON settings. A --settings text is returned as it stands and nothing
// is merged into it: the endpoint, tenant, bucket and server name flags then have no effect, and
// the two TLS switches have to be in that text. Without it, only the members that were given are
// written.
std::string settings_json(const Options& o) {
  if (!o.settings_json.empty()) return o.settings_json;
  std::string out;
  lumo::json::Writer w(out);
  w.begin_object();
  if (!o.endpoint.empty()) w.member("endpoint", o.endpoint);
  if (!o.tenant.empty()) w.member("tenant", o.tenant);
  if (o.bucket_set) w.member("bucket", o.bucket);
  if (!o.server_name.empty()) w.member("serverName", o.server_name);
  // The settings carry just the switch; datasource_of puts the PEM texts among the secure values.
  if (o.tls_client_cert) {
    w.key("tlsAuth");
    w.boolean(true);
  }
  if (o.tls_ca_cert) {
    w.key("tlsAuthWithCACert");
    w.boolean(true);
  }
  w.end_object();
  return out;
}

// Splits the options as a data source does: plain settings go into json_data, secrets into the
// secure map. Empty client values get no entry at all, so the plugin sees them as absent and not
// as empty. Calls and diagnose both build on this, so the flags mean the same to each.
lumo::tools::Datasource datasource_of(const Options& o) {
  lumo::tools::Datasource ds;
  ds.org_id = o.org_id;
  ds.uid = o.uid;
  ds.last_updated_ms = o.last_updated_ms;
  ds.json_data = settings_json(o);
  if (!o.client_id.empty()) ds.secure["clientId"] = o.client_id;
  if (!o.client_secret.empty()) ds.secure["clientSecret"] = o.client_secret;
  if (o.tls_ca_cert) ds.secure["tlsCACert"] = *o.tls_ca_cert;
  if (o.tls_client_cert) ds.secure["tlsClientCert"] = *o.tls_client_cert;
  if (o.tls_client_key) ds.secure["tlsClientKey"] = *o.tls_client_key;
  return ds;
}

void fill_context(const Options& o, pluginv2::PluginContext* ctx) {
  if (o.no_datasource) return lumo::tools::fill_context(ctx, o.org_id);
  lumo::tools::fill_context(ctx, datasource_of(o));
}

// A whole number from a request file; anything else (text, a fraction, a value beyond 64 bits)
// is refused like a bad flag instead of being cast into some other number.
std::int64_t whole_number(const Value& v, const std::string& what) {
  if (v.is_int64()) return v.as_int64();
  // Any value that is not a number becomes NaN, which fails both comparisons below and so ends in
  // the same refusal as a fraction.
  double d = v.is_number() ? v.to_double() : std::nan("");
  // The bound lies just inside the int64 range (about 9.22e18), which keeps the cast below
  // defined. Written as a negated range test, it also catches NaN, for which every comparison is
  // false. 1e3 passes as 1000, and 1.5 fails because trunc gives 1.
  if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d)) {
    usage("request file: " + what + " is not a whole number: " + lumo::json::to_json(v));
  }
  return static_cast<std::int64_t>(d);
}

// A request file: {"datasource": {...}, "queries": [{"refId", "from", "to", "maxDataPoints",
// "intervalMs", "query": {...}}]}; datasource members: orgId, uid, lastUpdatedMs, jsonData,
// secure (a map of names to values).
void load_request_file(Options& o, pluginv2::QueryDataRequest* req) {
  auto doc = lumo::json::parse_document(read_file(o.request_file), 256);
  if (!doc || !doc->is_object()) usage("request file is not a JSON object");
  // Three sources for a query's time: a missing member falls back to the --from or --to text, a
  // string follows the same grammar as the flags, and anything else has to be a whole number of
  // epoch milliseconds.
  auto time_of = [](const Value* v, const std::string& dflt) {
    if (!v) return time_flag("--from/--to", dflt);
    if (v->is_string()) return time_flag("a request file time", v->as_string());
    return whole_number(*v, "a query time");
  };
  // Gathered apart from the options, because datasource_of builds the secure map from the flags.
  // The file's values are laid over that map afterwards, so on an equal name the file wins.
  std::map<std::string, std::string> secure;
  if (const Value* ds = doc->find("datasource"); ds && ds->is_object()) {
    if (const Value* v = ds->find("orgId")) o.org_id = whole_number(*v, "orgId");
    if (const Value* v = ds->find("uid"); v && v->is_string()) o.uid = v->as_string();
    if (const Value* v = ds->find("lastUpdatedMs")) {
      o.last_updated_ms = whole_number(*v, "lastUpdatedMs");
    }
    // Stored as if it had come from --settings, so it replaces the whole settings object and the
    // endpoint, tenant and bucket flags no longer count.
    if (const Value* v = ds->find("jsonData")) o.settings_json = lumo::json::to_json(*v);
    if (const Value* v = ds->find("secure"); v && v->is_object()) {
      for (const auto& m : v->as_object()) {
        if (m.value.is_string()) secure[m.name] = m.value.as_string();
      }
    }
  }
  // With --no-datasource only the organisation reaches the plugin; settings and secure values from
  // the file are dropped.
  if (o.no_datasource) {
    lumo::tools::fill_context(req->mutable_plugincontext(), o.org_id);
  } else {
    lumo::tools::Datasource datasource = datasource_of(o);
    for (auto& [name, value] : secure) datasource.secure[name] = std::move(value);
    lumo::tools::fill_context(req->mutable_plugincontext(), datasource);
  }
  const Value* qs = doc->find("queries");
  if (!qs || !qs->is_array()) usage("request file has no queries array");
  int n = 0;
  for (const auto& q : qs->as_array()) {
    lumo::tools::Target t;
    const Value* ref = q.find("refId");
    // n counts every query, also those with a refId of their own, so a third query without one is
    // called C even if the first two are named.
    t.ref_id = ref && ref->is_string() ? ref->as_string() : std::string(1, char('A' + n % 26));
    t.from_ms = time_of(q.find("from"), o.from);
    t.to_ms = time_of(q.find("to"), o.to);
    const Value* mdp = q.find("maxDataPoints");
    t.max_data_points = mdp ? whole_number(*mdp, "maxDataPoints") : o.max_data_points;
    const Value* iv = q.find("intervalMs");
    t.interval_ms = iv ? whole_number(*iv, "intervalMs") : o.interval_ms;
    // A string body is sent as it is, which allows a query text that is not valid JSON; other
    // values are written out as JSON.
    if (const Value* body = q.find("query")) {
      t.json = body->is_string() ? body->as_string() : lumo::json::to_json(*body);
    }
    lumo::tools::add_target(req, t);
    ++n;
  }
}

void print_frame_table(const lumo::grafana::ReadFrame& f, std::size_t max_rows) {
  auto meta = [&](const char* k) {
    auto it = f.metadata.find(k);
    return it == f.metadata.end() ? std::string() : it->second;
  };
  std::cout << "  frame \"" << meta("name") << "\" (" << f.rows << " rows)\n";
  if (!meta("meta").empty()) std::cout << "    meta: " << meta("meta") << "\n";
  for (const auto& field : f.fields) {
    std::cout << "    field \"" << field.name << "\" " << field.type
              << (field.nullable ? " nullable" : "");
    if (auto it = field.metadata.find("labels"); it != field.metadata.end()) {
      std::cout << " labels " << it->second;
    }
    if (auto it = field.metadata.find("config"); it != field.metadata.end()) {
      std::cout << " config " << it->second;
    }
    std::cout << "\n";
  }
  // With 50 rows and a limit of 20 this prints 20 rows and then "... 30 more rows".
  std::size_t rows = std::min(f.rows, max_rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::cout << "    |";
    for (const auto& field : f.fields) {
      // A field may hold fewer values than the frame has rows; the missing cells print empty
      // instead of being read past the end.
      std::string v = r < field.size() ? field.value(r) : "";
      // Keeps a cell at 60 bytes at most: a value of 61 becomes its first 57 bytes and three dots.
      if (v.size() > 60) v = v.substr(0, 57) + "...";
      std::cout << " " << v << " |";
    }
    std::cout << "\n";
  }
  if (f.rows > rows) std::cout << "    ... " << (f.rows - rows) << " more rows\n";
}

// Writes one frame as a JSON object. Values are written as strings whatever the field's type, with
// the type beside them, and a null entry becomes a JSON null, so it cannot be mistaken for an
// empty string.
void frame_json(lumo::json::Writer& w, const lumo::grafana::ReadFrame& f) {
  w.begin_object();
  w.key("metadata");
  w.begin_object();
  for (const auto& [k, v] : f.metadata) w.member(k, v);
  w.end_object();
  w.key("rows");
  w.uint64(f.rows);
  w.key("fields");
  w.begin_array();
  for (const auto& field : f.fields) {
    w.begin_object();
    w.member("name", field.name);
    w.member("type", field.type);
    w.key("nullable");
    w.boolean(field.nullable);
    w.key("metadata");
    w.begin_object();
    for (const auto& [k, v] : field.metadata) w.member(k, v);
    w.end_object();
    w.key("values");
    w.begin_array();
    for (std::size_t i = 0; i < field.size(); ++i) {
      if (!field.valid[i]) {
        w.null();
      } else {
        w.string(field.value(i));
      }
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Builds the whole request before any plugin starts, so that a bad request file or time is a
// usage error and no half-started call.
pluginv2::QueryDataRequest build_query(const Options& o0) {
  // A copy, because load_request_file overwrites members with those of the file. The caller's
  // options stay as parsed; run_query reads only json and max_rows from them, which a file cannot
  // change.
  Options o = o0;
  pluginv2::QueryDataRequest req;
  if (!o.request_file.empty()) {
    load_request_file(o, &req);
  } else {
    fill_context(o, req.mutable_plugincontext());
    // A bare "query" still sends one target, with an empty JSON object as its query.
    if (o.queries.empty()) o.queries.push_back("{}");
    int n = 0;
    for (const auto& q : o.queries) {
      lumo::tools::Target t;
      t.ref_id = std::string(1, char('A' + n++ % 26));
      t.from_ms = time_flag("--from", o.from);
      t.to_ms = time_flag("--to", o.to);
      t.max_data_points = o.max_data_points;
      t.interval_ms = o.interval_ms;
      t.json = q;
      lumo::tools::add_target(&req, t);
    }
  }
  return req;
}

int run_query(const Options& o, const pluginv2::QueryDataRequest& req, lumo::tools::PluginProcess& p) {
  pluginv2::Data::Stub stub(p.channel());
  grpc::ClientContext ctx;
  // Without a deadline a gRPC call waits without limit, and a plugin that hangs would keep
  // lumo-host from ever stopping it.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = stub.QueryData(&ctx, req, &resp);
  std::string out;
  lumo::json::Writer w(out);
  if (!st.ok()) {
    if (o.json) {
      w.begin_object();
      w.key("grpcCode");
      w.int64(st.error_code());
      w.member("grpcMessage", st.error_message());
      w.end_object();
      std::cout << out << "\n";
    } else {
      std::cout << "QueryData refused: gRPC code " << st.error_code() << ": " << st.error_message()
                << "\n";
    }
    return 1;
  }
  if (o.json) {
    w.begin_object();
    w.key("responses");
    w.begin_array();
  }
  // Print in request order: the protocol map has none of its own.
  int rc = 0;
  for (const auto& q : req.queries()) {
    auto it = resp.responses().find(q.refid());
    if (it == resp.responses().end()) {
      rc = 1;  // a target without an answer failed as surely as one with an error
      continue;
    }
    const auto& dr = it->second;
    // Either sign counts as failure: an error text, or a status other than 200. Status 0 is what
    // protobuf yields for a field that was not set, so it is accepted. The loop goes on, so the
    // other targets are still printed.
    if (!dr.error().empty() || (dr.status() != 0 && dr.status() != 200)) rc = 1;
    if (o.json) {
      w.begin_object();
      w.member("refId", q.refid());
      w.key("status");
      w.int64(dr.status());
      if (!dr.error().empty()) w.member("error", dr.error());
      w.key("frames");
      w.begin_array();
    } else {
      std::cout << "== " << q.refid() << " (status " << dr.status() << ")";
      if (!dr.error().empty()) std::cout << " error: " << dr.error();
      std::cout << "\n";
    }
    for (const auto& bytes : dr.frames()) {
      // JSON is collected in out and printed once at the end, so a frame that cannot be read
      // leaves stdout without a half-written document; the cause goes to stderr.
      auto frame = lumo::grafana::read_arrow_file(bytes);
      if (!frame) {
        std::cerr << "cannot read frame: " << frame.error() << "\n";
        return 1;
      }
      if (o.json) {
        frame_json(w, *frame);
      } else {
        print_frame_table(*frame, o.max_rows);
      }
    }
    if (o.json) {
      w.end_array();
      w.end_object();
    }
  }
  if (o.json) {
    w.end_array();
    w.end_object();
    std::cout << out << "\n";
  }
  return rc;
}

int run_health(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CheckHealthRequest req;
  fill_context(o, req.mutable_plugincontext());
  pluginv2::Diagnostics::Stub stub(p.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = stub.CheckHealth(&ctx, req, &resp);
  if (!st.ok()) {
    std::cout << "CheckHealth refused: gRPC code " << st.error_code() << ": " << st.error_message()
              << "\n";
    return 1;
  }
  static const char* names[] = {"UNKNOWN", "OK", "ERROR"};
  // A protobuf enum can arrive with a number this program does not know, so the range is checked
  // before it indexes the table.
  const char* status = resp.status() >= 0 && resp.status() <= 2 ? names[resp.status()] : "?";
  if (o.json) {
    std::string out;
    lumo::json::Writer w(out);
    w.begin_object();
    w.member("status", status);
    w.member("message", resp.message());
    w.member("jsonDetails", resp.jsondetails());
    w.end_object();
    std::cout << out << "\n";
  } else {
    std::cout << "health: " << status << ": " << resp.message() << "\n";
  }
  // Only OK gives exit status 0; UNKNOWN counts as a failure just like ERROR.
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

// Reports only the size of the metrics payload, not its text, and prints the same line with or
// without --json.
int run_collect_metrics(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CollectMetricsRequest req;
  fill_context(o, req.mutable_plugincontext());
  pluginv2::Diagnostics::Stub stub(p.channel());
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = stub.CollectMetrics(&ctx, req, &resp);
  std::cout << "collect-metrics: " << (st.ok() ? "ok" : st.error_message())
            << ", payload bytes " << resp.metrics().prometheus().size() << "\n";
  return st.ok() ? 0 : 1;
}

int run_resource(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CallResourceRequest req;
  fill_context(o, req.mutable_plugincontext());
  req.set_path(o.path);
  req.set_method(o.method);
  // Without --url the path doubles as the URL; a URL with a query string has to be given by flag.
  req.set_url(o.url.empty() ? o.path : o.url);
  pluginv2::Resource::Stub stub(p.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  auto reader = stub.CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  int code = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool first = true;
  // The answer is a stream: the code and headers are taken from the first message, and the bodies
  // of all messages are joined in order. Read returns false at the end and also on an error, so
  // only Finish below tells which it was.
  while (reader->Read(&msg)) {
    if (first) {
      code = msg.code();
      for (const auto& [k, v] : msg.headers()) {
        for (const auto& value : v.values()) headers.emplace_back(k, value);
      }
      first = false;
    }
    body += msg.body();
  }
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::cout << "CallResource refused: gRPC code " << st.error_code() << ": "
              << st.error_message() << "\n";
    return 1;
  }
  // A protobuf map has no fixed order; sorting by name and then value keeps the output the same
  // from run to run.
  std::sort(headers.begin(), headers.end());
  if (o.json) {
    std::string out;
    lumo::json::Writer w(out);
    w.begin_object();
    w.key("code");
    w.int64(code);
    w.key("headers");
    w.begin_object();
    for (const auto& [k, v] : headers) w.member(k, v);
    w.end_object();
    w.member("body", body);
    w.end_object();
    std::cout << out << "\n";
  } else {
    std::cout << "resource " << o.method << " " << req.url() << ": " << code << "\n";
    for (const auto& [k, v] : headers) std::cout << "  " << k << ": " << v << "\n";
    std::cout << "  " << body << "\n";
  }
  return 0;
}

}  // namespace

// diagnose reads the settings as the plugin decodes them, so that --settings and the flags
// mean what they mean to the plugin.
int run_diagnose(const Options& o) {
  const lumo::tools::Datasource ds = datasource_of(o);
  auto settings = lumo::plugin::decode_settings(ds.json_data);
  // Settings that do not decode are an input mistake, so this ends with status 2 before any step
  // has run.
  if (!settings) usage(settings.error());
  const auto secrets = lumo::plugin::decode_secrets(ds.secure);
  // The members are filled by position, so this order has to follow the declaration of
  // StoreConfig.
  lumo::zemtra::StoreConfig config{settings->endpoint,  settings->tenant,
                                   settings->bucket,    secrets.client_id,
                                   secrets.client_secret, lumo::plugin::tls_settings(*settings, secrets)};
  // endl flushes, so the heading is visible while the first steps are still waiting on the
  // network.
  std::cout << "diagnose " << (config.endpoint.empty() ? "(no endpoint)" : config.endpoint)
            << std::endl;
  lumo::tools::DiagnoseOptions options;
  // Each step is printed as it ends, so only the summary is left to print afterwards;
  // print_diagnosis here would show every step twice.
  options.on_step = [](const lumo::tools::DiagnoseStep& step) {
    lumo::tools::print_step(std::cout, step);
  };
  const auto steps = lumo::tools::diagnose(config, options);
  lumo::tools::print_summary(std::cout, steps);
  return lumo::tools::diagnosis_failed(steps) ? 1 : 0;
}

int main(int argc, char** argv) {
  Options o = parse_args(argc, argv);
  // Returns before any plugin is started: diagnose runs the steps inside this process.
  if (o.command == "diagnose") return run_diagnose(o);
  pluginv2::QueryDataRequest query;
  // Comes before the start, so that a bad time or request file exits while there is no plugin to
  // stop.
  if (o.command == "query") query = build_query(o);
  lumo::tools::StartOptions start;
  start.stderr_path = o.stderr_path;
  auto plugin = lumo::tools::PluginProcess::start(o.plugin, start);
  if (!plugin) {
    std::cerr << "lumo-host: cannot start " << o.plugin << ": " << plugin.error() << "\n";
    return 1;
  }
  int rc = 0;
  if (o.command == "query") rc = run_query(o, query, **plugin);
  else if (o.command == "health") rc = run_health(o, **plugin);
  else if (o.command == "collect-metrics") rc = run_collect_metrics(o, **plugin);
  else if (o.command == "resource") rc = run_resource(o, **plugin);
  else usage("unknown command " + o.command);
  // Runs after a failed call as well, since the run functions return a status instead of exiting.
  // A plugin that stops with a non-zero status turns a successful call into exit status 1.
  int status = (*plugin)->stop();
  if (status != 0) {
    std::cerr << "lumo-host: plugin exited with status " << status << "\n";
    if (rc == 0) rc = 1;
  }
  return rc;
}
