// The emulator as a process: credentials and tokens, injected faults, the seed data set, TLS and
// shutdown.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "emulator/control.h"
#include "tests/emulator/store_client.h"

namespace lumo::emulator::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Runs the emulator as a separate process and checks it from outside, through the store's calls,
// the control connection and the exit status. Most tests start a process of their own, because
// tokens, faults and counters are state that would leak from one test to the next. A fault is
// added through the control connection or a start flag and then shows in the calls that follow, so
// the order of calls within a test matters. The two helpers at the top supply a query for the
// fixture's logs and a batch read built from its hits.
zv1::QueryIndexRequest any_logs(std::uint32_t limit = 10) {
  auto r = search("lumo_logs_v2", limit);
  add_sort(r, "timestamp_ms", 1);
  add_sort(r, "record_id", 1);
  return r;
}

// Sends a query of its own to find the logs, then returns a request for each hit at the version
// the index saw. Callers that count calls or have a query fault pending must allow for that extra
// query.
zv1::BatchGetRequest read_all_logs(StoreClient& client) {
  zv1::QueryIndexResponse resp;
  EXPECT_TRUE(client.query(any_logs(), &resp).ok());
  zv1::BatchGetRequest req;
  for (const auto& h : resp.hits()) {
    auto* item = req.add_items();
    *item->mutable_address() = h.address();
    item->set_version(h.object_version());
  }
  return req;
}

TEST(Credentials, ExchangeIssuesTokensAndRejectsBadOnes) {
  // One second is short enough to wait out at the end, but it also means that the checks of the
  // valid token must run within a second of its issue.
  auto emu = start_fixture_emulator({"--token-lifetime-s", "1"});
  ASSERT_NE(emu, nullptr);
  StoreClient client(emu->address());

  zv1::AccessToken token;
  ASSERT_TRUE(client.exchange(kClientId, kClientSecret, &token).ok());
  EXPECT_EQ(token.expires_in_seconds(), 1u);
  EXPECT_EQ(token.token_type(), "Bearer");
  EXPECT_FALSE(token.access_token().empty());
  zv1::AccessToken second;
  ASSERT_TRUE(client.exchange(kClientId, kClientSecret, &second).ok());
  // Each exchange gives a new token, and the earlier one stays valid: the queries below still use
  // the first.
  EXPECT_NE(second.access_token(), token.access_token());

  struct Bad {
    const char* id;
    const char* secret;
  };
  // The rows try a secret with one letter in the wrong case, an empty one, a right secret under an
  // unknown id, and one that begins correctly but is longer. The last would pass if only a prefix
  // were compared.
  for (auto [id, secret] : {Bad{kClientId, "test-secreT"}, Bad{kClientId, ""}, Bad{"nobody", kClientSecret},
                            Bad{kClientId, "test-secret-and-more"}}) {
    zv1::AccessToken t;
    auto s = client.exchange(id, secret, &t);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << id << "/" << secret;
    // An unknown id and a wrong secret give the same code, so the answer does not tell which half
    // was wrong.
    EXPECT_EQ(zemtra_code(s), 2001);
    // The secret tried never comes back in the answer.
    EXPECT_EQ(s.error_message().find("test-secre"), std::string::npos);
  }

  zv1::QueryIndexResponse resp;
  const std::string bearer = "Bearer " + token.access_token();
  EXPECT_TRUE(client.query(any_logs(), &resp, bearer).ok());
  struct Rejected {
    std::string authorization;
    int code;
  };
  // 2002 means that no authorization was given and 2003 that it cannot be used. The lowercase
  // "bearer" row shows that the scheme is matched by case.
  for (const auto& r : {Rejected{"", 2002}, Rejected{"Basic abc", 2003}, Rejected{token.access_token(), 2003},
                        Rejected{"Bearer zt_unknown", 2003}, Rejected{"bearer " + token.access_token(), 2003}}) {
    // The third argument takes the place of the token the client would send by itself.
    auto s = client.query(any_logs(), &resp, r.authorization);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED) << r.authorization;
    EXPECT_EQ(zemtra_code(s), r.code) << r.authorization;
    EXPECT_EQ(s.error_message().find(token.access_token()), std::string::npos);
  }

  // Waits 100 ms longer than the token's lifetime.
  std::this_thread::sleep_for(milliseconds(1100));
  auto expired = client.query(any_logs(), &resp, bearer);
  EXPECT_EQ(expired.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // An expired token has a code of its own, different from the 2003 of an unknown one, so a client
  // can tell that a new exchange will help.
  EXPECT_EQ(zemtra_code(expired), 2004);
}

