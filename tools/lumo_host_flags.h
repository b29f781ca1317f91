// lumo-host's command line: the flags read into Options, and the one way a bad invocation ends
// (a line saying what is wrong, the usage, exit status 2).
//
//   lumo::tools::host::Options o = lumo::tools::host::parse_args(argc, argv);
//   std::int64_t from = lumo::tools::host::time_flag("--from", o.from);   // or exits with 2
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumo::tools::host {

struct Options {
  std::string plugin;
  bool json = false;
  std::size_t max_rows = 20;
  std::string stderr_path;
  std::string command;
  // datasource
  bool no_datasource = false;
  std::int64_t org_id = 1;
  std::string uid = "lumo";
  std::int64_t last_updated_ms = 1;
  std::string endpoint, tenant, bucket, client_id, client_secret, settings_json;
  bool bucket_set = false;
  // TLS of a private store: PEM texts read from files, and the server name
  std::optional<std::string> tls_ca_cert, tls_client_cert, tls_client_key;
  std::string server_name;
  // query
  std::vector<std::string> queries;
  std::string request_file;
  std::string from = "now-1h", to = "now";
  std::int64_t max_data_points = 100, interval_ms = 1000;
  // resource
  std::string path = "metrics", url, method = "GET";
};

// Every flag and the command; the plugin path defaults to the dist/ folder near lumo-host.
Options parse_args(int argc, char** argv);

// Every mistake on the command line ends here: one line saying what is wrong, the usage, and
// exit status 2, so that scripts can tell a bad invocation from a failed call (status 1).
[[noreturn]] void usage(const std::string& why);

// A time flag (epoch milliseconds, now or now-<n>{ms,s,m,h,d}) as epoch milliseconds; any
// other text is a usage error.
std::int64_t time_flag(const std::string& flag, const std::string& text);

// The whole content of a file named on the command line; an unreadable file is a usage error.
std::string read_file(const std::string& path);

}  // namespace lumo::tools::host
