// The index-query runner and metric discovery against a scripted store: the exact requests,
// every answer the discovery refuses, the deadline and the phase outcomes.
#include "access/index_query.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>

#include "tests/support/fake_store.h"

namespace lumo::access {
namespace {

namespace v1 = ::zemtra::v1;
using lumo::testing::FakeStore;
using namespace std::chrono_literals;

// Phases are recorded only with profiling on, and the switch is read once per process.
const bool kProfilingOn = [] {
  ::setenv("LUMO_PROFILE", "1", 1);
  // The value itself says nothing; the initializer exists for its setenv. SetUp checks this
  // constant together with profiling_enabled(), so a switch that was read too early stops the test
  // there instead of leaving the phase lists empty.
  return true;
}();

// One finished phase as the tests compare it. The defaulted equality lets whole vectors be
// compared, so an expectation fixes the number and the order of the phases as well as their
// outcomes.
struct PhaseEnd {
  std::string phase;
  std::string outcome;
  bool operator==(const PhaseEnd&) const = default;
};

// Keeps the end events of every phase.
class Recorder final : public Subscriber {
 public:
  // Spans are ignored: a null reference is handed out, and the two methods that would receive it
  // do nothing.
  SpanRef open_span(const SpanOpen&) override { return nullptr; }
  void record(SpanRef, const Field&) override {}
  void close_span(SpanRef) override {}
  // Fields are picked by name, so their order in the event does not matter. An end event without
  // an outcome is still kept, with an empty outcome that matches no expected entry.
  void event(const EventRecord& e) override {
    if (e.message != "Lumo query phase") return;
    std::string phase, event, outcome;
    for (const Field& f : e.fields) {
      if (f.name == "phase") phase = f.value.text;
      if (f.name == "event") event = f.value.text;
      if (f.name == "outcome") outcome = f.value.text;
    }
    if (event != "end") return;
    std::lock_guard lock(mu_);
    ends_.push_back({phase, outcome});
  }
  std::vector<PhaseEnd> take() {
    std::lock_guard lock(mu_);
    // Hands over the list and leaves an empty one behind, so each call returns just the phases
    // that ended since the call before it.
    return std::exchange(ends_, {});
  }

 private:
  std::mutex mu_;
  std::vector<PhaseEnd> ends_;
};

// The first call creates and installs the recorder, and later calls return the same one. It is
// therefore shared by all tests of the process, unlike the store and the connection, which each
// test gets anew from the fixture.
Recorder& recorder() {
  static std::shared_ptr<Recorder> r = [] {
    auto rec = std::make_shared<Recorder>();
    install_subscriber(rec);
    return rec;
  }();
  return *r;
}

class NativeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kProfilingOn && profiling_enabled());
    // Must come before any query: it installs the subscriber on first use and drops phases left by
    // an earlier test, which would otherwise appear in this test's first comparison.
    recorder().take();
    // Set before the store starts and the connection is made, so that a token exchange finds its
    // handler from the first call on.
    store_.on_exchange = FakeStore::grant_token;
    const int port = store_.start();
    auto c = connect_store(FakeStore::endpoint(port), "acme", "metrics", "reader", "secret");
    ASSERT_TRUE(c) << c.error().message;
    connection_ = *c;
  }

  // Returns an equal query on every call. The runner test relies on this: it sends one result and
  // compares the received query with a second one.
  v1::IndexQuery some_query() {
    v1::IndexQuery q;
    q.mutable_search()->add_facets()->set_field("metric_name");
    return q;
  }

  FakeStore store_;
  StoreConnection connection_;
  QueryContext ctx_;
};

// The index, page token and limit come from the call, while the tenant "acme" and the bucket
// "metrics" come from the connection made in SetUp. The values all differ, so a mix-up between two
// fields would show.
TEST_F(NativeAccess, RunnerSendsTheRequestAndReturnsTheAnswer) {
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse* r) {
    r->set_next_page_token("next");
    return grpc::Status::OK;
  };
  auto response = run_index_query(ctx_, connection_, "lumo_logs_v2", some_query(), "page-7", 250);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->next_page_token(), "next");
  auto requests = store_.query_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].index(), "lumo_logs_v2");
  EXPECT_EQ(requests[0].tenant(), "acme");
  EXPECT_EQ(requests[0].bucket(), "metrics");
  EXPECT_EQ(requests[0].page_token(), "page-7");
  EXPECT_EQ(requests[0].limit(), 250u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(requests[0].query(), some_query()));
  EXPECT_EQ(recorder().take(), (std::vector<PhaseEnd>{{"native_query", "ok"}}));
}

