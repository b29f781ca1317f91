// The phase API with profiling on, observed through a subscriber that records every call.
// (The off case needs a process of its own, since the switch is read once: see
// telemetry_test.cc.)
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "access/profiling.h"

namespace lumo::access {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The switch is read on first use, which comes after static initialisation.
const bool kSwitchSet = [] { return ::setenv("LUMO_PROFILE", "1", 1) == 0; }();

// Doubles get the prefix "f:" so that a test can tell a floating-point field from an integer one:
// 2.5 renders as "f:2.500000", the integer 3 as "3".
std::string render(const FieldValue& v) {
  switch (v.kind) {
    case FieldValue::Kind::u64: return std::to_string(v.u64);
    case FieldValue::Kind::f64: return "f:" + std::to_string(v.f64);
    case FieldValue::Kind::boolean: return v.boolean ? "true" : "false";
    case FieldValue::Kind::text: return std::string(v.text);
  }
  return {};
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Makes strings of its own, because the recorded calls are examined long after the call that
// passed these fields has returned.
Fields copy(std::span<const Field> fields) {
  Fields out;
  for (const auto& f : fields) out.emplace_back(std::string(f.name), render(f.value));
  return out;
}

// One recorded subscriber call. Members that a kind does not use stay 0 or empty, so a test can
// compare them without looking at the kind first.
struct Op {
  enum Kind { open, record, event, close } kind;
  int span = 0;    // the span opened, recorded on, closed, or the event's parent (0 = none)
  int parent = 0;  // for open
  std::string name;  // span name or event message
  Fields fields;
  std::string target;
};

// Appends each call to one list under `mu_`, so the calls keep a single order even when phases run
// on several threads. The tests check that order.
class Recorder final : public Subscriber {
 public:
  SpanRef open_span(const SpanOpen& s) override {
    std::lock_guard lock(mu_);
    // Ids start at 1 because 0 stands for "no span". Each sits in its own allocation, since its
    // address is handed out as the span reference and must stay valid when the vector grows.
    ids_.push_back(std::make_unique<int>(static_cast<int>(ids_.size()) + 1));
    int* id = ids_.back().get();
    ops_.push_back({Op::open, *id, id_of(s.parent), std::string(s.name), copy(s.fields), std::string(s.target)});
    return id;
  }
  void record(SpanRef span, const Field& f) override {
    std::lock_guard lock(mu_);
    // Treats the single field as a span of length one, so that `copy` serves here as well.
    ops_.push_back({Op::record, id_of(span), 0, {}, copy(std::span<const Field>(&f, 1)), {}});
  }
  void event(const EventRecord& e) override {
    std::lock_guard lock(mu_);
    ops_.push_back({Op::event, id_of(e.parent), 0, std::string(e.message), copy(e.fields), std::string(e.target)});
  }
  void close_span(SpanRef span) override {
    std::lock_guard lock(mu_);
    ops_.push_back({Op::close, id_of(span), 0, {}, {}, {}});
  }

  std::vector<Op> take() {
    std::lock_guard lock(mu_);
    // Returns the list and leaves an empty one behind in the same locked step, so no call is lost
    // or returned twice. `ids_` is left alone: spans still open keep valid references, and ids go
    // on rising from test to test.
    return std::exchange(ops_, {});
  }

 private:
  // The reference is the `int*` that `open_span` returned; null means there is no span.
  static int id_of(SpanRef s) { return s == nullptr ? 0 : *static_cast<int*>(s); }
  std::mutex mu_;
  std::vector<std::unique_ptr<int>> ids_;
  std::vector<Op> ops_;
};

Recorder& recorder() {
  // The static initialiser installs the subscriber once per process, on first use. Ownership
  // passes to `install_subscriber`, and the raw pointer is kept for the tests to read through.
  static Recorder* r = [] {
    auto owned = std::make_shared<Recorder>();
    Recorder* raw = owned.get();
    install_subscriber(std::move(owned));
    return raw;
  }();
  return *r;
}

// All tests share one recorder and one set of process-wide counters, so each starts by emptying
// the recorder and compares ids with values it read itself.
class PhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kSwitchSet);
    recorder();
    ASSERT_TRUE(profiling_enabled());
    // Throws away calls left over from an earlier test, which would otherwise shift the indexes
    // checked below.
    recorder().take();
  }
};

