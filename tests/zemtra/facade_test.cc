// The store access facade against an in-test store.
#include "access/store_calls.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_store.h"
#include "zemtra/v1/errors.pb.h"

namespace lumo::access {
namespace {

using namespace std::chrono_literals;
using lumo::testing::FakeStore;
using lumo::testing::RawStore;

// Gives each test a running store with a default exchange and query, and an open connection. Tests
// replace on_exchange or on_query afterwards; this works for the exchange too, since connecting
// has not fetched a token yet.
struct FacadeTest : ::testing::Test {
  FakeStore store;
  StoreConnection conn;
  void SetUp() override {
    store.on_exchange = [this](const auto&, v1::AccessToken* t) {
      // Slows the exchange so that queries started together on a fresh connection overlap in it.
      std::this_thread::sleep_for(100ms);
      // Numbered by exchange, so the authorization header of a later query shows which exchange
      // its token came from.
      t->set_access_token("tok-" + std::to_string(store.exchanges.load()));
      t->set_expires_in_seconds(3600);
      return grpc::Status::OK;
    };
    store.on_query = [](const v1::QueryIndexRequest&, v1::QueryIndexResponse* r) {
      r->add_hits()->mutable_address()->set_tenant("acme");
      return grpc::Status::OK;
    };
    const int port = store.start();
    auto c = connect_store(FakeStore::endpoint(port), "acme", "metrics", "reader", "s3cr3t");
    ASSERT_TRUE(c.has_value()) << c.error().message;
    conn = *c;
  }
};

v1::IndexQuery simple_query() {
  v1::IndexQuery q;
  auto* c = q.mutable_search()->mutable_filter()->mutable_comparison();
  c->set_field("metric_name");
  c->set_operator_(v1::COMPARISON_OPERATOR_EQUAL);
  // The value is JSON text, so a string needs its own quotes inside the C++ literal.
  c->add_values_json("\"cpu\"");
  return q;
}

TEST(ConnectStore, FailuresAreErrors) {
  // In turn: plain http to a name, an empty endpoint and an empty tenant. Each comes back as an
  // error value and not as an exception.
  EXPECT_FALSE(connect_store("http://localhost:1", "t", "b", "i", "s").has_value());
  EXPECT_FALSE(connect_store("", "t", "b", "i", "s").has_value());
  EXPECT_FALSE(connect_store("https://127.0.0.1:1", "", "b", "i", "s").has_value());
}

TEST_F(FacadeTest, SearchIndexAssemblesTheRequest) {
  auto r = search_index(conn, "lumo_metric_points_v3", simple_query(), 7, "page-2");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->hits_size(), 1);
  auto reqs = store.query_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.bucket(), "metrics");
  EXPECT_EQ(q.tenant(), "acme");
  EXPECT_EQ(q.index(), "lumo_metric_points_v3");
  EXPECT_EQ(q.limit(), 7u);
  EXPECT_EQ(q.page_token(), "page-2");
  // Compares serialised bytes, so a change anywhere in the query on its way to the store is
  // noticed.
  EXPECT_EQ(q.query().SerializeAsString(), simple_query().SerializeAsString());
  // search_index has no arguments for these fields, so they must reach the store unset.
  EXPECT_FALSE(q.has_opaque_7());
  EXPECT_FALSE(q.has_opaque_8());
  EXPECT_EQ(q.opaque_9_size(), 0);
  EXPECT_EQ(q.opaque_10_size(), 0);
  EXPECT_FALSE(q.opaque_11());
  EXPECT_TRUE(q.opaque_12().empty());
  EXPECT_EQ(store.authorizations(), std::vector<std::string>{"Bearer tok-1"});
  EXPECT_FALSE(store.exchange_had_authorization());
}

TEST_F(FacadeTest, LimitZeroAndEmptyPageTokenAreNotSent) {
  ASSERT_TRUE(search_index(conn, "lumo_logs_v2", simple_query(), 0, "").has_value());
  const std::string wire = store.query_requests()[0].SerializeAsString();
  v1::QueryIndexRequest expected;
  expected.set_bucket("metrics");
  expected.set_index("lumo_logs_v2");
  *expected.mutable_query() = simple_query();
  expected.set_tenant("acme");
  // The expected request is built without a limit or page token, so equal bytes mean that nothing
  // else was added either.
  EXPECT_EQ(wire, expected.SerializeAsString());
  // 0x20 is field number 4 shifted left by three bits, with wire type 0. The search covers the
  // whole request, so a space in any text or a field exactly 32 bytes long would make it fail as
  // well.
  EXPECT_EQ(wire.find('\x20'), std::string::npos);  // no field-4 varint tag
}

TEST_F(FacadeTest, TwoQueriesOnAFreshConnectionShareOneExchange) {
  std::thread a([&] { EXPECT_TRUE(search_index(conn, "i", simple_query(), 1, "").has_value()); });
  std::thread b([&] { EXPECT_TRUE(search_index(conn, "i", simple_query(), 1, "").has_value()); });
  a.join();
  b.join();
  EXPECT_EQ(store.exchanges.load(), 1);
  // Both entries are equal, so the order in which the two threads reach the store does not matter.
  EXPECT_EQ(store.authorizations(), (std::vector<std::string>{"Bearer tok-1", "Bearer tok-1"}));
}

