#include "grafana/serve.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/support/server_interceptor.h>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include "base/call_memory.h"
#include "base/cancel.h"
#include "grafana/answer_budget.h"
#include "grafana/call_gate.h"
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

// The accounts of calls whose answers are being sent. A synchronous handler returns before
// gRPC sends its answer; the account stays parked here, keyed by the call's context, until the
// call is torn down, which happens only once its send has completed, that is once the caller's
// flow-control window took the whole answer (or the call failed): a caller that reads slowly
// keeps its answer's bytes counted for as long as they wait here.
class ParkedAccounts {
 public:
  void park(const grpc::ServerContextBase* call, std::unique_ptr<AnswerBudget::Account> a) {
    std::lock_guard lock(mu_);
    parked_[call] = std::move(a);
  }
  void done(const grpc::ServerContextBase* call) {
    std::unique_ptr<AnswerBudget::Account> gone;
    std::lock_guard lock(mu_);
    auto it = parked_.find(call);
    if (it == parked_.end()) return;
    gone = std::move(it->second);
    parked_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<const grpc::ServerContextBase*, std::unique_ptr<AnswerBudget::Account>>
      parked_;
};

// Created with every call and destroyed with it, after the answer's send completed: the call's
// bytes go back to the budget then.
class ReleaseWhenDone final : public grpc::experimental::Interceptor {
 public:
  ReleaseWhenDone(ParkedAccounts& parked, const grpc::ServerContextBase* call)
      : parked_(parked), call_(call) {}
  ~ReleaseWhenDone() override { parked_.done(call_); }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    methods->Proceed();
  }

 private:
  ParkedAccounts& parked_;
  const grpc::ServerContextBase* call_;
};

class ReleaseWhenDoneFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ReleaseWhenDoneFactory(ParkedAccounts& parked) : parked_(parked) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    return new ReleaseWhenDone(parked_, info->server_context());
  }

 private:
  ParkedAccounts& parked_;
};

// What a call passes before its work: its gate, and for data and resource calls the budget.
// A lane with an overflow takes only the places its gate has free at once, and beyond them
// queues at the overflow's gate like any other call.
struct Lane {
  CallGate& gate;
  AnswerBudget* budget = nullptr;
  ParkedAccounts* parked = nullptr;
  CallGate* overflow = nullptr;
};

// Whose call it is: organisation id and uid (the same uid may exist in two organisations). The
// gates and the budget share their places and bytes out by it.
DatasourceKey datasource_key(const pluginv2::PluginContext& context) {
  return {.org = context.orgid(), .uid = context.datasourceinstancesettings().uid()};
}

// The same key as the budget spells it; calls of no data source share "", which no share holds.
std::string budget_key(const pluginv2::PluginContext& context) {
  if (!context.has_datasourceinstancesettings()) return {};
  const DatasourceKey key = datasource_key(context);
  return std::to_string(key.org) + "/" + key.uid;
}

// A place at the lane's gate, or at its overflow's once the lane has none free for this data
// source; the refusal is the status the caller gets.
lumo::expected<CallGate::Pass, grpc::Status> take_place(const Lane& lane, const DatasourceKey& key,
                                                        const std::function<bool()>& caller_left) {
  CallGate* gate = &lane.gate;
  if (lane.overflow != nullptr) {
    if (auto pass = gate->try_enter(key)) return std::move(*pass);
    gate = lane.overflow;
  }
  auto pass = gate->enter(key, caller_left);
  if (pass) return std::move(*pass);
  if (pass.error() == CallGate::Refusal::cancelled) {
    return lumo::unexpected(grpc::Status(grpc::StatusCode::CANCELLED, std::string(kCallCancelled)));
  }
  return lumo::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                       gate->refusal_message(pass.error(), key)));
}

