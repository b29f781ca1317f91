// The bound on calls in flight: calls past the running limit wait in arrival order, calls past
// the waiting limit are refused at once, a waiter whose caller leaves gives up its place, and
// the idle hook runs when the last call goes. One data source runs at most its share and
// has at most its share in flight; its waiters do not hold up another data source's calls.
#include "grafana/call_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumo::grafana {
namespace {

using namespace std::chrono_literals;

const auto never = [] { return false; };
const DatasourceKey kA{.org = 1, .uid = "stalled"};
const DatasourceKey kB{.org = 1, .uid = "healthy"};

std::unique_ptr<CallGate::Pass> take(CallGate& gate, const DatasourceKey& key) {
  auto pass = gate.enter(key, never);
  EXPECT_TRUE(pass);
  return pass ? std::make_unique<CallGate::Pass>(std::move(*pass)) : nullptr;
}

// A caller on a thread of its own that holds its pass until told to go.
class Caller {
 public:
  Caller(CallGate& gate, const DatasourceKey& key)
      : thread_([this, &gate, key] {
          auto pass = gate.enter(key, never);
          ok_ = pass.has_value();
          in_ = true;
          while (!go_) std::this_thread::sleep_for(1ms);
        }) {}
  ~Caller() {
    go_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool in() const { return in_; }
  bool ok() const { return ok_; }

 private:
  std::atomic<bool> in_{false}, ok_{false}, go_{false};
  std::thread thread_;
};

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500 && !f(); ++i) std::this_thread::sleep_for(2ms);
  return f();
}