TEST_F(FacadeTest, FailedQueryWithoutDetailsHasNoStoreCode) {
  store.on_query = [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"); };
  auto r = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().native_query(), nullptr);
  EXPECT_EQ(r.error().native_query()->rpc_code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(r.error().native_query()->zemtra_code.has_value());
  EXPECT_EQ(zemtra::failure_summary(r.error()), "RPC Unavailable");
}

TEST_F(FacadeTest, FailedQueryWithStoreCode) {
  store.on_query = [](const auto&, auto*) {
    ::zemtra::v1::ZemtraError e;
    e.set_code(static_cast<::zemtra::v1::ZemtraErrorCode>(5001));
    e.set_message("index not ready");
    // The third argument travels as binary details next to the status, which is where the store
    // code is read from.
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "no", e.SerializeAsString());
  };
  auto r = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zemtra::failure_summary(r.error()), "RPC FailedPrecondition, Zemtra error 5001");
}

TEST_F(FacadeTest, StoreSentDeadlineExceededIsANativeQueryFailure) {
  store.on_query = [](const auto&, auto*) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "store side");
  };
  // The deadline is 10 s away and cannot have passed, so this DEADLINE_EXCEEDED is the store's own
  // answer and must not be reported as the caller's timeout.
  auto r = search_index(conn, "i", simple_query(), 1, "", std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zemtra::failure_summary(r.error()), "RPC DeadlineExceeded");
}

TEST_F(FacadeTest, CallersDeadlineIsATimeout) {
  store.on_query = [](const auto&, v1::QueryIndexResponse*) {
    std::this_thread::sleep_for(1500ms);
    return grpc::Status::OK;
  };
  const auto t0 = std::chrono::steady_clock::now();
  // One deadline covers the exchange and the query: about 100 ms go to the exchange, which leaves
  // some 300 ms for a query that takes 1500 ms.
  auto r = search_index(conn, "i", simple_query(), 1, "", t0 + 400ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_EQ(r.error().native_query(), nullptr);
  EXPECT_EQ(zemtra::failure_summary(r.error()), "connection or query processing failed");
  // Less than the handler's 1500 ms, so the call was abandoned and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
}

TEST_F(FacadeTest, FailedExchangeIsReturnedUnchangedAndNothingIsQueried) {
  store.on_exchange = [](const auto&, auto*) {
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "bad credentials");
  };
  auto r = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  // The kind stays status and does not become a query failure, so the summary is the general
  // sentence even though a gRPC status is known.
  EXPECT_EQ(r.error().kind, ErrorKind::status);
  EXPECT_EQ(r.error().status_code, grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(zemtra::failure_summary(r.error()), "connection or query processing failed");
  EXPECT_EQ(store.queries.load(), 0);
}

TEST_F(FacadeTest, TokenThatIsNotAHeaderValueSendsNothing) {
  store.on_exchange = [](const auto&, v1::AccessToken* t) {
    // The exchange itself succeeds; it is the line break, which cannot go into a header, that
    // stops the query before it is sent.
    t->set_access_token("bad\ntoken");
    t->set_expires_in_seconds(3600);
    return grpc::Status::OK;
  };
  auto r = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
  EXPECT_EQ(r.error().message.find("token\n"), std::string::npos);
  EXPECT_EQ(store.queries.load(), 0);
  // Tab and non-ASCII are refused too (gRPC C++ would abort the process on them).
  for (const char* token : {"a\tb", "caf\xc3\xa9"}) {
    // read_objects is handed a finished header value and not a token, so it has to make the check
    // itself; authorization_value is not on this path.
    EXPECT_FALSE(read_objects(conn.object_client(), std::string("Bearer ") + token, {}).has_value());
  }
  EXPECT_EQ(store.batches.load(), 0);
}

TEST_F(FacadeTest, ReadObjects) {
  store.on_batch = [](const v1::BatchGetRequest& req, v1::BatchGetResponse* resp) {
    for (int i = 0; i < req.items_size(); ++i) {
      auto* o = resp->add_outcomes();
      o->set_index(static_cast<std::uint32_t>(i));
      *o->mutable_address() = req.items(i).address();
      // The middle item fails, to show that the outcomes on either side of it still arrive and
      // keep their places.
      if (i == 1) {
        o->mutable_failure()->mutable_error()->set_code(
            static_cast<::zemtra::v1::ZemtraErrorCode>(4004));
      } else {
        // Returns the requested version, so the test can see that each item's version reached the
        // store.
        o->mutable_object()->mutable_head()->mutable_present()->set_version(req.items(i).version());
        o->mutable_object()->set_bytes("{\"r\":" + std::to_string(i) + "}");
      }
    }
    return grpc::Status::OK;
  };
  // Fetched once and passed to each read below; read_objects takes the object client, not the
  // connection, and so has no token cache to turn to.
  auto auth = read_authorization(conn);
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(*auth, "Bearer tok-1");
  std::vector<v1::BatchGetItem> items(3);
  for (int i = 0; i < 3; ++i) {
    items[i].mutable_address()->set_tenant("acme");
    items[i].mutable_address()->set_bucket("metrics");
    items[i].mutable_address()->set_path("p" + std::to_string(i));
    // Versions are 10, 11 and 12, which is why the outcome at index 2 is expected to carry 12.
    items[i].set_version(static_cast<std::uint64_t>(10 + i));
  }
  auto r = read_objects(conn.object_client(), *auth, items);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_EQ(r->outcomes_size(), 3);
  EXPECT_EQ(r->outcomes(0).object().bytes(), "{\"r\":0}");
  EXPECT_TRUE(r->outcomes(1).has_failure());  // a per-object failure is not a call failure
  EXPECT_EQ(r->outcomes(2).object().head().present().version(), 12u);
  EXPECT_EQ(store.authorizations(), std::vector<std::string>{"Bearer tok-1"});

  store.on_batch = [](const auto&, auto*) { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "x"); };
  // Here the whole call fails, unlike the single failed item above, so there is no response to
  // look through.
  auto f = read_objects(conn.object_client(), *auth, items);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "Zemtra selected-record read failed (Unavailable)");
  EXPECT_EQ(f.error().kind, ErrorKind::object_read);

  store.on_batch = [](const auto&, auto*) {
    std::this_thread::sleep_for(1s);
    return grpc::Status::OK;
  };
  auto t = read_objects(conn.object_client(), *auth, items, std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(t.has_value());
  // The caller's deadline gives timeout, not object_read, just as it does for queries.
  EXPECT_EQ(t.error().kind, ErrorKind::timeout);
}