// Every call of the plugin's services passes here: it waits its turn at its lane's gate, runs
// with its cancellation (Grafana giving up, or the process stopping) and its share of the
// budget installed on this thread, and a fault inside it fails that call only; the process
// keeps serving. `response` is what the call answers when it succeeds: its size is what the
// call holds until gRPC has sent it.
template <class F>
grpc::Status guarded(Lane lane, grpc::ServerContext* ctx, const google::protobuf::Message& request,
                     const pluginv2::PluginContext& context, google::protobuf::Message* response,
                     F&& body) {
  if (auto field = invalid_text_field(request)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, invalid_text_message(*field));
  }
  const std::function<bool()> caller_left = [ctx] {
    return ctx->IsCancelled() || process_stopping();
  };
  auto pass = take_place(lane, datasource_key(context), caller_left);
  if (!pass) return pass.error();
  CallScope scope(caller_left);
  std::unique_ptr<AnswerBudget::Account> account;
  if (lane.budget != nullptr) {
    account = std::make_unique<AnswerBudget::Account>(*lane.budget, caller_left,
                                                      budget_key(context));
  }
  grpc::Status status;
  {
    std::optional<CallMemoryScope> memory;
    if (account) memory.emplace(*account);
    try {
      status = body();
    } catch (const std::exception& e) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, std::string("plugin fault: ") + e.what());
    } catch (...) {
      status = grpc::Status(grpc::StatusCode::INTERNAL, "plugin fault");
    }
  }
  if (!account) return status;
  if (account->exhausted()) {
    // A target that could not get its bytes fails the whole call: the caller should retry
    // later rather than see a page with holes in it.
    if (response != nullptr) response->Clear();
    status = grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, account->exhausted_message());
  }
  // gRPC holds the answer twice while it sends it: the message and its serialised bytes.
  account->settle(status.ok() && response != nullptr ? 2 * response->ByteSizeLong() : 0);
  lane.parked->park(ctx, std::move(account));
  return status;
}

class DataService final : public pluginv2::Data::Service {
 public:
  DataService(Backend& b, Lane l) : backend_(b), lane_(l) {}
  grpc::Status QueryData(grpc::ServerContext* ctx, const pluginv2::QueryDataRequest* req,
                         pluginv2::QueryDataResponse* resp) override {
    return guarded(lane_, ctx, *req, req->plugincontext(), resp, [&] {
      auto result = backend_.query_data(from_proto(*req));
      if (!result) return to_status(result.error());
      to_proto(*result, resp);
      return grpc::Status::OK;
    });
  }

 private:
  Backend& backend_;
  Lane lane_;
};

class DiagnosticsService final : public pluginv2::Diagnostics::Service {
 public:
  DiagnosticsService(Backend& b, Lane l) : backend_(b), lane_(l) {}
  grpc::Status CheckHealth(grpc::ServerContext* ctx, const pluginv2::CheckHealthRequest* req,
                           pluginv2::CheckHealthResponse* resp) override {
    return guarded(lane_, ctx, *req, req->plugincontext(), resp, [&] {
      auto result = backend_.check_health(from_proto(*req));
      if (!result) return to_status(result.error());
      to_proto(*result, resp);
      return grpc::Status::OK;
    });
  }
  grpc::Status CollectMetrics(grpc::ServerContext* ctx, const pluginv2::CollectMetricsRequest* req,
                              pluginv2::CollectMetricsResponse* resp) override {
    return guarded(lane_, ctx, *req, req->plugincontext(), resp, [] { return grpc::Status::OK; });
  }

 private:
  Backend& backend_;
  Lane lane_;
};

class ResourceService final : public pluginv2::Resource::Service {
 public:
  ResourceService(Backend& b, Lane l) : backend_(b), lane_(l) {}
  grpc::Status CallResource(grpc::ServerContext* ctx, const pluginv2::CallResourceRequest* req,
                            grpc::ServerWriter<pluginv2::CallResourceResponse>* writer) override {
    // The answer is written inside the call (a stream's write waits until it is sent), so the
    // call holds its bytes while it writes and nothing after.
    return guarded(lane_, ctx, *req, req->plugincontext(), nullptr, [&] {
      auto result = backend_.call_resource(from_proto(*req));
      if (!result) return to_status(result.error());
      pluginv2::CallResourceResponse out;
      to_proto(*result, &out);
      ReservedBytes sending;
      sending.hold(2 * out.ByteSizeLong());  // the message and its serialised bytes
      writer->Write(out);
      return grpc::Status::OK;
    });
  }