TEST(CallGate, WaitersGoInArrivalOrderAndTheRestAreRefused) {
  std::atomic<int> idle{0};
  CallGate gate({.running = 1, .waiting = 3}, [&] { ++idle; });
  auto first = take(gate, kA);

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto pass = gate.enter(i == 1 ? kB : kA, never);  // one gate order, whoever calls
      ASSERT_TRUE(pass);
      std::lock_guard lock(m);
      order.push_back(i);
    });
    std::this_thread::sleep_for(30ms);  // queue thread i before thread i + 1
  }
  auto refused = gate.enter(kB, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CallGate::Refusal::busy);
  EXPECT_EQ(gate.refusal_message(refused.error(), kB),
            "plugin busy: more than 4 calls in flight; try again shortly");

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
  EXPECT_FALSE(gate.try_enter(kA));
  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      auto pass = gate.enter(kA, never);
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
  auto holder = take(gate, kA);

  std::atomic<bool> gone{false};
  std::thread leaver([&] {
    auto pass = gate.enter(kA, [&] { return gone.load(); });
    EXPECT_FALSE(pass);
    if (!pass) {
      EXPECT_EQ(pass.error(), CallGate::Refusal::cancelled);
    }
  });
  std::this_thread::sleep_for(20ms);
  std::atomic<bool> served{false};
  std::thread next([&] {
    auto pass = gate.enter(kB, never);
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

// A data source that runs its share waits for its own calls to end, while another data source
// gets the places left, first at once and then ahead of the first one's earlier waiter.
TEST(CallGate, ADataSourceAtItsShareDoesNotHoldUpAnother) {
  CallGate gate({.running = 4, .waiting = 8, .datasource_running = 3, .datasource_in_flight = 5});
  std::vector<std::unique_ptr<CallGate::Pass>> a;
  for (int i = 0; i < 3; ++i) a.push_back(take(gate, kA));
  EXPECT_EQ(gate.running(kA), 3u);

  Caller a_waits(gate, kA);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(a_waits.in());  // at its share, though a place is free
  auto b = take(gate, kB);     // the free place is the other's, at once
  EXPECT_EQ(gate.running(), 4u);

  Caller b_waits(gate, kB);  // the gate is full now: behind a_waits
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(b_waits.in());
  b.reset();
  ASSERT_TRUE(eventually([&] { return b_waits.in(); }));  // a_waits may not run: passed over
  EXPECT_FALSE(a_waits.in());
  a.pop_back();
  ASSERT_TRUE(eventually([&] { return a_waits.in(); }));
  EXPECT_EQ(gate.running(kA), 3u);
  EXPECT_EQ(gate.running(kB), 1u);
}

// Past its share in flight a data source is refused, naming it; the others still get in.
TEST(CallGate, ADataSourcePastItsShareInFlightIsRefusedByName) {
  CallGate gate({.running = 4, .waiting = 8, .datasource_running = 2, .datasource_in_flight = 3});
  auto a1 = take(gate, kA);
  auto a2 = take(gate, kA);
  Caller a_waits(gate, kA);
  std::this_thread::sleep_for(30ms);
  auto refused = gate.enter(kA, never);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CallGate::Refusal::datasource_busy);
  EXPECT_EQ(gate.refusal_message(refused.error(), kA),
            "plugin busy: data source \"stalled\" of organisation 1 has 3 calls in flight, as "
            "many as one data source may have; try again shortly");
  // The same uid in another organisation is another data source.
  auto other_org = take(gate, DatasourceKey{.org = 2, .uid = "stalled"});
  auto b = take(gate, kB);
  EXPECT_EQ(gate.running(), 4u);
  a1.reset();
  ASSERT_TRUE(eventually([&] { return a_waits.in(); }));
  EXPECT_TRUE(a_waits.ok());
}

TEST(CallGate, TryEnterTakesOnlyAPlaceFreeForTheDataSource) {
  CallGate gate({.running = 3, .waiting = 0, .datasource_running = 2, .datasource_in_flight = 2});
  auto a1 = gate.try_enter(kA);
  auto a2 = gate.try_enter(kA);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(gate.try_enter(kA));  // its share
  auto b1 = gate.try_enter(kB);
  ASSERT_TRUE(b1);
  EXPECT_FALSE(gate.try_enter(kB));  // the lane
  a1.reset();
  EXPECT_TRUE(gate.try_enter(kB));
}

// The uid is outside input: the message shows it whole when short, cut at a character when
// long, and without quotes or control characters.
TEST(CallGate, TheRefusalShowsTheUidSafely) {
  CallGate gate({.datasource_in_flight = 1});
  struct Case {
    std::string uid;
    std::string shown;
  };
  const std::string long_uid = std::string(63, 'u') + "\xc3\xa9" + std::string(100, 'v');
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"P8E80F9AEF21F6940", "P8E80F9AEF21F6940"},
           {"a\"b\nc\x7f", "a?b?c?"},
           {std::string(64, 'x'), std::string(64, 'x')},
           {long_uid, std::string(63, 'u') + "..."},
       }) {
    EXPECT_EQ(gate.datasource_busy_message({.org = 7, .uid = c.uid}),
              "plugin busy: data source \"" + c.shown +
                  "\" of organisation 7 has 1 calls in flight, as many as one data source may "
                  "have; try again shortly")
        << c.uid;
  }
}

// Many callers of a few data sources: no data source ever runs more than its share, the gate
// never more than its places, and every caller is answered.
TEST(CallGate, SharesHoldUnderConcurrentCallers) {
  constexpr std::size_t kRunning = 6, kShare = 4;
  CallGate gate({.running = kRunning, .waiting = 64, .datasource_running = kShare,
                 .datasource_in_flight = 40});
  std::atomic<int> total{0}, worst_total{0}, answered{0};
  std::atomic<int> per[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
  const auto raise = [](std::atomic<int>& peak, int v) {
    for (int p = peak.load(); v > p && !peak.compare_exchange_weak(p, v);) {
    }
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 48; ++i) {
    callers.emplace_back([&, i] {
      const int ds = i % 3;
      const DatasourceKey key{.org = 1, .uid = "ds" + std::to_string(ds)};
      for (int round = 0; round < 20; ++round) {
        auto pass = gate.enter(key, never);
        if (!pass) continue;
        raise(worst[ds], ++per[ds]);
        raise(worst_total, ++total);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --total;
        --per[ds];
        ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 48 * 20);
  EXPECT_LE(worst_total.load(), static_cast<int>(kRunning));
  for (const auto& w : worst) EXPECT_LE(w.load(), static_cast<int>(kShare));
  EXPECT_EQ(gate.running(), 0u);
}

}  // namespace
}  // namespace lumo::grafana
