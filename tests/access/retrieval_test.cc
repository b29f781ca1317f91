// Log listing and trace lookup: the queries they build, and their retrieval against the
// emulator with every kind of bad answer it can be told to give.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "access/retrieval.h"
#include "tests/support/signal_records.h"
#include "tests/support/streamed_records.h"
#include "zemtra/v1/objects.pb.h"

namespace lumo::access {
namespace {

using emulator::fault;
using emulator::FaultKind;
using emulator::kMethodBatchGet;
using emulator::kMethodQueryIndex;
using testing::LogSpec;
using testing::SpanSpec;
using testing::FaultCase;
using testing::SeenLog;
using testing::SeenPage;
using testing::Store;
using testing::fault_cases;
using testing::streamed_logs;
using testing::streamed_trace;

// Predicates of a conjunction, one "field op value" line each.
std::vector<std::string> leaves(const SignalQuery& q) {
  std::vector<std::string> out;
  // In protobuf, reading an unset oneof member gives an empty default, so a filter that is not a
  // conjunction yields no lines here instead of crashing, and the comparison with the expected
  // list fails.
  const auto& all = q.filter.expression.all().predicates();
  for (const auto& p : all) {
    const auto& c = p.comparison();
    // The operator prints as its enum number, so the expectations below pin numeric wire values
    // and not enum names.
    std::string line = c.field() + " " + std::to_string(c.operator_());
    // Values are already JSON text: strings keep their quotes and escapes, numbers stand bare. A
    // host label of h"1 therefore shows up as "h\"1".
    for (const auto& v : c.values_json()) line += " " + v;
    out.push_back(line);
  }
  return out;
}

// Sort keys in order of precedence, each with its direction as an enum number.
std::vector<std::string> sort_keys(const SignalQuery& q) {
  std::vector<std::string> out;
  for (const auto& k : q.sort) out.push_back(k.field + " " + std::to_string(k.direction));
  return out;
}

TEST(BuildLogQuery, FiltersInOrderNewestFirst) {
  // The search text carries white space on both sides that must be trimmed away. The labels are
  // given out of key order, and two of them, service.name and resource.service.name, map to the
  // same field. The expected list has them in key order and keeps both service_name predicates, so
  // neither overrides the other.
  auto q = build_log_query(1000, 2000, "  disk full\t", 9,
                           {{"service.name", "a"}, {"resource.service.name", "b"},
                            {"host.name", "h\"1"}});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->index, "lumo_logs_v2");
  EXPECT_EQ(leaves(*q), (std::vector<std::string>{
                            "timestamp_ms 7 1000", "timestamp_ms 4 2000",
                            "body_text 9 \"disk full\"", "severity_number 7 9",
                            "host_name 1 \"h\\\"1\"", "service_name 1 \"b\"",
                            "service_name 1 \"a\""}));
  // The record ID breaks ties between logs of the same millisecond, which keeps the order fixed
  // from page to page.
  EXPECT_EQ(sort_keys(*q), (std::vector<std::string>{"timestamp_ms 1", "record_id 1"}));
  // The wire form holds exactly the filter and the sort.
  const v1::IndexQuery wire = index_query(*q);
  EXPECT_EQ(wire.search().sort_size(), 2);
  EXPECT_EQ(wire.search().facets_size(), 0);
  EXPECT_EQ(wire.search().keyed_filters_size(), 0);
  EXPECT_EQ(wire.search().aggregations_size(), 0);
  // Two time bounds, one search, one severity and three labels make seven.
  EXPECT_EQ(wire.search().filter().all().predicates_size(), 7);

