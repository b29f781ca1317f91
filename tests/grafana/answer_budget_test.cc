// The budget for answers in flight: reservations that do not fit wait in arrival order, a
// waiter whose caller leaves gives up its place, a wait past the limit fails naming the budget,
// a call larger than the whole budget runs alone, and calls that hold bytes while waiting for
// more cannot wait on each other for ever.
#include "grafana/answer_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace lumo::grafana {
namespace {

using namespace std::chrono_literals;
using Account = AnswerBudget::Account;

const auto never = [] { return false; };

TEST(AnswerBudget, ReservationsThatDoNotFitWaitInArrivalOrder) {
  AnswerBudget budget({.bytes = 100});
  Account first(budget, never);
  ASSERT_TRUE(first.reserve(70));
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  std::vector<std::unique_ptr<Account>> accounts;
  for (int i = 0; i < 3; ++i) accounts.push_back(std::make_unique<Account>(budget, never));
  // 80, 30 and 80: no two of them fit together, so each is in alone, records its turn and
  // gives its bytes back; the 30 would fit next to the first holder but must not pass the 80
  // in line before it.
  const std::size_t need[] = {80, 30, 80};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      ASSERT_TRUE(accounts[i]->reserve(need[i]));
      {
        std::lock_guard lock(m);
        order.push_back(i);
      }
      accounts[i]->release(need[i]);
    });
    // Thread i is in line before thread i + 1 starts.
    while (budget.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // 30 bytes are free, but the first in line needs 80: nobody passes it.
  std::this_thread::sleep_for(30ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());
  }
  first.release(70);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(AnswerBudget, AWaitPastTheLimitFailsNamingTheBudget) {
  AnswerBudget budget({.bytes = 3u << 20, .max_wait = 100ms});
  Account holder(budget, never);
  ASSERT_TRUE(holder.reserve(3u << 20));
  Account late(budget, never);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = late.reserve(1);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(late.exhausted());
  EXPECT_EQ(r.error(),
            "plugin busy: the memory budget of 3 MiB for answers in flight stayed full for 0.1 s; "
            "try again shortly");
  EXPECT_EQ(late.held(), 0u);
}

TEST(AnswerBudget, AWaiterWhoseCallerLeftGivesUpItsPlace) {
  AnswerBudget budget({.bytes = 10});
  Account holder(budget, never);
  ASSERT_TRUE(holder.reserve(10));
  std::atomic<bool> gone{false};
  Account leaving(budget, [&] { return gone.load(); });
  Account behind(budget, never);
  std::thread a([&] {
    auto r = leaving.reserve(10);
    ASSERT_FALSE(r);
    EXPECT_FALSE(leaving.exhausted());
  });
  std::this_thread::sleep_for(30ms);
  std::atomic<bool> got{false};
  std::thread b([&] { got = behind.reserve(5).has_value(); });
  std::this_thread::sleep_for(30ms);
  gone = true;
  a.join();
  holder.release(10);
  b.join();
  EXPECT_TRUE(got.load());
}