TEST_F(FacadeTest, MessageSizeLimits) {
  // 40 MiB answers pass the index client (above gRPC's 4 MiB default, below 72 MiB).
  store.on_query = [](const auto&, v1::QueryIndexResponse* r) {
    // 40 shifted left by 20 bits is 41943040 bytes; the page token is simply a convenient field to
    // hold them.
    r->set_next_page_token(std::string(40u << 20, 'x'));
    return grpc::Status::OK;
  };
  auto big = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->next_page_token().size(), 40u << 20);
  // Past 72 MiB the channel refuses the answer.
  store.on_query = [](const auto&, v1::QueryIndexResponse* r) {
    r->set_next_page_token(std::string(73u << 20, 'x'));
    return grpc::Status::OK;
  };
  auto too_big = search_index(conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(too_big.has_value());
  // gRPC reports the oversized answer as a status, so it passes through as an ordinary query
  // failure.
  EXPECT_EQ(zemtra::failure_summary(too_big.error()), "RPC ResourceExhausted");
}

TEST(FacadeRaw, UndecodableResponseIsAnInternalFailure) {
  // Valid as an AccessToken (token_type "\0"), not as a QueryIndexResponse (freshness holds
  // field number 0).
  RawStore raw;
  // 0x1a is field 3 with a length, then a length of 1 and a zero byte. The explicit size of 3 is
  // needed because the literal contains a zero. The same reply answers both calls: the exchange
  // reads it as a token that is empty, so the query is still sent and its decoding is what fails.
  raw.reply = std::string("\x1a\x01\x00", 3);
  const int port = raw.start();
  auto conn = connect_store(FakeStore::endpoint(port), "acme", "metrics", "reader", "s3cr3t");
  ASSERT_TRUE(conn.has_value());
  auto r = search_index(*conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(zemtra::failure_summary(r.error()), "RPC Internal");
  // The field that could not be decoded is named in cause only; the summary above keeps to the
  // status.
  EXPECT_NE(r.error().cause.find("QueryIndexResponse.freshness"), std::string::npos) << r.error().cause;
}

TEST(FacadeRaw, MissingResponseMessageOnQuery) {
  RawStore raw;  // no reply at all: the exchange already fails
  const int port = raw.start();
  auto conn = connect_store(FakeStore::endpoint(port), "acme", "metrics", "reader", "s3cr3t");
  ASSERT_TRUE(conn.has_value());
  auto r = search_index(*conn, "i", simple_query(), 1, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Missing response message.");
  // The exchange failed, not the query, so no RPC status is shown in the summary.
  EXPECT_EQ(zemtra::failure_summary(r.error()), "connection or query processing failed");
  // The index call itself without a message: internal status 13, no store code.
  auto q = conn->index_client().query_index(v1::QueryIndexRequest(), "Bearer x", zemtra::kNoDeadline);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().error_message(), "Missing response message.");
  // Called directly on the index client, which skips the exchange, the same missing message does
  // count as a query failure and its status is shown.
  EXPECT_EQ(zemtra::failure_summary(zemtra::index_failure(q.error())), "RPC Internal");
}

}  // namespace
}  // namespace lumo::access