  // Equal bounds pass; blank search adds nothing; severity 0 still filters.
  auto empty = build_log_query(5, 5, " \u00a0\n", 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(leaves(*empty), (std::vector<std::string>{"timestamp_ms 7 5", "timestamp_ms 4 5",
                                                      "severity_number 7 0"}));
  // A negative start is a valid bound. An absent severity adds no predicate, unlike severity 0
  // above, so only the two time bounds remain.
  auto bare = build_log_query(-5, 5, std::nullopt, std::nullopt, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(leaves(*bare).size(), 2u);
}

// Rows with two faults pin the order of the checks: time range, then severity, then labels. For
// example, severity 30 with the label host.Name reports the severity, while 24, the highest value
// accepted, lets the label error through. Label names are case-sensitive, and one unknown label
// refuses the whole query even when the others are known.
TEST(BuildLogQuery, Refusals) {
  struct Case {
    std::int64_t start, end;
    std::optional<std::int32_t> severity;
    Labels labels;
    std::string message;
  };
  const std::vector<Case> cases = {
      {2, 1, std::nullopt, {}, "invalid log time range"},
      {2, 1, 99, {{"x", "y"}}, "invalid log time range"},
      {1, 2, 25, {}, "invalid severity"},
      {1, 2, -1, {}, "invalid severity"},
      {1, 2, 24, {{"host.Name", "a"}}, "signal label is not indexed: host.Name"},
      {1, 2, 30, {{"host.Name", "a"}}, "invalid severity"},
      {1, 2, std::nullopt, {{"host.name", "a"}, {"service", "b"}},
       "signal label is not indexed: service"},
      {1, 2, std::nullopt, {{"", "a"}}, "signal label is not indexed: "},
  };
  for (const Case& c : cases) {
    auto q = build_log_query(c.start, c.end, std::nullopt, c.severity, c.labels);
    ASSERT_FALSE(q) << c.message;
    EXPECT_EQ(q.error().message, c.message);
  }
}

TEST(BuildTraceQuery, OneTraceInStartOrder) {
  // The mixed-case ID must come out in lower case, and a search of blanks counts as no search, so
  // it does not trigger the refusal of span filters tested below.
  auto q = build_trace_query("0123456789ABCDEFabcdef0123456789", "   ", {});
  ASSERT_TRUE(q) << q.error().message;
  EXPECT_EQ(q->index, "lumo_spans_v2");
  EXPECT_EQ(leaves(*q),
            (std::vector<std::string>{"trace_id 1 \"0123456789abcdefabcdef0123456789\""}));
  EXPECT_EQ(sort_keys(*q), (std::vector<std::string>{"start_ms 0", "span_id 0"}));

  // A valid ID, so the rows that use it get past the ID check and fail on their filters alone.
  const std::string id(32, 'a');
  struct Case {
    std::string id;
    std::optional<std::string_view> search;
    Labels labels;
    std::string message;
  };
  // The row ending in \xc3\xa9 is 30 letters plus one two-byte character: 32 bytes, so a length
  // check alone would let it through. The last row has both a bad ID and a filter, which shows
  // that the ID is checked first.
  const std::vector<Case> cases = {
      {std::string(31, 'a'), std::nullopt, {}, "invalid trace id"},
      {std::string(33, 'a'), std::nullopt, {}, "invalid trace id"},
      {std::string(31, 'a') + "g", std::nullopt, {}, "invalid trace id"},
      {std::string(31, 'a') + " ", std::nullopt, {}, "invalid trace id"},
      {std::string(30, 'a') + "\xc3\xa9", std::nullopt, {}, "invalid trace id"},
      {id, "checkout", {}, "open a trace ID without span filters to display the complete trace"},
      {id, std::nullopt, {{"service.name", "a"}},
       "open a trace ID without span filters to display the complete trace"},
      {"bad", std::nullopt, {{"service.name", "a"}}, "invalid trace id"},
  };
  for (const Case& c : cases) {
    auto r = build_trace_query(c.id, c.search, c.labels);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().message, c.message) << c.id;
  }
}

TEST(TrimWhiteSpace, UnicodeWhiteSpaceAtBothEnds) {
  // The blanks trimmed here take one, two or three bytes in UTF-8, so trimming has to step by code
  // point. The spaces around the inner letters stay.
  EXPECT_EQ(trim_white_space("\u3000\t a b \u2028\u0085"), "a b");
  EXPECT_EQ(trim_white_space("\u00a0"), "");
  EXPECT_EQ(trim_white_space(""), "");
  // A byte that is not valid UTF-8 counts as content: trimming stops at it and keeps it.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

constexpr std::int64_t kBatchWindow = 1'700'000'000'000;    // 250 logs, one a second
constexpr std::int64_t kTraceWindow = 1'700'200'000'000;
// Contains letters, so the upper-cased copy used in the trace lookup test really differs from the
// stored ID.
const std::string kTraceId = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

// One store is started and loaded for the whole suite, while each test gets its own connection and
// context. Faults and call counts live in the store and would leak from one test into the next, so
// SetUp clears both. Tests share the loaded records and must not change them.
class Retrieval : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The suite owns this raw pointer from here on; TearDownTestSuite deletes it.
    store_ = Store::start().release();
    ASSERT_TRUE(store_);
    std::vector<std::string> logs;
    for (int i = 0; i < 250; ++i) {
      char id[16];
      // Zero padding gives every ID the same width, as in a-007, so text order equals numeric
      // order.
      std::snprintf(id, sizeof id, "a-%03d", i);
      // Logs are stored oldest first, so a newest-first answer has to come from the sort and not
      // from the load order.
      logs.push_back(testing::log_record(LogSpec{.record_id = id, .timestamp_ms = kBatchWindow + i * 1000}));
    }
    store_->load("logs.jsonl", logs);
    std::vector<std::string> spans;
    for (int i = 0; i < 5; ++i) {
      SpanSpec s{.trace_id = kTraceId, .span_id = "0000000000000" + std::to_string(100 + i)};
      // Span 100 starts at +40 ms and span 104 at +0, so start order also runs against span ID
      // order and neither can pass for the other.
      s.start_ms = kTraceWindow + (4 - i) * 10;  // stored out of start order
      spans.push_back(testing::span_record(s));
    }
    store_->load("spans.jsonl", spans);
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    // The assertion in SetUpTestSuite only leaves that function, so a store that failed to start
    // is caught again here before it is dereferenced.
    ASSERT_TRUE(store_);
    auto c = store_->connect();
    ASSERT_TRUE(c) << c.error().message;
    connection_ = *c;
    ASSERT_TRUE(store_->control->clear_faults());
    // Reset after connecting, so that the counts cover only what the test itself does.
    ASSERT_TRUE(store_->control->reset_stats());
  }