TEST(Credentials, ControlExpiresTokensAndChangesTheLifetime) {
  auto emu = start_fixture_emulator();
  ASSERT_NE(emu, nullptr);
  StoreClient client(emu->address());
  auto control = Control::connect(emu->address());
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client.query(any_logs(), &resp).ok());
  ASSERT_TRUE(control->expire_tokens());
  // The client keeps sending the token it already holds, so the expiry becomes visible. Had it
  // fetched a new one, the exchange count at the end would be 3 instead of 2.
  EXPECT_EQ(zemtra_code(client.query(any_logs(), &resp)), 2004);
  ASSERT_TRUE(control->set_token_lifetime(90));
  zv1::AccessToken token;
  ASSERT_TRUE(client.exchange(kClientId, kClientSecret, &token).ok());
  EXPECT_EQ(token.expires_in_seconds(), 90u);
  auto stats = control->stats();
  ASSERT_TRUE(stats);
  // One exchange comes from the client's first query, the other from the explicit call above.
  EXPECT_EQ(stats->exchanges, 2u);
  EXPECT_EQ(stats->tokens_issued, 2u);
}

// Gives each test its own emulator, client and control connection, since pending faults and
// counters live in the process. Members are destroyed in reverse order, so both connections go
// before the process they talk to.
class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = start_fixture_emulator();
    ASSERT_NE(emu_, nullptr);
    client_ = std::make_unique<StoreClient>(emu_->address());
    control_ = Control::connect(emu_->address());
    // Fetches the token before a test adds faults. Otherwise the first query would make an
    // exchange as well, and a fault not bound to a method could hit that call instead.
    client_->token();
  }
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<StoreClient> client_;
  std::unique_ptr<Control> control_;
};

TEST_F(Faults, FailTheNextCallsWithAStoreError) {
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail).for_method(kMethodQueryIndex).for_times(2)
                                      .with_status(9, "shard moved").with_zemtra(5001)));
  zv1::QueryIndexResponse resp;
  // The fault was added for two calls; the query after the loop shows that it is then used up.
  for (int i = 0; i < 2; ++i) {
    auto s = client_->query(any_logs(), &resp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(s.error_message(), "shard moved");
    EXPECT_EQ(zemtra_code(s), 5001);
  }
  EXPECT_TRUE(client_->query(any_logs(), &resp).ok());
  // BatchGet was never affected.
  zv1::BatchGetResponse batch;
  EXPECT_TRUE(client_->batch_get(read_all_logs(*client_), &batch).ok());

  // Undecodable details and no details at all.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail).with_raw_details("\xff\xff\xff")));
  auto raw = client_->query(any_logs(), &resp);
  // The fault named no status, so it falls back to UNAVAILABLE. It also named no count and applies
  // once, which is why the next query meets only the fault added after this one.
  EXPECT_EQ(raw.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The bytes arrive unchanged, so a test can give a client details that do not decode.
  EXPECT_EQ(raw.error_details(), "\xff\xff\xff");
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail).with_status(14)));
  auto bare = client_->query(any_logs(), &resp);
  EXPECT_EQ(bare.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(bare.error_details().empty());

  // skip lets calls through first; times 0 lasts until cleared.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::fail).for_method(kMethodQueryIndex).for_times(0).after(1)));
  // With a skip of 1 the first query passes. The next two fail, and only clearing the faults ends
  // it, because a count of 0 has no end.
  EXPECT_TRUE(client_->query(any_logs(), &resp).ok());
  EXPECT_FALSE(client_->query(any_logs(), &resp).ok());
  EXPECT_FALSE(client_->query(any_logs(), &resp).ok());
  ASSERT_TRUE(control_->clear_faults());
  EXPECT_TRUE(client_->query(any_logs(), &resp).ok());
}

