/*
 * Decodes the JSON text of a query target with decode_query and checks the typed result, without a
 * store or a plugin process. The cases fix the defaults, how keys are read, and the border between
 * accepted and refused documents. That border concerns form and type: some values that pass here
 * are refused later, when the target is checked. A refused document has to give an error text and
 * never a silently defaulted query.
 */
#include "plugin/query.h"

#include <gtest/gtest.h>

#include <string>

namespace lumo::plugin {
namespace {

TEST(QueryDecode, EmptyTextAndEmptyObjectGiveDefaults) {
  for (const char* text : {"", "{}", " { } "}) {
    auto q = decode_query(text);
    ASSERT_TRUE(q) << text << ": " << q.error();
    EXPECT_EQ(q->signal, Signal::metrics);
    EXPECT_EQ(q->operation, Operation::mean);
    EXPECT_EQ(q->limit, 100u);
    EXPECT_TRUE(q->labels.empty());
    EXPECT_TRUE(q->group_by.empty());
    EXPECT_TRUE(q->metric.empty());
    EXPECT_FALSE(q->severity.has_value());
    EXPECT_TRUE(q->page_token.empty());
  }
}

TEST(QueryDecode, EveryKeyReadAsWritten) {
  // The last four keys are not fields that the test looks for in the result; they stand in the
  // document to show that they do not disturb decoding.
  auto q = decode_query(R"({"signal":"logs","metric":"m","search":" disk ","traceId":"ab",
    "severity":9,"operation":"count","labels":{"z":"1","a":"2"},"groupBy":["host.name","a"],
    "quantile":0.5,"limit":7,"pageToken":[0,255,7],"refId":"A","datasource":{"uid":"x"},
    "intervalMs":1000,"hide":false})");
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(q->signal, Signal::logs);
  EXPECT_EQ(q->metric, "m");
  EXPECT_EQ(q->search, " disk ");
  EXPECT_EQ(q->trace_id, "ab");
  EXPECT_EQ(q->severity, 9);
  EXPECT_EQ(q->operation, Operation::count);
  // Labels come out sorted by key, although "z" was written first. The groupBy list below keeps
  // its written order.
  EXPECT_EQ((std::vector<std::pair<const std::string, std::string>>(q->labels.begin(), q->labels.end())),
            (std::vector<std::pair<const std::string, std::string>>{{"a", "2"}, {"z", "1"}}));
  EXPECT_EQ(q->group_by, (std::vector<std::string>{"host.name", "a"}));
  EXPECT_EQ(q->quantile, 0.5);
  EXPECT_EQ(q->limit, 7u);
  // The length of 3 is needed because the first byte is zero; without it the string would end
  // there and be empty.
  EXPECT_EQ(q->page_token, std::string("\x00\xff\x07", 3));
}

TEST(QueryDecode, AllEightOperationsDecode) {
  const char* names[] = {"latest", "mean", "sum", "min", "max", "rate", "histogram_quantile", "count"};
  // The index doubles as the enum value, so the names must stand in the order of the enumerators:
  // "mean" is at index 1 and has to decode to 1.
  for (int i = 0; i < 8; ++i) {
    auto q = decode_query(std::string(R"({"operation":")") + names[i] + "\"}");
    ASSERT_TRUE(q) << names[i];
    EXPECT_EQ(static_cast<int>(q->operation), i);
    EXPECT_EQ(operation_name(q->operation), names[i]);
  }
}

TEST(QueryDecode, AcceptedEdgeValues) {
  // The largest accepted limit is 2^64 - 1. Null counts as absent for severity and quantile only;
  // for limit and the text keys it is refused in the next test.
  struct Case {
    const char* json;
  } cases[] = {
      {R"({"limit":0})"},
      {R"({"limit":18446744073709551615})"},
      {R"({"severity":null,"quantile":null})"},
      {R"({"severity":-5})"},
      {R"({"quantile":2})"},
      {R"({"signal":"Logs"})"},  // refused later, by the target checks
      {R"({"signal":""})"},
      {R"({"operation":"count","signal":"metrics"})"},
      {R"({"unknown":{"deep":[1,2,{"x":null}]},"other":1e300})"},
      {R"({"pageToken":[]})"},
  };
  for (const auto& c : cases) EXPECT_TRUE(decode_query(c.json)) << c.json;
}

TEST(QueryDecode, RefusedDocuments) {
  const char* cases[] = {
      R"({"traceId":null})",
      R"({"metric":null})",
      R"({"search":null})",
      R"({"signal":null})",
      R"({"signal":5})",
      R"({"operation":"avg"})",
      R"({"operation":"Mean"})",
      R"({"operation":null})",
      R"({"pageToken":[0,256]})",
      R"({"pageToken":[-1]})",
      R"({"pageToken":"AAE="})",
      R"({"pageToken":[1.5]})",
      R"({"limit":-1})",
      R"({"limit":1.5})",
      R"({"limit":1.0})",
      R"({"limit":1e2})",
      R"({"limit":"5"})",
      R"({"limit":null})",
      R"({"limit":18446744073709551616})",
      R"({"severity":1.5})",
      R"({"severity":2147483648})",
      R"({"severity":"3"})",
      R"({"labels":{"a":1}})",
      R"({"labels":{"a":null}})",
      R"({"labels":["a"]})",
      R"({"groupBy":"a"})",
      R"({"groupBy":[null]})",
      R"({"quantile":"0.5"})",
      R"({"signal":"logs","signal":"logs"})",
      R"({"labels":{"a":"1","a":"1"}})",
      R"({"x":{"y":1,"y":2}})",
      R"({"x":[{"y":1,"y":2}]})",
      R"({"a\u0062":1,"ab":2})",
      R"({"signal":"logs")",
      R"({} {})",
      R"({}x)",
      R"([])",
      R"("metrics")",
      R"(null)",
      "{\"signal\":\"\xff\"}",
      R"({"severity":nul})",
      R"({"x":{"z":nSt9}})",
      R"({"quantile":nulll})",
  };
  for (const char* json : cases) {
    auto q = decode_query(json);
    EXPECT_FALSE(q) << json;
    // The error may only be read when decoding failed, so a wrongly accepted document must not get
    // this far.
    if (!q) {
      EXPECT_FALSE(q.error().empty());
    }
  }
}

// Unknown members are walked to find duplicate names, so a deeply nested one must be refused
// rather than use up the stack; 128 levels still read.
TEST(QueryDecode, NestingBeyondTheParserLimitIsRefused) {
  // The object counts as one level, so nested(128) holds 127 arrays and is the deepest text
  // accepted; 129 is the first one refused.
  const auto nested = [](std::size_t levels) {  // the top-level object is the first level
    return R"({"x":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(decode_query(nested(128)));
  for (std::size_t levels : {129, 1024, 4000, 100000}) {
    auto q = decode_query(nested(levels));
    ASSERT_FALSE(q) << levels;
    EXPECT_NE(q.error().find("too deep"), std::string::npos) << q.error();
  }
  EXPECT_FALSE(decode_query(R"({"x":)" + std::string(4000, '[') + "1" + std::string(4000, ']') + "}"));
}

}  // namespace
}  // namespace lumo::plugin