// Keeps phase events and metrics events alike; the metrics ones are recognised by their empty
// message.
std::vector<Op> events_of(const std::vector<Op>& ops) {
  std::vector<Op> out;
  for (const auto& op : ops) {
    if (op.kind == Op::event) out.push_back(op);
  }
  return out;
}

std::string field(const Op& op, const std::string& name) {
  for (const auto& [k, v] : op.fields) {
    if (k == name) return v;
  }
  // A visible marker sets a missing field apart from one that is present but empty, and shows up
  // clearly in a failed comparison.
  return "<absent>";
}

TEST_F(PhaseTest, ConnectPhaseEmitsStartEndAndMetricsInOrder) {
  // Other tests in the process also use up ids, so everything below is relative to this reading
  // and not to fixed numbers.
  const auto before = profiling_counters();
  {
    // A context that no query scope has filled in: the phase takes a new request id for itself and
    // its span has no parent.
    const QueryContext no_scope;
    auto phase = start_phase(no_scope, "datasource_connect");
    // The counters show the next id to hand out, so the phase must receive exactly the values read
    // before it started.
    EXPECT_EQ(phase.request_id(), before.next_request_id);
    EXPECT_EQ(phase.phase_id(), before.next_phase_id);
    record_phase_event(phase, "end", "ok");
    finish_phase(phase);
  }
  const auto after = profiling_counters();
  EXPECT_EQ(after.next_request_id, before.next_request_id + 1);
  EXPECT_EQ(after.next_phase_id, before.next_phase_id + 1);

  const auto ops = recorder().take();
  // The six calls are: open, start event, end event, outcome recorded on the span, metrics event,
  // close. This is an ASSERT because each is indexed below.
  ASSERT_EQ(ops.size(), 6u);
  EXPECT_EQ(ops[0].kind, Op::open);
  EXPECT_EQ(ops[0].name, "lumo_phase");
  EXPECT_EQ(ops[0].target, "lumo_profile");
  EXPECT_EQ(ops[0].parent, 0);
  EXPECT_THAT(ops[0].fields, ElementsAre(Pair("phase", "datasource_connect")));
  const int span = ops[0].span;

  const std::string rid = std::to_string(before.next_request_id);
  const std::string pid = std::to_string(before.next_phase_id);
  EXPECT_EQ(ops[1].kind, Op::event);
  EXPECT_EQ(ops[1].name, "Lumo query phase");
  // For an event, `span` holds the parent, so this checks that the event hangs under the phase's
  // own span.
  EXPECT_EQ(ops[1].span, span);
  // `ElementsAre` fixes the order of the fields as well as their values. Only the elapsed time is
  // left open, since it varies from run to run.
  EXPECT_THAT(ops[1].fields,
              ElementsAre(Pair("request_id", rid), Pair("phase_id", pid), Pair("phase", "datasource_connect"),
                          Pair("event", "start"), Pair("outcome", "pending"), Pair("elapsed_us", ::testing::_),
                          Pair("items", "0"), Pair("bytes", "0"), Pair("decode_us", "0")));
  EXPECT_EQ(ops[2].kind, Op::event);
  EXPECT_THAT(ops[2].fields,
              ElementsAre(Pair("request_id", rid), Pair("phase_id", pid), Pair("phase", "datasource_connect"),
                          Pair("event", "end"), Pair("outcome", "ok"), Pair("elapsed_us", ::testing::_),
                          Pair("items", "0"), Pair("bytes", "0"), Pair("decode_us", "0")));
  // The outcome is recorded before the metrics event and before the close, while the span is still
  // open to take it.
  EXPECT_EQ(ops[3].kind, Op::record);
  EXPECT_EQ(ops[3].span, span);
  EXPECT_THAT(ops[3].fields, ElementsAre(Pair("outcome", "ok")));
  EXPECT_EQ(ops[4].kind, Op::event);
  EXPECT_EQ(ops[4].name, "");
  EXPECT_EQ(ops[4].target, "lumo_profile");
  // The "f:" prefix shows that the two durations are sent as floating point, while the operation,
  // item and byte counts are plain integers.
  EXPECT_THAT(ops[4].fields,
              ElementsAre(Pair("phase", "datasource_connect"), Pair("outcome", "ok"),
                          Pair("histogram.lumo.phase.duration_ms", ::testing::StartsWith("f:")),
                          Pair("histogram.lumo.phase.decode_ms", "f:0.000000"),
                          Pair("monotonic_counter.lumo.phase.operations", "1"),
                          Pair("monotonic_counter.lumo.phase.items", "0"),
                          Pair("monotonic_counter.lumo.phase.bytes", "0")));
  EXPECT_EQ(ops[5].kind, Op::close);
  EXPECT_EQ(ops[5].span, span);
}