  lumo::expected<SeenPage<SeenLog>, Error> batch_window(std::uint64_t limit = 1000,
                                                       std::string token = "") {
    // The last log lies at +249,000 ms, so the exclusive end at +250,000 takes in all 250.
    return streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow + 250'000, std::nullopt,
                         std::nullopt, {}, limit, token);
  }
  // ASSERT macros need a void function, so a failed read is recorded with EXPECT and default stats
  // are returned. The test has then failed already, whatever the counts say.
  emulator::Stats stats() {
    auto s = store_->control->stats();
    EXPECT_TRUE(s) << s.error();
    return s ? *s : emulator::Stats{};
  }
  // A failed assertion here marks the test as failed but returns only from this helper; the caller
  // carries on.
  void add(const emulator::Fault& f) {
    auto r = store_->control->add_fault(f);
    ASSERT_TRUE(r) << r.error();
  }

  static Store* store_;
  QueryContext ctx_;
  StoreConnection connection_;
};

Store* Retrieval::store_ = nullptr;

std::vector<std::string> ids_of(const std::vector<SeenLog>& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs) out.emplace_back(l.record_id);
  return out;
}

// The range is half open: expected_ids(150, 250) runs from a-249 down to a-150.
std::vector<std::string> expected_ids(int from, int to) {  // newest first
  std::vector<std::string> out;
  for (int i = to - 1; i >= from; --i) {
    char id[16];
    std::snprintf(id, sizeof id, "a-%03d", i);
    out.push_back(id);
  }
  return out;
}

