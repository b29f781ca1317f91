// The bound on calls in flight: calls past the running limit wait in arrival order, calls past
// the waiting limit are refused at once, a waiter whose caller leaves gives up its place, and
// the idle hook runs when the last call goes.
#include "grafana/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace lumo::grafana {
namespace {

using namespace std::chrono_literals;

const auto never = [] { return false; };

TEST(CallGate, WaitersGoInArrivalOrderAndTheRestAreRefused) {
  std::atomic<int> idle{0};
  CallGate gate({.running = 1, .waiting = 3}, [&] { ++idle; });
  auto first = std::make_unique<CallGate::Pass>(std::move(*gate.enter(never)));

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto pass = gate.enter(never);
      ASSERT_TRUE(pass);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    std::this_thread::sleep_for(30ms);  // queue thread i before thread i + 1
  }
  auto refused = gate.enter(never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CallGate::Refusal::busy);
  EXPECT_EQ(gate.busy_message(), "plugin busy: more than 4 calls in flight; try again shortly");

  first.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(gate.running(), 0u);
  EXPECT_GE(idle.load(), 1);
}

// A gate held while the process sets up lets no call in, not even the first, until it opens;
// then the calls go in arrival order.
TEST(CallGate, AHeldGateAdmitsNothingUntilItOpens) {
  // One call at a time, so that the order of admission is the order of the record below.
  CallGate gate({.running = 1, .waiting = 4});
  gate.hold();
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto pass = gate.enter(never);
      ASSERT_TRUE(pass);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(m);
    EXPECT_TRUE(order.empty());
  }
  EXPECT_EQ(gate.running(), 0u);
  gate.open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

TEST(CallGate, AWaiterWhoseCallerLeftGivesUpItsTurn) {
  CallGate gate({.running = 1, .waiting = 4});
  auto holder = std::make_unique<CallGate::Pass>(std::move(*gate.enter(never)));

  std::atomic<bool> gone{false};
  std::thread leaver([&] {
    auto pass = gate.enter([&] { return gone.load(); });
    EXPECT_FALSE(pass);
    if (!pass) {
      EXPECT_EQ(pass.error(), CallGate::Refusal::cancelled);
    }
  });
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> served{false};
  std::thread next([&] {
    auto pass = gate.enter(never);
    EXPECT_TRUE(pass);
    served = true;
  });
  std::this_thread::sleep_for(20ms);
  gone = true;
  leaver.join();
  // The turn of the one who left passes to the one behind it.
  holder.reset();
  next.join();
  EXPECT_TRUE(served.load());
}

}  // namespace
}  // namespace lumo::grafana