TEST_F(Faults, DelayHoldsTheAnswerUntilTheCallerGivesUp) {
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::delay).for_method(kMethodExchange).with_delay(300)));
  auto start = steady_clock::now();
  zv1::AccessToken token;
  ASSERT_TRUE(client_->exchange(kClientId, kClientSecret, &token).ok());
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  auto served = control_->stats();
  ASSERT_TRUE(served);
  // A delay that ran to its end is not recorded; only those cut short by the caller are.
  EXPECT_TRUE(served->delays_cancelled_ns.empty());

  // A caller that stops waiting ends the delay, and the stats say when, on the steady clock
  // this process shares with the emulator.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::delay).for_method(kMethodExchange).with_delay(10'000)));
  // A stub of its own is needed here because the call must carry a deadline.
  auto stub = zv1::CredentialService::NewStub(
      grpc::CreateChannel(emu_->address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  // gRPC deadlines are given on the system clock, while the measurements below use the steady
  // clock, which does not jump.
  ctx.set_deadline(std::chrono::system_clock::now() + milliseconds(200));
  zv1::ExchangeClientCredentialsRequest req;
  req.set_client_id(kClientId);
  req.set_client_secret(kClientSecret);
  const auto sent = steady_clock::now();
  EXPECT_EQ(stub->ExchangeClientCredentials(&ctx, req, &token).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  std::vector<std::int64_t> cancelled;
  // The emulator notices the cancelled call on its own time, after the client has already
  // returned. Polling waits up to 200 rounds of 10 ms, plus the time of the stats calls, and stops
  // at the first entry.
  for (int i = 0; i < 200 && cancelled.empty(); ++i) {
    auto stats = control_->stats();
    ASSERT_TRUE(stats);
    cancelled = stats->delays_cancelled_ns;
    if (cancelled.empty()) std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(cancelled.size(), 1u);
  // Rebuilds a time point from nanoseconds since the clock's epoch. This is valid only because
  // both processes run on one machine and read the same clock.
  const auto seen = steady_clock::time_point(std::chrono::nanoseconds(cancelled[0]));
  // The deadline is set slightly before the send time is taken, so the gap can be a little under
  // 200 ms; 150 leaves room for that. The upper bound is far below the 10 s delay, which shows
  // that the caller ended it.
  EXPECT_GE(seen - sent, milliseconds(150));
  EXPECT_LT(seen - sent, milliseconds(2000));
  ASSERT_TRUE(control_->reset_stats());
  EXPECT_TRUE(control_->stats()->delays_cancelled_ns.empty());
}

TEST_F(Faults, HitFaults) {
  zv1::QueryIndexResponse clean;
  // Three of the five logs fill the page, so this undisturbed answer has a token to continue with.
  ASSERT_TRUE(client_->query(any_logs(3), &clean).ok());
  ASSERT_FALSE(clean.next_page_token().empty());

  // Positions count from 0. Both faults wait for the same query and change different hits of it.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::wrong_owner).with_owner("intruder").at(1)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::no_address).at(99)));
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(any_logs(3), &resp).ok());
  EXPECT_EQ(resp.hits(0).address().tenant(), "acme");
  EXPECT_EQ(resp.hits(1).address().tenant(), "intruder");
  EXPECT_EQ(resp.hits(1).address().bucket(), "telemetry");
  EXPECT_FALSE(resp.hits(2).has_address());  // past the end means the last

  // With a limit of 10 the five logs fit in one page. The query first runs without faults to show
  // that no token and only two host buckets occur naturally; otherwise the checks after the faults
  // would prove nothing.
  auto whole = any_logs(10);
  *whole.mutable_query()->mutable_search()->add_aggregations() = histogram("volume", "timestamp_ms", "1000");
  auto* facet = whole.mutable_query()->mutable_search()->add_facets();
  facet->set_field("host_name");
  facet->set_limit(3);
  ASSERT_TRUE(client_->query(whole, &resp).ok());
  EXPECT_TRUE(resp.next_page_token().empty());
  EXPECT_TRUE(resp.aggregation_results(0).bucket().next_page_token().empty());
  EXPECT_EQ(resp.facet_results(0).buckets_size(), 2);
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::next_page_token)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::bucket_page_token)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::extra_facet_buckets).with_size(2)));
  ASSERT_TRUE(client_->query(whole, &resp).ok());
  EXPECT_FALSE(resp.next_page_token().empty());
  EXPECT_FALSE(resp.aggregation_results(0).bucket().next_page_token().empty());
  // Two real hosts and two added buckets make 4, more than the limit of 3 that the request set.
  EXPECT_EQ(resp.facet_results(0).buckets_size(), 4);
}