TEST_F(PhaseTest, AccumulatorsAndDurationReachTheEndRecords) {
  auto phase = start_phase({}, "native_query");
  phase.add_items(3);
  phase.add_bytes(4096);
  // 2500 µs must appear as "2500" in the phase event, which counts in microseconds, and as 2.5 in
  // the metrics event, which counts in milliseconds.
  phase.add_decode_time(std::chrono::microseconds(2500));
  // The sleep gives a dependable lower bound: at least 2000 µs in one record and 2.0 ms in the
  // other. There is no upper bound, as a busy machine may sleep longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  record_phase_event(phase, "end", "ok");
  finish_phase(phase);
  const auto ev = events_of(recorder().take());
  // Index 0 is the start event, 1 the end event and 2 the metrics event.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(field(ev[1], "items"), "3");
  EXPECT_EQ(field(ev[1], "bytes"), "4096");
  EXPECT_EQ(field(ev[1], "decode_us"), "2500");
  EXPECT_GE(std::stoull(field(ev[1], "elapsed_us")), 2000u);
  EXPECT_EQ(field(ev[2], "histogram.lumo.phase.decode_ms"), "f:2.500000");
  // `substr(2)` cuts off the "f:" that `render` puts in front.
  EXPECT_GE(std::stod(field(ev[2], "histogram.lumo.phase.duration_ms").substr(2)), 2.0);
  EXPECT_EQ(field(ev[2], "monotonic_counter.lumo.phase.items"), "3");
  EXPECT_EQ(field(ev[2], "monotonic_counter.lumo.phase.bytes"), "4096");
}

// One connect phase, then two targets each in their own scope: the targets' phases carry their
// scope's request id and hang under its lumo_query span; phase ids rise by one per phase.
TEST_F(PhaseTest, TwoTargetsGetTheirOwnScopesAndConsecutivePhaseIds) {
  const auto before = profiling_counters();
  {
    auto connect = start_phase({}, "datasource_connect");
    record_phase_event(connect, "end", "ok");
    finish_phase(connect);
  }
  for (int t = 0; t < 2; ++t) {
    run_in_query_scope([&](const QueryContext& ctx) {
      EXPECT_TRUE(ctx.in_query_scope);
      auto target = start_phase(ctx, "grafana_target");
      {
        // Started while `grafana_target` is still open, yet its span is expected directly under
        // `lumo_query`: the parent comes from the context, not from whichever phase is running.
        auto native = start_phase(ctx, "native_query");
        record_phase_event(native, "end", "ok");
        finish_phase(native);
      }
      record_phase_event(target, "end", "ok");
      finish_phase(target);
      return 0;
    });
  }
  const auto ops = recorder().take();

  std::vector<Op> opens;
  for (const auto& op : ops) {
    if (op.kind == Op::open) opens.push_back(op);
  }
  // One connect phase plus, for each of the two targets, a query span and two phase spans: 1 + 2 ×
  // 3 = 7.
  ASSERT_EQ(opens.size(), 7u);
  const std::uint64_t r0 = before.next_request_id;
  EXPECT_EQ(opens[0].name, "lumo_phase");  // connect: no scope, no parent
  EXPECT_EQ(opens[0].parent, 0);
  for (int t = 0; t < 2; ++t) {
    // Each target opens three spans in a row after the connect phase, so target 0 has indexes 1 to
    // 3 and target 1 has 4 to 6.
    const Op& query = opens[1 + 3 * t];
    EXPECT_EQ(query.name, "lumo_query");
    EXPECT_EQ(query.parent, 0);
    // The connect phase used `r0`, so the scopes get `r0 + 1` and `r0 + 2`.
    EXPECT_THAT(query.fields, ElementsAre(Pair("request_id", std::to_string(r0 + 1 + t))));
    EXPECT_EQ(opens[2 + 3 * t].parent, query.span);  // grafana_target
    EXPECT_EQ(opens[3 + 3 * t].parent, query.span);  // native_query
  }

  std::vector<std::pair<std::string, std::string>> starts;  // (request_id, phase_id) per start
  for (const auto& ev : events_of(ops)) {
    if (field(ev, "event") == "start") starts.emplace_back(field(ev, "request_id"), field(ev, "phase_id"));
  }
  const std::uint64_t p0 = before.next_phase_id;
  auto s = [](std::uint64_t v) { return std::to_string(v); };
  // Connect takes (r0, p0). The first scope shares r0 + 1 between phases p0 + 1 and p0 + 2, and
  // the second shares r0 + 2 between p0 + 3 and p0 + 4.
  EXPECT_THAT(starts, ElementsAre(Pair(s(r0), s(p0)), Pair(s(r0 + 1), s(p0 + 1)), Pair(s(r0 + 1), s(p0 + 2)),
                                  Pair(s(r0 + 2), s(p0 + 3)), Pair(s(r0 + 2), s(p0 + 4))));
  // Three request ids but five phase ids are used up: phases inside a scope reuse its request id,
  // and a `lumo_query` span takes no phase id.
  EXPECT_EQ(profiling_counters().next_request_id, r0 + 3);
  EXPECT_EQ(profiling_counters().next_phase_id, p0 + 5);
  EXPECT_EQ(ops.back().kind, Op::close);  // the second lumo_query closes last
  EXPECT_EQ(ops.back().span, opens[4].span);
}