 private:
  Backend& backend_;
  Lane lane_;
};

class ControllerService final : public plugin::GRPCController::Service {
 public:
  explicit ControllerService(std::shared_ptr<StopSignal> s) : stop_(std::move(s)) {}
  grpc::Status Shutdown(grpc::ServerContext*, const plugin::Empty*, plugin::Empty*) override {
    // The server cannot be shut down from inside one of its own calls; the main thread does it.
    stop_->stop();
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<StopSignal> stop_;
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

// The transport library logs to standard error on its own (a failed TLS handshake, a peer that
// went away); the plugin's standard error is Grafana's log of it, where only our own events
// belong. Errors of the transport reach their callers as statuses anyway.
void drop_log_line(gpr_log_func_args*) {}

void quiet_transport_logs() {
  gpr_set_log_function(drop_log_line);
  google::protobuf::SetLogHandler(nullptr);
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

  // A setting that is not understood stops the start: running on a budget nobody asked for
  // would only surface later, as memory or refusals nobody can explain.
  auto budget_limits = answer_budget_limits_from_env();
  if (!budget_limits) return fail(budget_limits.error());
  if (options.answer_budget_bytes != 0) budget_limits->bytes = options.answer_budget_bytes;
  if (options.answer_budget_wait) budget_limits->max_wait = *options.answer_budget_wait;

  // Ctrl-C in Grafana's terminal reaches the whole process group, and the host may close our
  // pipes before stopping us; neither may end the plugin. SIGTERM is taken by a dedicated
  // thread, so it is blocked before any gRPC thread inherits the mask.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  if (!options.transport_logs) quiet_transport_logs();

  // Shared with the detached signal thread, which may still raise it after serving ended.
  auto stop = std::make_shared<StopSignal>();
  std::thread([stop, term] {
    int sig = 0;
    while (sigwait(&term, &sig) == 0) {
      if (sig == SIGTERM) {
        stop->stop();
        return;
      }
    }
  }).detach();

  grpc::EnableDefaultHealthCheckService(true);
  CallGate gate(options.limits, options.on_idle);
  CallGate health_gate(options.health_limits);
  AnswerBudget budget(*budget_limits);
  ParkedAccounts parked;
  // Calls that come as soon as the handshake is read wait for the work after it (telemetry),
  // so the first call is observed like any other.
  if (options.after_handshake) {
    gate.hold();
    health_gate.hold();
  }
  const Lane data_lane{gate, &budget, &parked};
  DataService data(backend, data_lane);
  // Health checks take the data gate's places once their own lane has none for their data
  // source, so a burst of Save & test is queued, not refused, and a stalled store's hung
  // checks hold at most its share of the lane.
  DiagnosticsService diagnostics(backend, Lane{.gate = health_gate, .overflow = &gate});
  ResourceService resource(backend, data_lane);
  ControllerService controller(stop);

  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // A port another process also holds through SO_REUSEPORT would split Grafana's connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(static_cast<int>(options.max_request_bytes));
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&data);
  builder.RegisterService(&diagnostics);
  builder.RegisterService(&resource);
  builder.RegisterService(&controller);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> hooks;
  hooks.push_back(std::make_unique<ReleaseWhenDoneFactory>(parked));
  builder.experimental().SetInterceptorCreators(std::move(hooks));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return fail("cannot listen on 127.0.0.1:0");
  server->GetHealthCheckService()->SetServingStatus("plugin", true);

  // The host takes the first line on stdout as the handshake, so it goes out in one write
  // before anything else; afterwards stdout is folded into stderr, the host's log channel.
  std::string line = "1|2|tcp|127.0.0.1:" + std::to_string(port) + "|grpc\n";
  if (!write_all(1, line)) return fail("cannot write the handshake line");
  ::dup2(2, 1);

  if (options.after_handshake) {
    options.after_handshake();
    gate.open();
    health_gate.open();
  }

  stop->wait();
  // Every call still running reads cancelled from now on: its store calls are cancelled and it
  // returns within a poll interval, so the server drains well inside Grafana's two seconds.
  request_process_stop();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();
  return 0;
}

}  // namespace lumo::grafana