TEST(AnswerBudget, ACallLargerThanTheBudgetRunsAlone) {
  AnswerBudget budget({.bytes = 100});
  Account small(budget, never);
  ASSERT_TRUE(small.reserve(10));
  Account huge(budget, never);
  std::atomic<bool> got{false};
  std::thread t([&] { got = huge.reserve(1000).has_value(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());  // it waits for the budget to empty
  small.release(10);
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(budget.in_use(), 1000u);
}

// Two calls that each hold half and wait for more would wait for each other until the limit;
// the first of them goes ahead instead.
TEST(AnswerBudget, HoldersWaitingOnEachOtherDoNotStall) {
  AnswerBudget budget({.bytes = 100, .max_wait = 5s});
  Account a(budget, never);
  Account b(budget, never);
  ASSERT_TRUE(a.reserve(50));
  ASSERT_TRUE(b.reserve(50));
  const auto t0 = std::chrono::steady_clock::now();
  std::thread ta([&] { EXPECT_TRUE(a.reserve(40)); });
  std::this_thread::sleep_for(20ms);
  std::thread tb([&] {
    EXPECT_TRUE(b.reserve(40));
  });
  ta.join();
  a.settle(0);  // a finishes and gives everything back; b then fits
  tb.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// A data source holds at most seven eighths: its next reservation waits while another data
// source's, which arrived later, goes in at once; the first goes on once its own calls give
// bytes back.
TEST(AnswerBudget, OneDataSourceCannotTakeThePartLeftForTheOthers) {
  AnswerBudget budget({.bytes = 800, .max_wait = 5s});
  EXPECT_EQ(budget.share_bytes(), 700u);
  Account slow(budget, never, "1/slow");
  ASSERT_TRUE(slow.reserve(650));
  Account more(budget, never, "1/slow");
  std::atomic<bool> got{false};
  std::thread t([&] { got = more.reserve(100).has_value(); });
  while (budget.waiting() == 0) std::this_thread::sleep_for(1ms);
  // A later call of the same data source that would fit stays in line behind it.
  Account later(budget, never, "1/slow");
  std::atomic<bool> later_got{false};
  std::thread tl([&] { later_got = later.reserve(10).has_value(); });
  while (budget.waiting() < 2) std::this_thread::sleep_for(1ms);
  Account other(budget, never, "1/other");
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.reserve(100));  // passes the waiters held back by their own share
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(budget.in_use_of("1/other"), 100u);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(later_got.load());
  slow.release(100);  // 550 + 100 + 10 fits the share again
  t.join();
  tl.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(later_got.load());
  EXPECT_EQ(budget.in_use_of("1/slow"), 660u);
  later.settle(0);
  // The same uid in another organisation is another data source.
  Account elsewhere(budget, never, "2/slow");
  more.settle(0);
  slow.settle(0);
  other.settle(0);
  ASSERT_TRUE(elsewhere.reserve(700));
}

// With every holder waiting, the one holding the most goes ahead, neither the first in line (a
// call that holds nothing yet) nor a smaller holder: finishing work gives bytes back, starting
// work takes more, and only one call at a time is past the budget.
TEST(AnswerBudget, WhenEveryHolderWaitsTheLargestGoesAheadBeforeANewCall) {
  AnswerBudget budget({.bytes = 100, .max_wait = 5s});
  Account small(budget, never);
  Account large(budget, never);
  ASSERT_TRUE(small.reserve(30));
  ASSERT_TRUE(large.reserve(60));
  Account fresh(budget, never);
  std::atomic<int> order{0};
  std::thread tf([&] {
    ASSERT_TRUE(fresh.reserve(50));
    ++order;
    fresh.settle(0);
  });
  while (budget.waiting() < 1) std::this_thread::sleep_for(1ms);
  std::thread ts([&] {
    ASSERT_TRUE(small.reserve(50));
    ++order;
    small.settle(0);
  });
  while (budget.waiting() < 2) std::this_thread::sleep_for(1ms);
  // large asks too: now every holder waits, and large holds the most.
  ASSERT_TRUE(large.reserve(50));
  EXPECT_EQ(order.load(), 0);
  EXPECT_EQ(budget.in_use(), 140u);  // past the budget, one call alone
  large.settle(0);
  tf.join();
  ts.join();
  EXPECT_EQ(order.load(), 2);  // then the others, in arrival order as room allows
}

// What a read brought is counted as it is, past the budget if need be; what it did not need
// goes back, and what is kept stays with the call.
TEST(AnswerBudget, AReservationFollowsWhatTheWorkReallyHolds) {
  AnswerBudget budget({.bytes = 100});
  Account a(budget, never);
  {
    lumo::CallMemoryScope scope(a);
    lumo::ReservedBytes room;
    ASSERT_TRUE(room.reserve_up_to(40));
    EXPECT_EQ(budget.in_use(), 40u);
    room.hold(130);  // the read brought more than expected: counted without waiting
    EXPECT_EQ(budget.in_use(), 130u);
    room.hold(20);   // its frame holds less
    room.keep(20);
    ASSERT_TRUE(room.reserve_up_to(10));  // already held
    EXPECT_EQ(room.held(), 20u);
  }
  EXPECT_EQ(a.held(), 20u);
}

TEST(AnswerBudget, SettlingCountsABuiltAnswerWithoutWaiting) {
  AnswerBudget budget({.bytes = 100});
  Account other(budget, never);
  ASSERT_TRUE(other.reserve(90));
  Account a(budget, never);
  a.settle(50);  // the answer exists already: counted even past the budget
  EXPECT_EQ(budget.in_use(), 140u);
  a.settle(20);
  EXPECT_EQ(budget.in_use(), 110u);
}

TEST(AnswerBudget, TheLimitsFollowTheSettingsOrTheMemory) {
  ::setenv("LUMO_ANSWER_BUDGET_MIB", "48", 1);
  ::setenv("LUMO_ANSWER_BUDGET_WAIT_MS", "0", 1);
  auto set = answer_budget_limits_from_env();
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(set->bytes, 48u << 20);
  EXPECT_EQ(set->max_wait, std::chrono::milliseconds(0));
  EXPECT_EQ(default_answer_budget_bytes(), 48u << 20);
  ::setenv("LUMO_ANSWER_BUDGET_MIB", "", 1);  // empty is unset
  ::unsetenv("LUMO_ANSWER_BUDGET_WAIT_MS");
  auto derived = answer_budget_limits_from_env();
  ::unsetenv("LUMO_ANSWER_BUDGET_MIB");
  ASSERT_TRUE(derived) << derived.error();
  EXPECT_EQ(derived->bytes, default_answer_budget_bytes());
  EXPECT_GE(derived->bytes, 64u << 20);
  EXPECT_LE(derived->bytes, 512u << 20);
  EXPECT_EQ(derived->max_wait, std::chrono::milliseconds(30'000));
  ::setenv("LUMO_ANSWER_BUDGET_MIB", "1048577", 1);
  auto refused = answer_budget_limits_from_env();
  ::unsetenv("LUMO_ANSWER_BUDGET_MIB");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "LUMO_ANSWER_BUDGET_MIB must be a whole number of MiB from 1 to 1048576");
}

// A wait of 0 refuses at once what does not fit, and says so without a wait in its message.
TEST(AnswerBudget, AZeroWaitRefusesAtOnce) {
  AnswerBudget budget({.bytes = 100, .max_wait = std::chrono::milliseconds(0)});
  AnswerBudget::Account holder(budget, {});
  ASSERT_TRUE(holder.reserve(90));
  AnswerBudget::Account late(budget, {});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = late.reserve(20);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
  EXPECT_EQ(r.error(), "plugin busy: the memory budget of 1 MiB for answers in flight was full; "
                       "try again shortly");
  EXPECT_TRUE(late.reserve(10));  // what fits still goes at once
}

}  // namespace
}  // namespace lumo::grafana
