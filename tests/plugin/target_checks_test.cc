/*
 * Covers the checks a query target passes before it runs and the rule that sets its time step.
 * check_target takes the target count, the connection state, a range in milliseconds and a signal,
 * and returns either the range in nanoseconds or the message of the first check that failed.
 * compute_step then works on nanosecond bounds like those, combining them with a point count and
 * an interval in milliseconds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "plugin/execute.h"

namespace lumo::plugin {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Rows that break several rules fix the order: target count, connection, timestamps, range length,
// signal. A reversed range gets the 31-day message, while equal bounds pass. The smallest int64 is
// reported as exceeding the supported range, not as a negative value.
TEST(TargetChecks, OrderAndMessages) {
  struct Case {
    std::size_t targets;
    bool connected;
    std::int64_t from, to;
    const char* signal;
    const char* message;  // nullptr: passes
  } cases[] = {
      {32, true, 0, 1000, "metrics", nullptr},
      {33, true, 0, 1000, "metrics", "at most 32 query targets are permitted"},
      {33, false, -1, -5, "bad", "at most 32 query targets are permitted"},
      {1, false, -1, -5, "bad", "Zemtra datasource connection failed; verify read-only credentials"},
      {1, true, -1, 1000, "metrics", "out of range integral type conversion attempted"},
      {1, true, 1000, -1, "metrics", "out of range integral type conversion attempted"},
      {1, true, 9'300'000'000'000'000, 0, "metrics", "timestamp exceeds supported range"},
      {1, true, 0, 9'300'000'000'000'000, "metrics", "timestamp exceeds supported range"},
      {1, true, std::numeric_limits<std::int64_t>::min(), 0, "metrics",
       "timestamp exceeds supported range"},
      {1, true, 2000, 1000, "metrics", "query range must be at most 31 days"},
      {1, true, 0, 31 * kDayMs, "logs", nullptr},
      {1, true, 0, 31 * kDayMs + 1, "logs", "query range must be at most 31 days"},
      {1, true, 5000, 5000, "traces", nullptr},
      {1, true, 0, 1000, "Logs", "signal must be metrics, logs or traces"},
      {1, true, 0, 1000, "", "signal must be metrics, logs or traces"},
      {1, true, 0, 1000, " logs", "signal must be metrics, logs or traces"},
      {1, true, 2000, 1000, "bad", "query range must be at most 31 days"},
  };
  for (const auto& c : cases) {
    // An unknown signal name is handed on, so check_target can report it after the other checks.
    auto r = check_target(c.targets, c.connected, {c.from, c.to}, signal_from_name(c.signal));
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.from << ".." << c.to << " " << c.signal;
    } else {
      ASSERT_FALSE(r) << c.from << ".." << c.to << " " << c.signal;
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

TEST(TargetChecks, RangeInNanoseconds) {
  auto r = check_target(1, true, {1'700'000'000'123, 1'700'000'001'000}, Signal::metrics);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->start_ns, 1'700'000'000'123'000'000ULL);
  EXPECT_EQ(r->end_ns, 1'700'000'001'000'000'000ULL);
}

// The step is the span divided by the points, rounded up, and then raised to the interval or one
// millisecond if larger. 10 s over 3 points gives 3,333,333,334 ns. The largest interval does not
// fit in nanoseconds, so the step stops at the uint64 maximum instead of wrapping.
TEST(Step, Rule) {
  constexpr std::uint64_t kSec = 1'000'000'000;
  struct Case {
    std::int64_t points, interval_ms;
    std::uint64_t span_ns, step;
  } cases[] = {
      {1, 0, 10 * kSec, 10 * kSec},
      {10'000, 0, kSec, 1'000'000},           // never below one millisecond
      {-5, 0, 10 * kSec, 10 * kSec},          // below 1 counts as 1
      {0, 0, 10 * kSec, 10 * kSec},
      {20'000, 0, 100 * kSec, 10'000'000},    // above 10,000 counts as 10,000
      {3, 0, 10 * kSec, 3'333'333'334},       // rounded up
      {100, 5000, 10 * kSec, 5 * kSec},       // the interval is a lower bound
      {100, std::numeric_limits<std::int64_t>::max(), kSec, std::numeric_limits<std::uint64_t>::max()},
      {100, -3, 0, 1'000'000},
  };
  for (const auto& c : cases) {
    // The start is not zero, so using the end alone as the span would fail.
    EXPECT_EQ(compute_step(c.points, c.interval_ms, 1000 * kSec, 1000 * kSec + c.span_ns), c.step)
        << c.points << " " << c.interval_ms << " " << c.span_ns;
  }
}

}  // namespace
}  // namespace lumo::plugin
