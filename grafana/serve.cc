#include "grafana/serve.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "grafana/convert.h"
#include "plugin/controller.grpc.pb.h"
#include "pluginv2/backend.grpc.pb.h"

namespace lumo::grafana {
namespace {

constexpr std::string_view kCookieKey = "grafana_plugin_type";
constexpr std::string_view kCookieValue = "datasource";

/// One-shot stop request shared by the controller and the signal thread.
class StopSignal {
 public:
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

grpc::Status to_status(const CallError& e) {
  return grpc::Status(static_cast<grpc::StatusCode>(e.code), e.message);
}

// A fault inside a handler must fail that call only; the process keeps serving.
template <class F>
grpc::Status guarded(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("plugin fault: ") + e.what());
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "plugin fault");
  }
}

class DataService final : public pluginv2::Data::Service {
 public:
  explicit DataService(Backend& b) : backend_(b) {}
  grpc::Status QueryData(grpc::ServerContext*, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return guarded([&] {
      auto result = backend_.query_data(from_proto(*req));
      if (!result) return to_status(result.error());
      to_proto(*result, resp);
      return grpc::Status::OK;
    });
  }

 private:
  Backend& backend_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  explicit DiagnosticsService(Backend& b) : backend_(b) {}
  grpc::Status CheckHealth(grpc::ServerContext*, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    return guarded([&] {
      auto result = backend_.check_health(from_proto(*req));
      if (!result) return to_status(result.error());
      to_proto(*result, resp);
      return grpc::Status::OK;
    });
  }
  grpc::Status CollectMetrics(grpc::ServerContext*, const pluginv2::CollectMetricsRequest*,
                              pluginv2::CollectMetricsResponse*) override {
    return grpc::Status::OK;
  }

 private:
  Backend& backend_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  explicit ResourceService(Backend& b) : backend_(b) {}
  grpc::Status CallResource(grpc::ServerContext*, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    return guarded([&] {
      auto result = backend_.call_resource(from_proto(*req));
      if (!result) return to_status(result.error());
      pluginv2::CallResourceResponse out;
      to_proto(*result, &out);
      writer->Write(out);
      return grpc::Status::OK;
    });
  }

 private:
  Backend& backend_;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(StopSignal& s) : stop_(s) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // The server cannot be shut down from inside one of its own calls; the main thread does it.
    stop_.stop();
    return grpc::Status::OK;
  }

 private:
  StopSignal& stop_;
};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int fail(std::string_view reason) {
  std::string line = "Error: ";
  line += reason;
  line += '\n';
  write_all(2, line);
  return 1;
}

}  // namespace

int serve_plugin(Backend& backend, const ServeOptions& options) {
  const char* cookie = std::getenv(std::string(kCookieKey).c_str());
  if (cookie == nullptr || std::string_view(cookie) != kCookieValue) {
    write_all(2,
              "This binary is a plugin. These are not meant to be executed directly. Please "
              "execute the program that consumes these plugins, which will load any plugins "
              "automatically\n");
    return 1;
  }

  // Ctrl-C in Grafana's terminal reaches the whole process group, and the host may close our
  // pipes before stopping us; neither may end the plugin. SIGTERM is taken by a dedicated
  // thread, so it is blocked before any gRPC thread inherits the mask.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  StopSignal stop;
  std::thread([&stop, term] {
    int sig = 0;
    while (sigwait(&term, &sig) == 0) {
      if (sig == SIGTERM) {
        stop.stop();
        return;
      }
    }
  }).detach();

  grpc::EnableDefaultHealthCheckService(true);
  DataService data(backend);
  DiagnosticsService diagnostics(backend);
  ResourceService resource(backend);
  ControllerService controller(stop);

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // A port another process also holds through SO_REUSEPORT would split Grafana's connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&data);
  builder.RegisterService(&diagnostics);
  builder.RegisterService(&resource);
  builder.RegisterService(&controller);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return fail("cannot listen on 127.0.0.1:0");
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // The host takes the first line on stdout as the handshake, so it goes out in one write
  // before anything else; afterwards stdout is folded into stderr, the host's log channel.
  std::string line = "1|2|tcp|127.0.0.1:" + std::to_string(port) + "|grpc\n";
  if (!write_all(1, line)) return fail("cannot write the handshake line");
  ::dup2(2, 1);

  if (options.after_handshake) options.after_handshake();

  stop.wait();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  return 0;
}

}  // namespace lumo::grafana