TEST_F(Retrieval, BatchesOfOneHundredInHitOrderWhateverTheOutcomeOrder) {
  // With outcomes coming back reversed, records appended as they arrive would be out of order
  // within a batch. Each must be matched to its hit for the ID check below to pass.
  add(fault(FaultKind::reverse_outcomes).for_method(kMethodBatchGet).for_times(0));
  auto page = batch_window();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(ids_of(page->records), expected_ids(0, 250));
  EXPECT_TRUE(page->next_page_token.empty());
  const auto s = stats();
  EXPECT_EQ(s.calls_of(kMethodQueryIndex), 1u);
  EXPECT_EQ(s.batch_sizes, (std::vector<std::uint32_t>{100, 100, 50}));
  // Every item names the hit's address and version.
  for (const auto& call : s.recent_calls) {
    // The recorded calls include the index query, whose bytes are a different message type.
    if (call.method != kMethodBatchGet) continue;
    v1::BatchGetRequest req;
    ASSERT_TRUE(req.ParseFromString(call.request));
    for (const auto& item : req.items()) {
      EXPECT_EQ(item.address().tenant(), "demo");
      EXPECT_EQ(item.address().bucket(), "telemetry");
      // An unset version reads as 0 in protobuf, so presence is checked separately from the value.
      EXPECT_TRUE(item.has_version());
      EXPECT_GT(item.version(), 0u);
    }
  }
  // The decoded records keep their JSON members.
  const SeenLog& first = page->records.front();
  EXPECT_EQ(first.timestamp_ms, kBatchWindow + 249'000);
  EXPECT_EQ(first.host, "web-1");
}

TEST_F(Retrieval, PagesFollowTheNextPageToken) {
  auto first = batch_window(100);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(ids_of(first->records), expected_ids(150, 250));
  // Fatal because an empty token would ask for the first page again and make the next check
  // misleading.
  ASSERT_FALSE(first->next_page_token.empty());
  auto second = batch_window(100, first->next_page_token);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(ids_of(second->records), expected_ids(50, 150));
  // The second token needs no check of its own: if it were empty, this call would return a-249 to
  // a-150 and fail the comparison below.
  auto third = batch_window(100, second->next_page_token);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(ids_of(third->records), expected_ids(0, 50));
  EXPECT_TRUE(third->next_page_token.empty());
}

TEST_F(Retrieval, FiltersReachTheStore) {
  // Ten seconds hold a-000 to a-009; a-010 lies exactly on the exclusive end. All filters apply
  // together, and all ten logs must pass them.
  auto page = streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow + 10'000, "DISK", 9,
                            {{"service.name", "checkout"}, {"host.name", "web-1"}}, 1000, "");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->records.size(), 10u);
  // The same window with the minimum severity raised from 9 to 10 matches nothing, which shows
  // that the severity filter takes effect in the store.
  auto none = streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow + 10'000, std::nullopt,
                            10, {}, 1000, "");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->records.empty());
  // The end bound is exclusive: equal bounds select nothing, and nothing is read.
  ASSERT_TRUE(store_->control->reset_stats());
  // a-000 lies exactly on this bound, so it would be returned if the end were inclusive.
  auto empty = streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow, std::nullopt,
                             std::nullopt, {}, 1000, "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->records.empty());
  EXPECT_EQ(stats().calls_of(kMethodBatchGet), 0u);
}

TEST_F(Retrieval, RecordLimitIsCheckedBeforeAnyCall) {
  // The values just outside the range on either side, and one too large for 32 bits.
  for (std::uint64_t limit : {0ull, 1001ull, 1ull << 40}) {
    auto r = batch_window(limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "record limit must be 1..=1000");
  }
  // A bad filter is reported before the limit.
  auto both = streamed_logs(ctx_, connection_, 2, 1, std::nullopt, std::nullopt, {}, 0, "");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message, "invalid log time range");
  // Covers all four refused calls above, since nothing has reset the counts since SetUp.
  EXPECT_EQ(stats().calls_of(kMethodQueryIndex), 0u);
  auto most = batch_window(1000);
  ASSERT_TRUE(most) << most.error().message;
}

TEST_F(Retrieval, EveryBadAnswerFailsTheWholeRetrieval) {
  for (const FaultCase& c : fault_cases()) {
    SCOPED_TRACE(c.name);
    // Faults and counts are cleared in each round, so that a case sees only its own fault and its
    // own calls.
    ASSERT_TRUE(store_->control->clear_faults());
    ASSERT_TRUE(store_->control->reset_stats());
    add(c.fault);
    auto page = batch_window();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().message, c.message);
    // Cases without reads must fail on the index answer, before any record is fetched.
    if (!c.reads) {
      EXPECT_EQ(stats().calls_of(kMethodBatchGet), 0u);
    }
  }
}

TEST_F(Retrieval, UndecodableRecordFailsTheRetrieval) {
  // The replacement is well-formed JSON but lacks the rest of a log record, so the failure has to
  // come from decoding the record and not from parsing its text.
  add(fault(FaultKind::replace_record).for_method(kMethodBatchGet).after(2).at(10)
          .with_bytes(R"({"signal":"logs"})"));
  auto page = batch_window();
  ASSERT_FALSE(page);
  EXPECT_NE(page.error().message.find("log record"), std::string::npos) << page.error().message;
}