// Both codes must survive: the RPC status and the store's own number, 5001. The summary text is
// built from these two, and the phase still ends, with the outcome "error".
TEST_F(NativeAccess, StoreFailurePassesThroughUnchanged) {
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse*) {
    return FakeStore::store_error(grpc::StatusCode::FAILED_PRECONDITION, 5001);
  };
  auto response = run_index_query(ctx_, connection_, kMetricPointsIndex, some_query(), "", 1);
  ASSERT_FALSE(response);
  ASSERT_NE(response.error().native_query(), nullptr);
  EXPECT_EQ(response.error().native_query()->rpc_code, grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(response.error().native_query()->zemtra_code, 5001);
  EXPECT_EQ(zemtra::failure_summary(response.error()), "RPC FailedPrecondition, Zemtra error 5001");
  EXPECT_EQ(recorder().take(), (std::vector<PhaseEnd>{{"native_query", "error"}}));
}

// The store's own DEADLINE_EXCEEDED is an answer like any other failure: the summary names the RPC
// status and the phase ends with "error". The outcome "timeout" is kept for the case where the
// runner's own deadline passes, as in SlowStoreGivesTheDeadline.
TEST_F(NativeAccess, StoreSideDeadlineIsAnErrorNotOurTimeout) {
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse*) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "store gave up");
  };
  auto response = run_index_query(ctx_, connection_, kMetricPointsIndex, some_query(), "", 1);
  ASSERT_FALSE(response);
  EXPECT_EQ(zemtra::failure_summary(response.error()), "RPC DeadlineExceeded");
  EXPECT_EQ(recorder().take(), (std::vector<PhaseEnd>{{"native_query", "error"}}));
}

TEST_F(NativeAccess, SlowStoreGivesTheDeadline) {
  // Held far longer than the deadline; released as soon as the runner gives up on the call.
  store_.set_query_delay(10s);
  // A steady clock, because the two bounds below would be meaningless if the wall clock were
  // adjusted during the call.
  const auto began = std::chrono::steady_clock::now();
  auto response =
      run_index_query(ctx_, connection_, kMetricPointsIndex, some_query(), "", 1, 300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "deadline has elapsed");
  // No RPC answer exists when the runner gives up, so the error carries no native query part and
  // the summary falls back to its general text.
  EXPECT_EQ(response.error().native_query(), nullptr);
  EXPECT_EQ(zemtra::failure_summary(response.error()), "connection or query processing failed");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);  // the in-flight call is abandoned, not awaited
  EXPECT_EQ(recorder().take(), (std::vector<PhaseEnd>{{"native_query", "timeout"}}));
}