TEST_F(Faults, BatchGetOutcomeFaults) {
  // The same request serves each case, so a difference in the outcomes can come only from the
  // fault.
  const auto req = read_all_logs(*client_);
  ASSERT_EQ(req.items_size(), 5);
  // Reduces an answer to its index numbers, which is enough to see outcomes that are doubled,
  // dropped, added or moved.
  auto indexes = [](const zv1::BatchGetResponse& r) {
    std::vector<std::uint32_t> out;
    for (const auto& o : r.outcomes()) out.push_back(o.index());
    return out;
  };
  struct Case {
    Fault fault;
    std::vector<std::uint32_t> indexes;
  };
  // The request has items 0 to 4, so 5 is the first index that matches none of them. A duplicate
  // at position 2 repeats index 0 in place of 2, so the number of outcomes stays the same while
  // item 2 goes unanswered.
  const Case cases[] = {
      {fault(FaultKind::duplicate_outcome).at(2), {0, 1, 0, 3, 4}},
      {fault(FaultKind::missing_outcome).at(1), {0, 2, 3, 4}},
      {fault(FaultKind::extra_outcome), {0, 1, 2, 3, 4, 5}},
      {fault(FaultKind::reverse_outcomes), {4, 3, 2, 1, 0}},
      {fault(FaultKind::outcome_index_out_of_range).at(3), {0, 1, 2, 5, 4}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(control_->add_fault(c.fault));
    zv1::BatchGetResponse resp;
    ASSERT_TRUE(client_->batch_get(req, &resp).ok());
    EXPECT_EQ(indexes(resp), c.indexes) << static_cast<int>(c.fault.kind);
  }

  // The four faults apply to one call. None of them adds or removes an outcome, so each position
  // still means the same item.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::oversize_record).at(0)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::replace_record).with_bytes("{not json").at(1)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::read_failure).with_zemtra(3004).at(2)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::empty_outcome).at(3)));
  zv1::BatchGetResponse resp;
  ASSERT_TRUE(client_->batch_get(req, &resp).ok());
  // 262145 is 256 * 1024 + 1, one byte more than 256 KiB.
  EXPECT_EQ(resp.outcomes(0).object().bytes().size(), 262145u);
  EXPECT_EQ(resp.outcomes(1).object().bytes(), "{not json");
  ASSERT_TRUE(resp.outcomes(2).has_failure());
  EXPECT_EQ(resp.outcomes(2).failure().error().code(), 3004);
  // The outcome is there but holds neither an object nor a failure, a state that a client has to
  // handle separately.
  EXPECT_EQ(resp.outcomes(3).outcome_case(), zv1::BatchGetOutcome::OUTCOME_NOT_SET);
  EXPECT_TRUE(resp.outcomes(4).has_object());

  // Faults of one call apply in turn: "the last" is the last of what is left.
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::missing_outcome).at(4)));
  ASSERT_TRUE(control_->add_fault(fault(FaultKind::empty_outcome).at(99)));
  ASSERT_TRUE(client_->batch_get(req, &resp).ok());
  ASSERT_EQ(resp.outcomes_size(), 4);
  // Dropping position 4 leaves four outcomes, so position 99 then means index 3. Applied the other
  // way round, the emptied outcome would have been the one that is dropped.
  EXPECT_EQ(resp.outcomes(3).index(), 3u);
  EXPECT_EQ(resp.outcomes(3).outcome_case(), zv1::BatchGetOutcome::OUTCOME_NOT_SET);
}

