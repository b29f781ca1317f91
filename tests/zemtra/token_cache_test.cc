// The token cache and its lock without a store (the exchange is a function), so that
// ThreadSanitizer sees only our own code: one exchange per connection at a time, waiters served
// in arrival order, a failed exchange leaves the cache as it was, a rejected token is dropped,
// refused exchanges back off, and a cancelled call stops waiting.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zemtra/connection.h"
#include "base/cancel.h"
#include "zemtra/fifo_mutex.h"
#include "zemtra/token_shelf.h"

namespace lumo::zemtra {
namespace {

using namespace std::chrono_literals;

StoreConfig config() { return StoreConfig{"http://127.0.0.1:1", "t", "b", "id", "secret"}; }

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex m;
  m.lock();
  std::mutex order_m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&, i] {
      m.lock();
      {
        std::lock_guard<std::mutex> lk(order_m);
        order.push_back(i);
      }
      m.unlock();
    });
    std::this_thread::sleep_for(30ms);  // let thread i queue before thread i + 1
  }
  m.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, AWaiterThatGivesUpLeavesTheQueue) {
  FifoMutex m;
  m.lock();
  EXPECT_FALSE(m.lock_until(std::chrono::steady_clock::now() + 20ms));
  std::atomic<bool> got{false};
  std::thread t([&] {
    m.lock();
    got = true;
    m.unlock();
  });
  std::this_thread::sleep_for(20ms);
  m.unlock();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(m.lock_until(std::chrono::steady_clock::now() + 1ms));
  m.unlock();
}

TEST(TokenCache, ConcurrentCallersShareOneExchange) {
  std::atomic<int> exchanges{0};
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  ConnectionOptions o;
  o.exchange = [&](const v1::ExchangeClientCredentialsRequest& req, Deadline)
      -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (++in_flight > 1) overlapped = true;
    std::this_thread::sleep_for(50ms);
    v1::AccessToken t;
    t.set_access_token("tok-" + std::to_string(++exchanges) + "-" + req.client_id());
    t.set_expires_in_seconds(600);
    --in_flight;
    return t;
  };
  StoreConnection conn = connection_for_testing(config(), o);
  std::vector<std::thread> threads;
  std::vector<std::string> got(12);
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] { got[i] = bearer_token(StoreConnection(conn)).value_or("failed"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(exchanges.load(), 1);
  EXPECT_FALSE(overlapped.load());
  for (const auto& g : got) EXPECT_EQ(g, "tok-1-id");
}

TEST(TokenCache, ExpiredTokensAreRenewedOneExchangeAtATime) {
  std::atomic<int> exchanges{0};
  std::atomic<int> in_flight{0};
  std::atomic<bool> overlapped{false};
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  ConnectionOptions o;
  o.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  o.exchange = [&](const auto&, Deadline) -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (++in_flight > 1) overlapped = true;
    std::this_thread::sleep_for(5ms);
    v1::AccessToken t;
    t.set_access_token("tok-" + std::to_string(++exchanges));
    t.set_expires_in_seconds(31);  // one second
    --in_flight;
    return t;
  };
  StoreConnection conn = connection_for_testing(config(), o);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        if (i == 0) ++*now;  // one thread moves the clock past every expiry
        EXPECT_TRUE(bearer_token(conn).has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_GE(exchanges.load(), 2);
}

TEST(TokenCache, FailureLeavesTheCacheAsItWas) {
  std::atomic<int> calls{0};
  ConnectionOptions o;
  o.exchange = [&](const auto&, Deadline) -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (++calls == 1) return lumo::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    v1::AccessToken t;
    t.set_access_token("ok");
    t.set_expires_in_seconds(100'000);
    return t;
  };
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(500));
  o.now = [t0] { return t0; };
  StoreConnection conn = connection_for_testing(config(), o);
  auto r = bearer_token(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status_code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_FALSE(conn.token_cache().snapshot().token.has_value());
  EXPECT_EQ(bearer_token(conn).value_or(""), "ok");
  auto snap = conn.token_cache().snapshot();
  EXPECT_EQ(snap.token, "ok");
  EXPECT_EQ(snap.expiry, t0 + std::chrono::seconds(86'400));
}

TEST(TokenCache, ExchangeDeadlineIsFifteenSecondsFromTheStart) {
  Deadline seen{};
  ConnectionOptions o;
  o.exchange = [&](const auto&, Deadline d) -> lumo::expected<v1::AccessToken, grpc::Status> {
    seen = d;
    return v1::AccessToken();
  };
  StoreConnection conn = connection_for_testing(config(), o);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(bearer_token(conn).has_value());
  const auto after = std::chrono::steady_clock::now();
  EXPECT_GE(seen, before + 15s);
  EXPECT_LE(seen, after + 15s);
  // A caller's earlier deadline wins.
  auto conn2 = connection_for_testing(config(), o);
  const auto mine = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(bearer_token(conn2, mine).has_value());
  EXPECT_EQ(seen, mine);
}


// A fake clock the test moves by hand, and an exchange that answers from a script.
struct ScriptedStore {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  std::atomic<int> exchanges{0};
  std::function<lumo::expected<v1::AccessToken, grpc::Status>(int)> answer;

  ConnectionOptions options() {
    ConnectionOptions o;
    o.now = [ms = ms] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms->load()));
    };
    o.exchange = [this](const auto&, Deadline) { return answer(++exchanges); };
    return o;
  }
};

