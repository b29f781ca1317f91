// tools/: lumo-host, the command-line stand-in for Grafana (lumo_host*.cc: its command line,
// the requests built from it and its commands; diagnose.h: the plugin's steps run one by one),
// and the two pieces integration tests and benchmarks share with it: this launcher, which starts
// the plugin executable as Grafana does, and the QueryDataRequest builder (query_request.h). It
// uses grafana/'s protocol and Arrow reader, json/ and base/, and for diagnose access/, zemtra/
// and plugin/'s settings decoding; no room the plugin is built from includes it.
//
// Starting the plugin executable exactly as Grafana does, and talking to it.
//
//   auto p = lumo::tools::PluginProcess::start("dist/gpx_lumo_linux_amd64", {});
//   if (!p) fail(p.error());
//   pluginv2::Data::Stub data(p->channel());
//   ...
//   int status = p->stop();   // controller Shutdown, then wait (SIGKILL after 2 s)
#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"

namespace lumo::tools {

struct StartOptions {
  /// Extra environment entries (NAME=value) on top of the parent's environment.
  std::vector<std::string> env;
  /// Without Grafana's environment, `env` is the child's whole environment: nothing of the
  /// parent's and none of the host's variables (for helper programs other than the plugin).
  bool grafana_environment = true;
  /// Command-line arguments after the executable's name (Grafana passes none).
  std::vector<std::string> args;
  /// Leave out the data-source magic cookie (to see the plugin refuse to run).
  bool without_cookie = false;
  /// Where the plugin's standard error goes: inherit when empty, else this file.
  std::string stderr_path;
  std::chrono::milliseconds handshake_timeout{10'000};
};

class PluginProcess {
 public:
  static lumo::expected<std::unique_ptr<PluginProcess>, std::string> start(
      const std::string& executable, const StartOptions& options);
  ~PluginProcess();

  const std::string& handshake() const { return handshake_; }
  const std::string& address() const { return address_; }
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  pid_t pid() const { return pid_; }

  /// Asks the controller to shut down and waits; the exit status (or -signal when killed).
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  /// Waits for the process to exit on its own; -1 if it is still running after `limit`.
  int wait_exit(std::chrono::milliseconds limit);
  /// Sends a signal to the process.
  void signal(int sig);

  /// Runs the executable as Grafana would and collects everything up to its exit: for the
  /// start-up refusal paths, where no handshake comes. A child still running after `limit`
  /// is killed (status -1000).
  struct Ran {
    int status = -1;
    std::string out;
    std::string err;
  };
  static Ran run_to_exit(const std::string& executable, const StartOptions& options,
                         std::chrono::milliseconds limit);

 private:
  PluginProcess() = default;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  bool exited_ = false;
  std::string handshake_;
  std::string address_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace lumo::tools
