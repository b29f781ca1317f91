// The plugin process as Grafana sees it: start-up, handshake, services, stop paths.
#include <grpcpp/generic/generic_stub.h>
#include "health.grpc.pb.h"
#include <signal.h>

#include <future>
#include <regex>

#include "plugin/controller.grpc.pb.h"
#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

// A refused start must exit with status 1 within the 10 s limit and leave stdout empty, since
// stdout is where a plugin host looks for the handshake line; the explanation goes to stderr.
TEST(Serving, RefusesToRunWithoutTheCookie) {
  tools::StartOptions o;
  o.without_cookie = true;
  auto ran = tools::PluginProcess::run_to_exit(plugin_path(), o, 10s);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_NE(ran.err.find("plugin"), std::string::npos) << ran.err;
}

TEST(Serving, RefusesAWrongCookieValue) {
  tools::StartOptions o;
  o.without_cookie = true;
  // Set together with without_cookie, so that the variable is present but holds a value the plugin
  // does not accept.
  o.env = {"grafana_plugin_type=app"};
  auto ran = tools::PluginProcess::run_to_exit(plugin_path(), o, 10s);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
}

// A budget setting the plugin does not understand stops the start, naming the variable, rather
// than running on a budget nobody asked for.
TEST(Serving, AnInvalidAnswerBudgetSettingStopsTheStart) {
  // The values probe the edges of the parser: zero, signs (even a plus), unit suffixes, fractions,
  // hex and a leading space. 18446744073709551616 is 2^64, one more than 64 bits can hold, and
  // 86400001 ms is one past 24 hours.
  for (const char* setting :
       {"LUMO_ANSWER_BUDGET_MIB=0", "LUMO_ANSWER_BUDGET_MIB=-64", "LUMO_ANSWER_BUDGET_MIB=64MiB",
        "LUMO_ANSWER_BUDGET_MIB=64.5", "LUMO_ANSWER_BUDGET_MIB=0x40",
        "LUMO_ANSWER_BUDGET_MIB=18446744073709551616", "LUMO_ANSWER_BUDGET_MIB= 64",
        "LUMO_ANSWER_BUDGET_WAIT_MS=-1", "LUMO_ANSWER_BUDGET_WAIT_MS=1.5s",
        "LUMO_ANSWER_BUDGET_WAIT_MS=+5", "LUMO_ANSWER_BUDGET_WAIT_MS=86400001"}) {
    SCOPED_TRACE(setting);
    tools::StartOptions o;
    o.env = {setting};
    auto ran = tools::PluginProcess::run_to_exit(plugin_path(), o, 10s);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.out, "");
    // Keeps what precedes the equals sign: "LUMO_ANSWER_BUDGET_MIB=0" gives
    // "LUMO_ANSWER_BUDGET_MIB".
    const std::string name = std::string(setting).substr(0, std::string(setting).find('='));
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // "of " is left unchecked.
    EXPECT_EQ(ran.err.rfind("Error: " + name + " must be a whole number of ", 0), 0u) << ran.err;
  }
}

TEST(Serving, HandshakeHealthAndShutdown) {
  auto p = start_plugin();
  ASSERT_TRUE(p);
  // regex_match must consume the whole string, so extra text around the line fails, as does port
  // 0.
  EXPECT_TRUE(std::regex_match(p->handshake(), std::regex(R"(1\|2\|tcp\|127\.0\.0\.1:[1-9][0-9]*\|grpc)")))
      << p->handshake();

  grpc::health::v1::HealthCheckRequest req;
  req.set_service("plugin");
  grpc::health::v1::HealthCheckResponse resp;
  auto stub = grpc::health::v1::Health::NewStub(p->channel());
  grpc::ClientContext ctx;
  ASSERT_TRUE(stub->Check(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.status(), grpc::health::v1::HealthCheckResponse::SERVING);

  pluginv2::Diagnostics::Stub diag(p->channel());
  // A ClientContext serves one call only, hence a second one here.
  grpc::ClientContext mctx;
  pluginv2::CollectMetricsRequest mreq;
  pluginv2::CollectMetricsResponse mresp;
  ASSERT_TRUE(diag.CollectMetrics(&mctx, mreq, &mresp).ok());
  EXPECT_FALSE(mresp.has_metrics());

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p->stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Calls a method by its path, without a generated stub, and blocks for the status. The deadline
// bounds the wait: a server that never answers yields DEADLINE_EXCEEDED, not a hang.
grpc::Status generic_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  // Zero bytes are a valid protobuf message with every field unset, so one body suits all methods.
  grpc::Slice empty(std::string{});
  grpc::ByteBuffer in(&empty, 1), out;
  std::promise<grpc::Status> done;
  // The call and its callback use these locals by reference; waiting on the future below keeps
  // them alive until the status arrives.
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &in, &out,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

// gRPC refuses an unregistered path whatever the call's shape, so streaming methods can be probed
// with a unary call too.
TEST(Serving, EverythingElseIsUnimplemented) {
  auto p = start_plugin();
  ASSERT_TRUE(p);
  for (const char* method :
       {"/pluginv2.Data/QueryChunkedData", "/pluginv2.Stream/SubscribeStream",
        "/pluginv2.Stream/PublishStream", "/pluginv2.AdmissionControl/ValidateAdmission",
        "/pluginv2.ResourceConversion/ConvertObjects", "/plugin.GRPCStdio/StreamStdio"}) {
    EXPECT_EQ(generic_call(p->channel(), method).error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << method;
  }
  EXPECT_EQ(p->stop(), 0);
}

TEST(Serving, SigtermStopsAndSigintIsIgnored) {
  auto p = start_plugin();
  ASSERT_TRUE(p);
  p->signal(SIGINT);
  p->signal(SIGPIPE);
  // The wait gives both signals time to take effect, and the call that follows shows the process
  // still serves.
  EXPECT_EQ(p->wait_exit(300ms), -1);  // still running
  pluginv2::Diagnostics::Stub diag(p->channel());
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  EXPECT_TRUE(diag.CollectMetrics(&ctx, req, &resp).ok());
  p->signal(SIGTERM);
  // Status 0 means an orderly exit.
  EXPECT_EQ(p->wait_exit(2s), 0);
}

}  // namespace
}  // namespace lumo::testing
