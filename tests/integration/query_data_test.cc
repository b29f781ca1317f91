// Data requests through the real plugin, before any store is reachable: decoding refusals,
// per-target checks, order and statuses.
#include "tests/support/plugin_fixture.h"

namespace lumo::testing {
namespace {

using namespace std::chrono_literals;

// A constant in epoch milliseconds keeps the requests the same on each run. The usual range, kNow
// - 1000 to kNow, is one second long.
constexpr std::int64_t kNow = 1'760'000'000'000;

class QueryData : public ::testing::Test {
 protected:
  void SetUp() override {
    plugin_ = start_plugin();
    ASSERT_TRUE(plugin_);
    stub_ = std::make_unique<pluginv2::Data::Stub>(plugin_->channel());
  }
  void TearDown() override {
    if (plugin_) {
      EXPECT_EQ(plugin_->stop(), 0);
    }
  }
  // Returns the gRPC status unchecked, because the tests distinguish a refused call, which has no
  // responses, from a successful call whose targets carry errors.
  grpc::Status call(const pluginv2::QueryDataRequest& req, pluginv2::QueryDataResponse* resp) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    return stub_->QueryData(&ctx, req, resp);
  }
  std::unique_ptr<tools::PluginProcess> plugin_;
  std::unique_ptr<pluginv2::Data::Stub> stub_;
};

TEST_F(QueryData, DecodingFailureRefusesTheWholeCall) {
  // The list mixes values of the wrong type or range, a repeated key and text that is cut short.
  // The repeated key is refused here, whereas json::parse_document keeps the last one.
  for (const char* bad : {R"({"traceId":null})", R"({"limit":-1})", R"({"pageToken":"x"})",
                          R"({"operation":"median"})", R"({"a":1,"a":2})", "{"}) {
    pluginv2::QueryDataRequest req;
    tools::fill_context(req.mutable_plugincontext(),
                        datasource(R"({"endpoint":"http://127.0.0.1:1","tenant":"t"})"));
    // Target A is well formed on purpose: the empty response list below shows that one bad target
    // also costs its valid neighbour its answer.
    tools::add_target(&req, {"A", "{}", kNow - 1000, kNow});
    tools::add_target(&req, {"B", bad, kNow - 1000, kNow});
    pluginv2::QueryDataResponse resp;
    auto st = call(req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << bad;
    EXPECT_FALSE(st.error_message().empty());
    EXPECT_EQ(resp.responses_size(), 0);
  }
}

TEST_F(QueryData, BadSettingsRefuseTheWholeCall) {
  pluginv2::QueryDataRequest req;
  // The tenant is a number where a string belongs. The settings fail to decode, which refuses the
  // call even though the target is fine.
  tools::fill_context(req.mutable_plugincontext(), datasource(R"({"tenant":7})"));
  tools::add_target(&req, {"A", "{}", kNow - 1000, kNow});
  pluginv2::QueryDataResponse resp;
  EXPECT_EQ(call(req, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(QueryData, EveryTargetReportsTheMissingConnection) {
  pluginv2::QueryDataRequest req;
  // An empty tenant never reaches the store; every target answers the same fixed text.
  tools::fill_context(req.mutable_plugincontext(),
                      datasource(R"({"endpoint":"http://127.0.0.1:1"})"));
  tools::add_target(&req, {"A", R"({"signal":"logs"})", kNow - 1000, kNow});
  // B has an unknown signal and a negative start, yet gets the same answer as A, so the connection
  // failure takes precedence over these faults. They also pass decoding, or the whole call would
  // be refused.
  tools::add_target(&req, {"B", R"({"signal":"nonsense"})", -5, kNow});
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(call(req, &resp).ok());
  ASSERT_EQ(resp.responses_size(), 2);
  for (const char* ref : {"A", "B"}) {
    const auto& r = resp.responses().at(ref);
    EXPECT_EQ(r.error(), "Zemtra datasource connection failed; verify read-only credentials");
    EXPECT_EQ(r.status(), 502);
    EXPECT_EQ(r.frames_size(), 0);
  }
}

TEST_F(QueryData, MissingDatasourceSettings) {
  pluginv2::QueryDataRequest req;
  // Sets an organisation but no datasource instance. This counts as a failed connection for the
  // target, not as an invalid call.
  req.mutable_plugincontext()->set_orgid(1);
  tools::add_target(&req, {"A", "{}", kNow - 1000, kNow});
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(call(req, &resp).ok());
  EXPECT_EQ(resp.responses().at("A").error(),
            "Zemtra datasource connection failed; verify read-only credentials");
}

TEST_F(QueryData, ThirtyThreeTargetsAllFail) {
  pluginv2::QueryDataRequest req;
  tools::fill_context(req.mutable_plugincontext(),
                      datasource(R"({"endpoint":"http://127.0.0.1:1","tenant":"t"})"));
  // 33 is one above the limit of 32. The refs T0 to T32 must differ because responses are keyed by
  // ref. The loop below shows that the excess fails the whole set, not just the last target.
  for (int i = 0; i < 33; ++i) {
    tools::add_target(&req, {"T" + std::to_string(i), "{}", kNow - 1000, kNow});
  }
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(call(req, &resp).ok());
  ASSERT_EQ(resp.responses_size(), 33);
  for (const auto& [ref, r] : resp.responses()) {
    EXPECT_EQ(r.error(), "at most 32 query targets are permitted") << ref;
    EXPECT_EQ(r.status(), 502);
  }
}

TEST_F(QueryData, EmptyRequest) {
  // Neither a context nor a target is set: with nothing to answer, the missing datasource is no
  // error.
  pluginv2::QueryDataRequest req;
  pluginv2::QueryDataResponse resp;
  ASSERT_TRUE(call(req, &resp).ok());
  EXPECT_EQ(resp.responses_size(), 0);
}

}  // namespace
}  // namespace lumo::testing