v1::AccessToken token(const std::string& text) {
  v1::AccessToken t;
  t.set_access_token(text);
  t.set_expires_in_seconds(3600);
  return t;
}

// Callers queued behind one exchange take its outcome, a failure included: eight first calls
// against an exchange that never answers all fail when its one limit passes.
TEST(TokenCache, CallersQueuedBehindAHungExchangeShareItsFailure) {
  struct Case {
    const char* name;
    grpc::StatusCode code;  // what the exchange ends with; DEADLINE_EXCEEDED waits for it
    bool shared;            // whether the waiters take it instead of trying again
  };
  const Case cases[] = {
      {"hung exchange", grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {"store refusal", grpc::StatusCode::UNAUTHENTICATED, true},
      {"store unreachable", grpc::StatusCode::UNAVAILABLE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> exchanges{0};
    ConnectionOptions o;
    o.exchange_timeout = 500ms;
    o.exchange = [&](const auto&, Deadline d) -> lumo::expected<v1::AccessToken, grpc::Status> {
      ++exchanges;
      if (c.code == grpc::StatusCode::DEADLINE_EXCEEDED) std::this_thread::sleep_until(d);
      else std::this_thread::sleep_for(400ms);
      return lumo::unexpected(grpc::Status(c.code, "no"));
    };
    StoreConnection conn = connection_for_testing(config(), o);
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    std::atomic<int> ready{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 8) std::this_thread::yield();  // all start together
        failed += bearer_token(conn).has_value() ? 0 : 1;
      });
    }
    while (ready.load() < 8) std::this_thread::yield();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed.load(), 8);
    EXPECT_EQ(exchanges.load(), 1);
    // One exchange's time; a second attempt would double it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms);
  }
}

TEST(TokenCache, AWaiterTriesItselfWhenTheExchangeFailedOnlyForItsOwnCaller) {
  std::atomic<int> exchanges{0};
  ConnectionOptions o;
  o.exchange = [&](const auto&, Deadline d) -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (++exchanges == 1) {
      std::this_thread::sleep_until(d);
      return lumo::unexpected(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late"));
    }
    return token("second");
  };
  StoreConnection conn = connection_for_testing(config(), o);
  // The first caller's own short deadline ends its exchange; the caller queued behind it has
  // time left and makes its own attempt.
  std::thread first([&] {
    EXPECT_FALSE(bearer_token(conn, std::chrono::steady_clock::now() + 100ms).has_value());
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(bearer_token(conn).value_or("failed"), "second");
  first.join();
  EXPECT_EQ(exchanges.load(), 2);
}

TEST(TokenCache, ARejectedTokenIsDroppedOnlyWhileItIsTheCachedOne) {
  ScriptedStore store;
  store.answer = [](int n) { return token("tok-" + std::to_string(n)); };
  StoreConnection conn = connection_for_testing(config(), store.options());
  ASSERT_EQ(bearer_token(conn).value_or(""), "tok-1");
  drop_rejected_token(conn, "tok-1");
  EXPECT_FALSE(conn.token_cache().snapshot().token.has_value());
  ASSERT_EQ(bearer_token(conn).value_or(""), "tok-2");
  // A caller that still held the old token must not throw away the one that replaced it.
  drop_rejected_token(conn, "tok-1");
  EXPECT_EQ(bearer_token(conn).value_or(""), "tok-2");
  EXPECT_EQ(store.exchanges, 2);
}

TEST(TokenCache, RefusedExchangesBackOffAndSuccessResets) {
  ScriptedStore store;
  bool refuse = true;
  store.answer = [&](int n) -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (refuse) return lumo::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "no"));
    return token("tok-" + std::to_string(n));
  };
  ConnectionOptions o = store.options();
  o.exchange_backoff = 250ms;
  o.exchange_backoff_max = 1000ms;
  StoreConnection conn = connection_for_testing(config(), o);

  // Each refusal doubles the pause (250, 500, 1000, then capped); inside it the refusal is
  // answered again without asking the store.
  struct Step {
    std::int64_t at_ms;
    int exchanges_after;
  } steps[] = {{0, 1}, {100, 1}, {249, 1}, {250, 2}, {749, 2}, {750, 3},
               {1749, 3}, {1750, 4}, {2749, 4}, {2750, 5}};
  for (const Step& step : steps) {
    store.ms->store(step.at_ms);
    auto r = bearer_token(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Zemtra credentials exchange failed (Unauthenticated)");
    EXPECT_EQ(store.exchanges, step.exchanges_after) << "at " << step.at_ms << " ms";
  }
  refuse = false;
  store.ms->store(3750);
  EXPECT_EQ(bearer_token(conn).value_or(""), "tok-6");
  EXPECT_EQ(conn.token_cache().snapshot().refusals, 0);
  // After a success the next refusal starts from the first pause again.
  drop_rejected_token(conn, "tok-6");
  refuse = true;
  ASSERT_FALSE(bearer_token(conn).has_value());
  store.ms->store(3750 + 250);
  ASSERT_FALSE(bearer_token(conn).has_value());
  EXPECT_EQ(store.exchanges, 8);
}