TEST_F(Faults, StatsCountCallsExchangesAndBatchSizes) {
  // SetUp has already exchanged credentials once; without the reset the count of 0 below would be
  // 1.
  ASSERT_TRUE(control_->reset_stats());
  zv1::QueryIndexResponse resp;
  ASSERT_TRUE(client_->query(any_logs(), &resp).ok());
  auto req = read_all_logs(*client_);
  zv1::BatchGetResponse batch;
  ASSERT_TRUE(client_->batch_get(req, &batch).ok());
  // Removes the first three of five items, so the second batch has size 2.
  req.mutable_items()->DeleteSubrange(0, 3);
  ASSERT_TRUE(client_->batch_get(req, &batch).ok());
  EXPECT_EQ(client_->query(search("lumo_logs_v2", 1, "other"), &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);
  auto stats = control_->stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->exchanges, 0u);
  // Three queries: the one above, the one inside read_all_logs and the refused one. A refused call
  // counts as well.
  EXPECT_EQ(stats->calls_of(kMethodQueryIndex), 3u);
  EXPECT_EQ(stats->calls_of(kMethodBatchGet), 2u);
  EXPECT_EQ(stats->batch_sizes, (std::vector<std::uint32_t>{5, 2}));
  // Three queries and two batch reads, kept oldest first: the refused query is at the back and the
  // first query at the front.
  ASSERT_EQ(stats->recent_calls.size(), 5u);
  EXPECT_EQ(stats->recent_calls.back().status_code, grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_TRUE(stats->recent_calls.back().had_authorization);
  zv1::QueryIndexRequest sent;
  ASSERT_TRUE(sent.ParseFromString(stats->recent_calls.front().request));
  EXPECT_EQ(sent.index(), "lumo_logs_v2");

  // A credentials exchange is counted, but its request (it holds the secret) is not kept.
  zv1::AccessToken token;
  ASSERT_TRUE(client_->exchange(kClientId, kClientSecret, &token).ok());
  // The stats are a snapshot, so they must be fetched again to include the exchange.
  stats = control_->stats();
  EXPECT_EQ(stats->exchanges, 1u);
  EXPECT_TRUE(stats->recent_calls.back().request.empty());
}

TEST(FaultFlags, FaultsGivenOnTheCommandLineApplyFromTheStart) {
  // The first fault gives no count and so applies to one exchange; the second has times=0 and
  // lasts. Code 16 is UNAUTHENTICATED in gRPC.
  auto emu = start_fixture_emulator({"--fault", "ExchangeClientCredentials:fail:code=16,zemtra=2001",
                                     "--fault", "QueryIndex:next_page_token:times=0"});
  ASSERT_NE(emu, nullptr);
  StoreClient client(emu->address());
  zv1::AccessToken token;
  // This exchange must come before the queries. It uses up the fault, so the exchange that the
  // client makes for its first query succeeds.
  auto s = client.exchange(kClientId, kClientSecret, &token);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(zemtra_code(s), 2001);
  zv1::QueryIndexResponse resp;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.query(any_logs(), &resp).ok());
    EXPECT_FALSE(resp.next_page_token().empty());
  }
  // A malformed fault refuses to start rather than running without it.
  EXPECT_FALSE(EmulatorProcess::start({"--client", "a:b", "--fault", "QueryIndex:explode"}).has_value());
}

