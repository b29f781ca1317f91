// The token cache and its lock without a store (the exchange is a function), so that
// ThreadSanitizer sees only our own code: one exchange per connection at a time, waiters served
// in arrival order, a failed exchange leaves the cache as it was.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "zemtra/connection.h"
#include "zemtra/fifo_mutex.h"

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
  EXPECT_EQ(r.error().status_code, 14);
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

}  // namespace
}  // namespace lumo::zemtra