TEST(IndexQueryTimeout, ProductionValueWithoutTheTestVariable) {
  // A precondition of the test: with the variable set in the environment, the value compared below
  // need not be the production one, so the test stops here.
  ASSERT_EQ(std::getenv(kIndexDeadlineEnv), nullptr);
  EXPECT_EQ(index_query_timeout(), std::chrono::milliseconds(60'000));
}

// ---------------------------------------------------------------------------------------------
// Discovery
// ---------------------------------------------------------------------------------------------

constexpr std::uint64_t kMs = 1'000'000;

// Both bounds are cut down to whole milliseconds: a start 999,999 ns past 1700000000000 ms is sent
// as 1700000000000, and an end 1 ns past 1700003600000 ms as 1700003600000, not rounded up. The
// end is exclusive. The request limit is 1 because the values arrive in the facet, whose own limit
// is 999 + 1.
TEST_F(NativeAccess, DiscoveryRequestIsExactlyAsSent) {
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse* r) {
    // A facet result for the field but without buckets, which means "no values" and gives an empty
    // list. Without this entry the answer would be refused as missing.
    r->add_facet_results()->set_field("attr_state");
    return grpc::Status::OK;
  };
  auto values = discover_values(ctx_, connection_, "attr_state", "system.memory.usage",
                                1'700'000'000'000 * kMs + 999'999, 1'700'003'600'000 * kMs + 1, 999);
  ASSERT_TRUE(values) << values.error().message;
  EXPECT_TRUE(values->empty());
  auto requests = store_.query_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].index(), "lumo_metric_points_v3");
  EXPECT_EQ(requests[0].limit(), 1u);
  EXPECT_EQ(requests[0].page_token(), "");
  // The values_json members hold JSON text, which is why the times are bare digits while the
  // metric name carries its own quotes inside the string.
  v1::IndexQuery expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
    search {
      filter { all {
        predicates { comparison { field: "timestamp_ms" operator: COMPARISON_OPERATOR_GREATER_OR_EQUAL
                                  values_json: "1700000000000" } }
        predicates { comparison { field: "timestamp_ms" operator: COMPARISON_OPERATOR_LESS
                                  values_json: "1700003600000" } }
        predicates { comparison { field: "metric_name" operator: COMPARISON_OPERATOR_EQUAL
                                  values_json: "\"system.memory.usage\"" } }
      } }
      facets { field: "attr_state" limit: 1000 }
    })pb", &expected));
  std::string diff;
  google::protobuf::util::MessageDifferencer d;
  d.ReportDifferencesToString(&diff);
  EXPECT_TRUE(d.Compare(expected, requests[0].query())) << diff;
  EXPECT_EQ(recorder().take(), (std::vector<PhaseEnd>{{"native_query", "ok"}}));
}

// The facet asks for one value more than the caller's limit, so that an excess can be noticed, but
// never for more than 1000: 1 gives 2, 998 gives 999, 999 gives 1000, and 2000 is capped at 1000.
TEST_F(NativeAccess, DiscoveryLimitsAndNoMetricFilter) {
  struct Case {
    std::uint64_t limit;
    std::uint32_t facet_limit;
  } cases[] = {{2000, 1000}, {999, 1000}, {998, 999}, {1, 2}};
  for (const auto& c : cases) {
    // The scripted store answers without facets; only the request matters here.
    (void)discover_values(ctx_, connection_, "metric_name", std::nullopt, 0, kMs, c.limit);
    // Copied by value, so that q does not depend on how long the list returned by query_requests()
    // lives.
    const v1::IndexSearch q = store_.query_requests().back().query().search();
    EXPECT_EQ(q.facets(0).limit(), c.facet_limit) << c.limit;
    // Just the two time bounds: without a metric name the third predicate is left out, not sent
    // empty.
    EXPECT_EQ(q.filter().all().predicates_size(), 2);
  }
}

// Builds an answer with one facet result. The values must already be JSON text, so a string needs
// its quotes, and they are passed on unchecked, which lets a test script a broken one. The count
// is a filler.
v1::QueryIndexResponse facets(const std::string& field, std::vector<std::string> values) {
  v1::QueryIndexResponse r;
  auto* f = r.add_facet_results();
  f->set_field(field);
  for (auto& v : values) {
    auto* b = f->add_buckets();
    b->set_value_json(std::move(v));
    b->set_count(3);
  }
  return r;
}

std::vector<std::string> quoted_names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("\"m" + std::to_string(i) + "\"");
  return out;
}