// Each row must keep the process from starting at all, so that a wrong flag is noticed at once.
// One host merely begins with "localhost", which shows that a matching prefix does not count as
// loopback.
TEST(Process, RefusesUnsafeOrIncompleteConfigurations) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--seed"},                                               // no client credentials
           {"--client", "a:b", "--listen", "0.0.0.0:0"},             // not loopback
           {"--client", "a:b", "--listen", "localhost.example:0"},   // not loopback
           {"--client", "nocolon"},
           {"--client", "a:b", "--tls-cert", "/nonexistent"},        // key missing
           {"--client", "a:b", "--data", "/nonexistent-dir"},
       }) {
    auto p = EmulatorProcess::start(args);
    EXPECT_FALSE(p.has_value()) << args.back();
  }
}

TEST(Process, StopsCleanlyOnSigterm) {
  auto p = EmulatorProcess::start({"--client", "a:b"});
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_GT((*p)->port(), 0);
  EXPECT_EQ((*p)->address(), "127.0.0.1:" + std::to_string((*p)->port()));
  // Returns the raw wait status, not an exit code, so it has to be taken apart with the macros
  // below.
  int status = (*p)->stop();
  // A process ended by the signal itself would not count as exited. This shows that the emulator
  // handles the signal and leaves by its own exit.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Tls, ServesTheStoreAndControlOverTls) {
  // The client is given the server's own certificate as the one to trust, so the file must be
  // readable here too.
  const std::string cert = read_text(EmulatorProcess::test_cert_path());
  ASSERT_FALSE(cert.empty());
  auto emu = start_fixture_emulator(
      {"--tls-cert", EmulatorProcess::test_cert_path(), "--tls-key", EmulatorProcess::test_key_path()});
  ASSERT_NE(emu, nullptr);
  StoreClient client(emu->address(), cert);
  zv1::QueryIndexResponse resp;
  auto s = client.query(any_logs(), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.hits_size(), 5);
  // Control uses the same address as the store, and therefore the same certificate.
  auto control = Control::connect(emu->address(), cert);
  auto stats = control->stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->exchanges, 1u);
  // A plaintext client gets nowhere.
  StoreClient plain(emu->address());
  zv1::AccessToken token;
  grpc::ClientContext ctx;
  // The exchange is the first call a client needs, so without it a plaintext client cannot obtain
  // a token.
  EXPECT_FALSE(plain.exchange(kClientId, kClientSecret, &token).ok());
}