// Only the exact event name "end" records an outcome on the span and feeds the metrics.
TEST_F(PhaseTest, OnlyTheExactEndNameEndsAPhase) {
  struct Case {
    const char* event;
    bool ends;
  };
  // The near misses differ from "end" by case, by length or by a space, so a comparison that
  // ignores case, trims or matches a prefix would fail one of them.
  const Case cases[] = {{"end", true},    {"End", false}, {"END", false}, {"ended", false},
                        {"en", false},    {"end ", false}, {" end", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("event '") + c.event + "'");
    auto phase = start_phase({}, "native_query");
    record_phase_event(phase, c.event, "ok");
    finish_phase(phase);
    // Emptying the recorder in each pass keeps the counts below to a single phase.
    const auto ops = recorder().take();
    int records = 0, metrics = 0, phase_events = 0;
    for (const auto& op : ops) {
      if (op.kind == Op::record) ++records;
      if (op.kind == Op::event && op.name.empty()) ++metrics;
      // The start event carries the name "start", which is none of the cases, so it is not counted
      // here.
      if (op.kind == Op::event && op.name == "Lumo query phase" && field(op, "event") == c.event) ++phase_events;
    }
    EXPECT_EQ(phase_events, 1) << "the event itself is always emitted";
    EXPECT_EQ(records, c.ends ? 1 : 0);
    // `finish_phase` has already run, so a zero here also shows that finishing a phase does not
    // supply the missing end.
    EXPECT_EQ(metrics, c.ends ? 1 : 0);
  }
}

// A target that fails after its index query succeeded: native_query ok, grafana_target
// interrupted (dropped unfinished), each with exactly one metrics record.
TEST_F(PhaseTest, DroppedPhaseEndsInterruptedOnce) {
  // `native` is finished by hand, while `target` is left to its destructor, which must report the
  // end that was never recorded.
  auto failing_target = [](const QueryContext& ctx) -> int {
    auto target = start_phase(ctx, "grafana_target");
    auto native = start_phase(ctx, "native_query");
    record_phase_event(native, "end", "ok");
    finish_phase(native);
    return -1;  // leaves early: `target` is dropped unfinished
  };
  // The value returned by the callable comes back through the scope unchanged, so a failure code
  // still reaches the caller.
  EXPECT_EQ(run_in_query_scope(failing_target), -1);

  std::vector<std::pair<std::string, std::string>> ends;    // from phase events
  std::vector<std::pair<std::string, std::string>> metrics;  // from metrics events
  for (const auto& ev : events_of(recorder().take())) {
    if (ev.name.empty()) {
      metrics.emplace_back(field(ev, "phase"), field(ev, "outcome"));
      EXPECT_EQ(field(ev, "monotonic_counter.lumo.phase.operations"), "1");
    } else if (field(ev, "event") == "end") {
      ends.emplace_back(field(ev, "phase"), field(ev, "outcome"));
    }
  }
  // The order follows the time of ending: `native_query` is ended explicitly, `grafana_target`
  // only when the lambda returns.
  EXPECT_THAT(ends, ElementsAre(Pair("native_query", "ok"), Pair("grafana_target", "interrupted")));
  EXPECT_THAT(metrics, ElementsAre(Pair("native_query", "ok"), Pair("grafana_target", "interrupted")));
}