TEST(TokenCache, AnUnreachableStoreDoesNotBackOff) {
  ScriptedStore store;
  store.answer = [](int n) -> lumo::expected<v1::AccessToken, grpc::Status> {
    if (n < 3) return lumo::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
    return token("back");
  };
  StoreConnection conn = connection_for_testing(config(), store.options());
  EXPECT_FALSE(bearer_token(conn).has_value());
  EXPECT_FALSE(bearer_token(conn).has_value());
  // The store is back: the very next call exchanges, with no pause to sit out.
  EXPECT_EQ(bearer_token(conn).value_or(""), "back");
}

TEST(TokenCache, ConnectionsOfOneIdentityShareTheShelvedToken) {
  ScriptedStore store;
  store.answer = [](int n) { return token("tok-" + std::to_string(n)); };
  TokenShelf shelf(2);
  auto open = [&](StoreConfig c) {
    ConnectionOptions o = store.options();
    o.tokens = shelf.for_identity(c);
    return connection_for_testing(std::move(c), std::move(o));
  };
  {
    StoreConnection evicted = open(config());
    ASSERT_EQ(bearer_token(evicted).value_or(""), "tok-1");
  }
  // Reopened after its connection went, and opened for another tenant of the same identity.
  StoreConfig other_tenant = config();
  other_tenant.tenant = "t2";
  EXPECT_EQ(bearer_token(open(config())).value_or(""), "tok-1");
  EXPECT_EQ(bearer_token(open(other_tenant)).value_or(""), "tok-1");
  // Another secret is another identity.
  StoreConfig other_secret = config();
  other_secret.client_secret = "rotated";
  EXPECT_EQ(bearer_token(open(other_secret)).value_or(""), "tok-2");
  EXPECT_EQ(store.exchanges, 2);
  // Other TLS settings may reach another store behind the same address: another identity.
  StoreConfig other_tls = config();
  other_tls.tls.server_name = "zemtra.internal";
  EXPECT_EQ(bearer_token(open(other_tls)).value_or(""), "tok-3");
  EXPECT_EQ(store.exchanges, 3);
  // The shelf stays bounded.
  StoreConfig third = config();
  third.client_id = "third";
  open(third);
  EXPECT_EQ(shelf.size(), 2u);
}

// The one token rule: gRPC UNAUTHENTICATED rejects the token, whatever the store's code; no
// other status does, even with a store code that speaks of tokens.
TEST(TokenCache, OnlyUnauthenticatedRejectsAToken) {
  EXPECT_TRUE(token_rejected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "expired")));
  EXPECT_TRUE(token_rejected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "", "\x08\xd1\x0f")));
  for (auto code : {grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::INTERNAL,
                    grpc::StatusCode::UNKNOWN, grpc::StatusCode::UNAVAILABLE,
                    grpc::StatusCode::FAILED_PRECONDITION}) {
    EXPECT_FALSE(token_rejected(grpc::Status(code, "token 2003"))) << code;
  }
}

TEST(TokenCache, ACancelledCallStopsWaitingForTheLock) {
  ScriptedStore store;
  std::atomic<bool> release{false};
  store.answer = [&](int) {
    while (!release) std::this_thread::sleep_for(1ms);
    return token("slow");
  };
  StoreConnection conn = connection_for_testing(config(), store.options());
  std::thread holder([&] { (void)bearer_token(conn); });
  while (store.exchanges == 0) std::this_thread::sleep_for(1ms);  // the holder is exchanging
  std::atomic<bool> cancelled{false};
  std::thread waiter([&] {
    CallScope scope([&] { return cancelled.load(); });
    const auto start = std::chrono::steady_clock::now();
    auto r = bearer_token(conn);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().message, "call cancelled");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  });
  std::this_thread::sleep_for(30ms);
  cancelled = true;
  waiter.join();
  release = true;
  holder.join();
}

}  // namespace
}  // namespace lumo::zemtra