TEST(Seed, IsDeterministicAndCoversEveryKindOfData) {
  // A fixed end time makes the two seeds comparable; both processes must also get the same
  // arguments.
  const std::vector<std::string> args{"--client", "a:b", "--seed-end-ms", "1700000000000"};
  auto one = EmulatorProcess::start(args);
  auto two = EmulatorProcess::start(args);
  ASSERT_TRUE(one && two);
  // These processes know only the client a:b, so the token is fetched by hand and passed to each
  // query as a complete authorization value.
  auto exchange = [](StoreClient& c) {
    zv1::AccessToken t;
    EXPECT_TRUE(c.exchange("a", "b", &t).ok());
    return "Bearer " + t.access_token();
  };
  StoreClient c1((*one)->address()), c2((*two)->address());
  const std::string b1 = exchange(c1), b2 = exchange(c2);

  auto facets = [](const std::string& index, std::vector<std::string> fields) {
    auto r = search(index, 1, "demo");
    for (const auto& f : fields) {
      auto* facet = r.mutable_query()->mutable_search()->add_facets();
      facet->set_field(f);
      // Well above the 25 severities, so the limit does not hide a value.
      facet->set_limit(100);
    }
    return r;
  };
  // Facets come ordered by count, which depends on the generated data; sorting leaves only the set
  // of values to compare.
  auto values = [](const zv1::IndexFacetResult& r) {
    std::vector<std::string> out;
    for (const auto& b : r.buckets()) out.push_back(b.value_json());
    std::sort(out.begin(), out.end());
    return out;
  };
  zv1::QueryIndexResponse logs, logs2;
  ASSERT_TRUE(c1.query(facets("lumo_logs_v2", {"severity_number", "service_name", "host_name"}), &logs, b1).ok());
  EXPECT_EQ(logs.facet_results(0).buckets_size(), 25);  // every severity, 0 to 24
  EXPECT_GE(logs.facet_results(1).buckets_size(), 3);
  ASSERT_TRUE(c2.query(facets("lumo_logs_v2", {"severity_number", "service_name", "host_name"}), &logs2, b2).ok());
  // Compares the serialized answers byte for byte, so the facet counts and the returned hit with
  // its version must agree as well.
  EXPECT_EQ(logs.SerializeAsString(), logs2.SerializeAsString());

  zv1::QueryIndexResponse metrics;
  ASSERT_TRUE(c1.query(facets("lumo_metric_points_v3", {"value_type", "temporality", "metric_kind", "recorded"}),
                       &metrics, b1).ok());
  EXPECT_EQ(values(metrics.facet_results(0)), (std::vector<std::string>{"\"double\"", "\"histogram\"", "\"integer\""}));
  EXPECT_EQ(values(metrics.facet_results(1)),
            (std::vector<std::string>{"\"cumulative\"", "\"delta\"", "\"unspecified\""}));
  EXPECT_EQ(values(metrics.facet_results(3)), (std::vector<std::string>{"false", "true"}));

  // The hour ends at the given time: nothing at or after it, points within its last minute.
  auto window = [&](std::int64_t from, std::int64_t to) {
    auto r = search("lumo_metric_points_v3", 1, "demo");
    *r.mutable_query()->mutable_search()->mutable_filter() =
        all_of({cmp("timestamp_ms", 7, {std::to_string(from)}), cmp("timestamp_ms", 4, {std::to_string(to)})});
    *r.mutable_query()->mutable_search()->add_aggregations() = metric("n", 0);
    zv1::QueryIndexResponse resp;
    EXPECT_TRUE(c1.query(r, &resp, b1).ok());
    return resp.aggregation_results(0).metric().value_json();
  };
  // A count over no records is "0", unlike a mean over none, which has no value.
  EXPECT_EQ(window(1700000000000, INT64_MAX), "0");
  EXPECT_NE(window(1700000000000 - 60000, 1700000000000), "0");

  // Error spans exist, and read back with their exception event and scope attributes.
  auto spans = search("lumo_spans_v2", 1000, "demo");
  *spans.mutable_query()->mutable_search()->mutable_filter() = cmp("status_code", 1, {"\"error\""});
  zv1::QueryIndexResponse errors;
  ASSERT_TRUE(c1.query(spans, &errors, b1).ok());
  // Fatal on failure, because the first hit is used below to read a record.
  ASSERT_GT(errors.hits_size(), 10);
  grpc::ClientContext ctx;
  // The call goes through a plain stub, so the token has to be attached to the context by hand.
  ctx.AddMetadata("authorization", b1);
  zv1::BatchGetRequest read;
  auto* item = read.add_items();
  *item->mutable_address() = errors.hits(0).address();
  item->set_version(errors.hits(0).object_version());
  zv1::BatchGetResponse records;
  auto objects = zv1::ObjectService::NewStub(grpc::CreateChannel((*one)->address(), grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(objects->BatchGet(&ctx, read, &records).ok());
  const std::string& span = records.outcomes(0).object().bytes();
  // The search depends on the exact text: seeded records have no blank after the colon, while the
  // fixture's records do.
  EXPECT_NE(span.find("\"name\":\"exception\""), std::string::npos) << span;
  EXPECT_NE(span.find("\"otel.scope.kind\""), std::string::npos);
}

}  // namespace
}  // namespace lumo::emulator::testing