TEST_F(PhaseTest, MovesTransferOwnershipWithoutExtraEnds) {
  {
    auto a = start_phase({}, "native_query");
    ProfilePhase b = std::move(a);  // `a` is now empty: dropping it records nothing
    // Reading `a` after the move is intended: a moved-from phase has to report itself as disabled,
    // so that its destructor does nothing.
    EXPECT_FALSE(a.enabled());
    EXPECT_TRUE(b.enabled());
    record_phase_event(b, "end", "timeout");
    finish_phase(b);
  }
  {
    auto c = start_phase({}, "native_query");
    auto d = start_phase({}, "grafana_target");
    // The assignment ends the old `native_query` as "interrupted" at this point, before the phase
    // taken over from `d` ends with "ok". The order expected below relies on this.
    c = std::move(d);  // the phase `c` held is dropped here, unfinished
    record_phase_event(c, "end", "ok");
    finish_phase(c);
  }
  std::vector<std::pair<std::string, std::string>> ends;
  int closes = 0;
  for (const auto& op : recorder().take()) {
    // Counts by metrics events, one for each phase that ended, so an extra end from a moved-from
    // object would appear as an additional pair.
    if (op.kind == Op::event && op.name.empty()) ends.emplace_back(field(op, "phase"), field(op, "outcome"));
    if (op.kind == Op::close) ++closes;
  }
  EXPECT_THAT(ends, ElementsAre(Pair("native_query", "timeout"), Pair("native_query", "interrupted"),
                                Pair("grafana_target", "ok")));
  // Five phase objects existed but only three phases were started, and each span is closed once.
  EXPECT_EQ(closes, 3);
}

TEST_F(PhaseTest, FinishWithoutEndRecordsNoOutcome) {
  {
    auto phase = start_phase({}, "native_query");
    // Unlike a phase that is dropped, one finished without an "end" event closes its span
    // silently, with neither an outcome nor "interrupted".
    finish_phase(phase);
  }
  int ends = 0, closes = 0;
  for (const auto& op : recorder().take()) {
    // Looks for both signs of an end, the outcome recorded on the span and the "end" event, so
    // either of them would fail the test.
    if (op.kind == Op::record || (op.kind == Op::event && field(op, "event") == "end")) ++ends;
    if (op.kind == Op::close) ++closes;
  }
  EXPECT_EQ(ends, 0);
  EXPECT_EQ(closes, 1);
}

// The request id lives in the context the work carries, not in the thread that runs it:
// concurrent targets on different threads keep their own ids, and a phase handed to another
// thread still reports its own.
TEST_F(PhaseTest, RequestIdTravelsWithTheWorkNotTheThread) {
  // Sized before the threads start, so nothing is reallocated while they run. Each thread touches
  // only the elements at its own index `t`, which is why no lock is needed.
  std::vector<std::uint64_t> scope_ids(4);
  std::vector<std::vector<std::uint64_t>> phase_request_ids(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      run_in_query_scope([&](const QueryContext& ctx) {
        scope_ids[t] = ctx.request_id;
        // Each pass joins its inner thread before going on, so `phase` outlives the thread that
        // uses it, and appends to the same inner vector never overlap.
        for (int i = 0; i < 20; ++i) {
          auto phase = start_phase(ctx, "native_query");
          // finish the phase on a different thread than the one that started it
          std::thread([&] {
            phase_request_ids[t].push_back(phase.request_id());
            record_phase_event(phase, "end", "ok");
            finish_phase(phase);
          }).join();
        }
      });
    });
  }
  // Joining comes before any check, since the vectors are read below without a lock.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    for (auto id : phase_request_ids[t]) EXPECT_EQ(id, scope_ids[t]);
    // Compares each pair of scopes once, six in all; two equal ids would mean that concurrent
    // scopes shared a request.
    for (int u = t + 1; u < 4; ++u) EXPECT_NE(scope_ids[t], scope_ids[u]);
  }
  // Discards the calls from the 80 phases run here; nothing in this test looks at them.
  recorder().take();
}

}  // namespace
}  // namespace lumo::access