TEST_F(NativeAccess, DiscoveryAnswers) {
  struct Case {
    const char* what;
    v1::QueryIndexResponse response;
    std::uint64_t limit;
    std::uint64_t start_ns, end_ns;
    lumo::expected<std::vector<std::string>, std::string> expected;
  };
  const auto fail = [](std::string m) {
    return lumo::expected<std::vector<std::string>, std::string>(lumo::unexpected(std::move(m)));
  };
  const auto ok = [](std::vector<std::string> v) {
    return lumo::expected<std::vector<std::string>, std::string>(std::move(v));
  };
  // The field's result is neither first nor alone here: a result of another field precedes it and
  // a second one of the same field follows. The expected answer is the first match, without
  // merging.
  v1::QueryIndexResponse two_results = facets("other", {"\"x\""});
  *two_results.add_facet_results() = facets("metric_name", {"\"first\""}).facet_results(0);
  *two_results.add_facet_results() = facets("metric_name", {"\"second\""}).facet_results(0);
  std::vector<std::string> names999;
  for (int i = 0; i < 999; ++i) names999.push_back("m" + std::to_string(i));

  // A full facet is refused because more values may exist. With a limit of 2000 the facet is
  // capped at 1000, so 999 buckets are a complete answer while 1000 are an error, although 1000 is
  // below the caller's limit. With a limit of 1 the facet asks for 2, so one bucket passes and two
  // fail. Repeated values are kept, and non-string values are rendered as JSON with sorted
  // members.
  Case cases[] = {
      {"store order kept, values rendered",
       facets("metric_name", {"\"b\"", "5", "\"a\"", "true", R"({"y":1,"x":[2]})", "\"a\""}),
       2000, 0, kMs, ok({"b", "5", "a", "true", R"({"x":[2],"y":1})", "a"})},
      {"999 of 2000", facets("metric_name", quoted_names(999)), 2000, 0, kMs, ok(names999)},
      {"1000 of 2000", facets("metric_name", quoted_names(1000)), 2000, 0, kMs,
       fail("discovery exceeds result limit")},
      {"probe finds none", facets("metric_name", {}), 1, 0, kMs, ok({})},
      {"probe finds one", facets("metric_name", {"\"m\""}), 1, 0, kMs, ok({"m"})},
      {"probe finds two", facets("metric_name", quoted_names(2)), 1, 0, kMs,
       fail("discovery exceeds result limit")},
      {"other field only", facets("attr_state", {"\"used\""}), 10, 0, kMs,
       fail("discovery result missing")},
      {"no facet result", v1::QueryIndexResponse(), 10, 0, kMs, fail("discovery result missing")},
      {"first result of the field", two_results, 10, 0, kMs, ok({"first"})},
      {"equal bounds are sent", facets("metric_name", {}), 10, kMs, kMs, ok({})},
  };
  for (auto& c : cases) {
    // Captures the case by reference, which holds because the handler is replaced in the next
    // round, and once more after the loop, before another query is sent.
    store_.on_query = [&c](const v1::QueryIndexRequest&, v1::QueryIndexResponse* r) {
      *r = c.response;
      return grpc::Status::OK;
    };
    auto got = discover_values(ctx_, connection_, "metric_name", std::nullopt, c.start_ns,
                               c.end_ns, c.limit);
    // Must stop the test on a mismatch, since the lines below read the value or the error of both
    // sides according to this one check.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.what;
    } else {
      EXPECT_EQ(got.error().message, c.expected.error()) << c.what;
    }
  }

  // A value that is not JSON fails with the parser's own text.
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse* r) {
    *r = facets("metric_name", {"\"ok\"", "nope"});
    return grpc::Status::OK;
  };
  // One unreadable value fails the whole answer; the good value before it is not returned.
  auto bad = discover_values(ctx_, connection_, "metric_name", std::nullopt, 0, kMs, 10);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.empty());
  EXPECT_EQ(bad.error().message.find("discovery"), std::string::npos);
}

// The order of the bounds is checked in nanoseconds, before they are cut to milliseconds: kMs + 1
// and kMs would both become 1 ms, and equal bounds are accepted in DiscoveryAnswers.
TEST_F(NativeAccess, DiscoveryRefusalsBeforeSending) {
  for (auto [limit, start, end] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{0, 0, kMs},
                                   {10, kMs + 1, kMs}}) {
    auto got = discover_values(ctx_, connection_, "metric_name", std::nullopt, start, end, limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "invalid discovery bounds");
  }
  // Refused before the runner is reached, so there is neither a request nor a finished phase.
  EXPECT_TRUE(store_.query_requests().empty());
  EXPECT_TRUE(recorder().take().empty());
}

TEST_F(NativeAccess, DiscoveryStoreFailurePassesThrough) {
  store_.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse*) {
    return FakeStore::store_error(grpc::StatusCode::PERMISSION_DENIED, 2010);
  };
  auto got = discover_values(ctx_, connection_, "metric_name", std::nullopt, 0, kMs, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "RPC PermissionDenied, Zemtra error 2010");
  // The store's failure reaches the caller whole, not just its text.
  ASSERT_NE(got.error().native_query(), nullptr);
  EXPECT_EQ(got.error().native_query()->zemtra_code, 2010);
}

}  // namespace
}  // namespace lumo::access