TEST_F(Retrieval, RecordOfExactly256KiBIsRead) {
  // The record size limit is inclusive: a record of exactly kMaxRecordBytes passes, and the full
  // 250 records still come back.
  add(fault(FaultKind::oversize_record).for_method(kMethodBatchGet).at(3).with_size(kMaxRecordBytes));
  auto page = batch_window();
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->records.size(), 250u);
}

TEST_F(Retrieval, RetrievalDeadlineCoversTheBatches) {
  add(fault(FaultKind::delay).for_method(kMethodBatchGet).after(1).with_delay(5000));
  RetrievalOptions options;
  options.timeout = std::chrono::milliseconds(700);
  const auto started = std::chrono::steady_clock::now();
  auto page = streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow + 250'000, std::nullopt,
                            std::nullopt, {}, 1000, "", options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().kind, ErrorKind::timeout);
  EXPECT_EQ(page.error().message, "deadline has elapsed");
  // Well above the 700 ms deadline to allow for slow machines, yet below the injected delay, so
  // passing means the call was abandoned and not waited out.
  EXPECT_LT(took, std::chrono::milliseconds(3000));

  // The index query is inside the same deadline.
  ASSERT_TRUE(store_->control->clear_faults());
  // The batch delay was cleared first, so only the index query can use up the deadline this time.
  add(fault(FaultKind::delay).for_method(kMethodQueryIndex).with_delay(5000));
  const auto again = std::chrono::steady_clock::now();
  auto slow_index = streamed_logs(ctx_, connection_, kBatchWindow, kBatchWindow + 250'000,
                                  std::nullopt, std::nullopt, {}, 1000, "", options);
  ASSERT_FALSE(slow_index);
  EXPECT_EQ(slow_index.error().message, "deadline has elapsed");
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(3000));
}

TEST_F(Retrieval, TraceLookupReadsTheWholeTraceOrNothing) {
  auto upper = kTraceId;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The limit equals the number of spans, which still counts as the complete trace; a limit of 4
  // is refused below.
  auto trace = streamed_trace(ctx_, connection_, upper, std::nullopt, {}, 5, "");
  ASSERT_TRUE(trace) << trace.error().message;
  ASSERT_EQ(trace->records.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    // The first span returned is the one stored last, at +0 ms, and the rest follow in steps of 10
    // ms.
    EXPECT_EQ(trace->records[i].start_ms, kTraceWindow + static_cast<std::int64_t>(i) * 10);
  }
  EXPECT_TRUE(trace->next_page_token.empty());

  auto partial = streamed_trace(ctx_, connection_, kTraceId, std::nullopt, {}, 4, "");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message,
            "trace exceeds the requested span limit; increase it up to 1000; partial traces "
            "are not displayed");

  ASSERT_TRUE(store_->control->reset_stats());
  // A trace that does not exist is an empty success, not an error, and causes no batch read.
  auto unknown = streamed_trace(ctx_, connection_, std::string(32, '0'), std::nullopt, {},
                                10, "");
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->records.empty());
  EXPECT_EQ(stats().calls_of(kMethodBatchGet), 0u);

  // A log record is not a span: a lookup that reads one fails.
  add(fault(FaultKind::replace_record).for_method(kMethodBatchGet)
          .with_bytes(testing::log_record(LogSpec{.record_id = "not-a-span", .timestamp_ms = 1})));
  EXPECT_FALSE(streamed_trace(ctx_, connection_, kTraceId, std::nullopt, {}, 5, ""));
}

TEST_F(Retrieval, TraceLookupWithAFurtherPageIsRefused) {
  // The trace has only 5 spans and the limit is 1000, so the token alone must cause the refusal,
  // and it must do so before any span is read.
  add(fault(FaultKind::next_page_token).for_method(kMethodQueryIndex));
  auto r = streamed_trace(ctx_, connection_, kTraceId, std::nullopt, {}, 1000, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "trace exceeds the requested span limit; increase it up to 1000; partial traces "
            "are not displayed");
  EXPECT_EQ(stats().calls_of(kMethodBatchGet), 0u);
}

}  // namespace
}  // namespace lumo::access
