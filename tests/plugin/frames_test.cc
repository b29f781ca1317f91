// The Logs and Trace frames, the trace search and the log volume, checked field by field.
#include <gtest/gtest.h>

#include <string>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "access/retrieval.h"
#include "grafana/arrow/writer.h"
#include "grafana/frame.h"
#include "plugin/log_volume.h"
#include "plugin/signal_frames.h"
#include "plugin/trace_search.h"
#include "tests/support/record_frames.h"

namespace lumo::plugin {
namespace {

namespace v1 = ::zemtra::v1;
using access::StoredLog;
using access::StoredSpan;
using testing::frames_of;

// Copies a column out as strings so that one comparison covers both its values and its row count.
std::vector<std::string> texts(const grafana::Field& f) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < f.size(); ++i) out.emplace_back(f.text_at(i));
  return out;
}

// Keeps the frame's order, so comparing with a list also fixes the position of each column; some
// tests then reach fields by index.
std::vector<std::string> names(const grafana::Frame& frame) {
  std::vector<std::string> out;
  for (const auto& f : frame.fields) out.push_back(f.name());
  return out;
}

// A log record's text with the given members replaced (JSON text by name).
std::string log_text(std::vector<std::pair<std::string, std::string>> members) {
  std::string text = "{";
  std::vector<std::pair<std::string, std::string>> base = {
      {"schema_version", "2"}, {"signal", "\"logs\""}, {"record_id", "\"r\""},
      {"collector_id", "\"col-1\""}, {"timestamp_ms", "0"}, {"timestamp_ns", "\"0\""},
      {"observed_timestamp_ns", "\"0\""}, {"severity_number", "0"}, {"severity_text", "\"\""},
      {"body_text", "\"\""}, {"body", "null"}, {"trace_id", "\"\""}, {"span_id", "\"\""},
      {"flags", "0"}, {"resource", "{}"}, {"scope", "{}"}, {"attributes", "{}"},
      {"dropped_attributes_count", "0"}, {"event_name", "\"\""}};
  // The base list decides which members appear and in which order. A name that is not in it is
  // ignored without a word, so a mistyped override leaves the default in place. Values go in as
  // raw JSON, so a string has to bring its own quotes: "\"r\"" and not "r".
  for (auto& [name, value] : base) {
    for (auto& [n, v] : members) {
      if (n == name) value = v;
    }
    // The text starts as the single character "{", so a size above 1 means that a member is
    // already there and a comma is due.
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + value;
  }
  return text + "}";
}

// Uses EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so fit only
// void functions. A record that does not decode is reported with the decoder's message, and the
// test goes on with an empty one.
StoredLog log_with(std::vector<std::pair<std::string, std::string>> members) {
  auto log = access::decode_stored_log(log_text(std::move(members)));
  EXPECT_TRUE(log) << (log ? "" : log.error());
  return log ? *log : StoredLog{};
}

TEST(LogFrames, FieldsValuesAndMetadata) {
  std::vector<StoredLog> page;
  // This first row fills each column. The attributes mix a map, integers, a boolean, an array and
  // a value without a type, because each takes a different way into the labels text.
  page.push_back(log_with({
      {"record_id", "\"r-2\""},
      {"timestamp_ms", "1700000000123"},
      {"severity_number", "17"},
      {"body_text", "\"disk \\\"full\\\"\\n\""},
      {"trace_id", "\"0123456789abcdef0123456789abcdef\""},
      {"span_id", "\"00000000000000a1\""},
      {"collector_id", "\"col\\\"7\""},
      {"resource", R"({"attributes":{"service.name":{"type":"string","value":"api"},"host.name":{"type":"string","value":"web-1"}}})"},
      {"scope", R"({"name":"lumo","attributes":{"env":{"type":"string","value":"prod"}}})"},
      {"attributes", R"({"user":{"type":"map","value":{"name":{"type":"string","value":"ann"},"id":{"type":"integer","value":7}}},"n":{"type":"integer","value":5},"big":{"type":"integer","value":9007199254740993},"ok":{"type":"boolean","value":true},"tags":{"type":"array","value":[{"type":"string","value":"a"}]},"none":{}})"},
  }));
  // The two sparse rows leave most members at their defaults and probe the edges: a time just
  // before 1970 and one too late for nanoseconds, a severity within the bands and one outside
  // them.
  page.push_back(log_with({{"timestamp_ms", "-1"}, {"severity_number", "5"}}));
  page.push_back(log_with({{"timestamp_ms", "10000000000000"}, {"severity_number", "-3"}}));
  // The length is given because the token starts with a zero byte, at which a plain C string would
  // end. A page token is bytes, not text, and 0xff is not valid UTF-8 either.
  const std::string page_token("\x00\xff", 2);

  auto frames = frames_of(page, page_token);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_EQ(frames->size(), 1u);
  const grafana::Frame& f = frames->front();
  EXPECT_EQ(f.name, "Logs");
  ASSERT_EQ(names(f), (std::vector<std::string>{"timestamp", "body", "severity", "id", "labels",
                                                "traceID", "spanID"}));
  const auto& ts = f.fields[0];
  EXPECT_EQ(ts.type(), grafana::FieldType::time);
  ASSERT_EQ(ts.size(), 3u);
  // Milliseconds times 1,000,000: 1700000000123 becomes 1700000000123000000.
  EXPECT_EQ(ts.time_values()[0], 1700000000123000000);
  EXPECT_EQ(ts.time_values()[1], -1000000);  // 1969-12-31 23:59:59.999
  EXPECT_FALSE(ts.is_null(1));
  EXPECT_TRUE(ts.is_null(2));  // 2286: past what a nanosecond count holds
  EXPECT_EQ(ts.null_count(), 1u);
  EXPECT_EQ(texts(f.fields[1]), (std::vector<std::string>{"disk \"full\"\n", "", ""}));
  EXPECT_EQ(texts(f.fields[2]), (std::vector<std::string>{"error", "debug", "unknown"}));
  EXPECT_EQ(texts(f.fields[3]), (std::vector<std::string>{"r-2", "r", "r"}));
  // The labels are one flat JSON object whose values are all strings, with names sorted and
  // prefixed by where they came from. Type wrappers are dropped: the integer 5 reads "5", the
  // array reads ["a"] as text, and the map has its own names sorted, id before name. The value
  // 9007199254740993 keeps its last digit, which a double would lose. The empty object {} reads
  // "null".
  EXPECT_EQ(f.fields[4].text_at(0),
            R"({"attributes.big":"9007199254740993","attributes.n":"5",)"
            R"("attributes.none":"null","attributes.ok":"true","attributes.tags":"[\"a\"]",)"
            R"("attributes.user":"{\"id\":7,\"name\":\"ann\"}","lumo.collector.id":"col\"7",)"
            R"("resource.host.name":"web-1","resource.service.name":"api","scope.env":"prod"})");
  // A record without attributes still gets a label, since the collector id is taken from the
  // record itself.
  EXPECT_EQ(f.fields[4].text_at(1), R"({"lumo.collector.id":"col-1"})");
  EXPECT_EQ(texts(f.fields[5]),
            (std::vector<std::string>{"0123456789abcdef0123456789abcdef", "", ""}));
  EXPECT_EQ(texts(f.fields[6]), (std::vector<std::string>{"00000000000000a1", "", ""}));
  for (const auto& field : f.fields) {
    EXPECT_TRUE(field.labels().empty());
    EXPECT_FALSE(field.config());
    // Only the timestamp may be null, because it is the one column with values that cannot be
    // shown. Missing text in the others is an empty string.
    EXPECT_EQ(field.nullable(), field.name() == "timestamp");
  }
  ASSERT_TRUE(f.meta);
  // The token travels as a list of byte values, so \x00\xff becomes [0,255]. A non-empty token is
  // also what sets hasMore and adds the notice.
  EXPECT_EQ(grafana::frame_meta_json(*f.meta),
            R"({"custom":{"completeTrace":false,"hasMore":true,"lumoJsonFields":["labels"],)"
            R"("lumoSignal":"logs","nextPageToken":[0,255]},"notices":[{"severity":"warning",)"
            R"("text":"More results are available. Use nextPageToken with the same query to )"
            R"(request the next page."}],"preferredVisualisationType":"logs","typeVersion":[0,0]})");
  EXPECT_TRUE(f.check());
}

TEST(LogFrames, EmptyPage) {
  // With no token given, this is the last page: the columns are still there with no rows, hasMore
  // is false and the metadata has no notices member at all.
  auto last = frames_of(std::span<const StoredLog>{});
  ASSERT_TRUE(last);
  const grafana::Frame& f = last->front();
  EXPECT_EQ(f.fields.size(), 7u);
  EXPECT_EQ(f.rows(), 0u);
  EXPECT_EQ(grafana::frame_meta_json(*f.meta),
            R"({"custom":{"completeTrace":false,"hasMore":false,"lumoJsonFields":["labels"],)"
            R"("lumoSignal":"logs","nextPageToken":[]},"preferredVisualisationType":"logs",)"
            R"("typeVersion":[0,0]})");
  // The token alone decides whether there is more. A page without rows but with a token still
  // reports more results and carries the notice.
  auto frames = frames_of(std::span<const StoredLog>{}, "t");
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->front().meta->notices.size(), 1u);
  EXPECT_EQ(frames->front().meta->custom->find("hasMore")->as_bool(), true);
}

TEST(LogFrames, TimestampBeyondAnyCalendarFailsTheFrame) {
  std::vector<StoredLog> page;
  page.push_back(log_with({{"timestamp_ms", "1"}}));
  // A thousand times later than the instant that LogFrames.FieldsValuesAndMetadata sees turned
  // into null. A date too late for nanoseconds costs one value, but a number that is no date at
  // all fails the whole frame, even with a good row before it.
  page.push_back(log_with({{"timestamp_ms", "10000000000000000"}}));
  auto frames = frames_of(page);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), "Log timestamp is outside Grafana's supported range");
}

// instant_of_ms gives two separate answers: valid tells whether the instant is a date at all, and
// ns is empty when it is a date whose nanosecond count does not fit in 64 bits. The pairs below
// sit on both sides of each limit.
TEST(LogFrames, InstantsAndLevels) {
  // The calendar ends with the years -262144 and 262143.
  EXPECT_TRUE(instant_of_ms(8'210'298'412'799'999).valid);
  EXPECT_FALSE(instant_of_ms(8'210'298'412'800'000).valid);
  EXPECT_TRUE(instant_of_ms(-8'334'632'851'200'000).valid);
  EXPECT_FALSE(instant_of_ms(-8'334'632'851'200'001).valid);
  EXPECT_FALSE(instant_of_ms(INT64_MIN).valid);
  // A nanosecond count ends in 1677 and 2262.
  EXPECT_EQ(instant_of_ms(9'223'372'036'854).ns, 9'223'372'036'854'000'000);
  // One millisecond more than the line above would need 9223372036855000000, which is past the
  // largest signed 64-bit value, 9223372036854775807.
  EXPECT_FALSE(instant_of_ms(9'223'372'036'855).ns);
  EXPECT_EQ(instant_of_ms(-9'223'372'036'854).ns, -9'223'372'036'854'000'000);
  EXPECT_FALSE(instant_of_ms(-9'223'372'036'855).ns);

  // Each level covers four numbers, and both ends of each band are listed: 5 and 8 are debug, 9
  // already is info. Anything outside 1 to 24 is unknown, negative numbers included.
  const std::vector<std::pair<int, const char*>> levels = {
      {0, "unknown"}, {1, "trace"}, {4, "trace"}, {5, "debug"}, {8, "debug"}, {9, "info"},
      {12, "info"}, {13, "warn"}, {16, "warn"}, {17, "error"}, {20, "error"}, {21, "critical"},
      {24, "critical"}, {25, "unknown"}, {-3, "unknown"}};
  for (const auto& [n, name] : levels) EXPECT_EQ(severity_level(n), name) << n;
}

// Works as log_text does, with the members of a span. Note the kinds: start_ns and end_ns are
// decimal numbers inside strings, while start_ms, end_ms and duration_ns are plain numbers. The
// members are independent, so overriding start_ns does not move start_ms or duration_ns.
std::string span_text(std::vector<std::pair<std::string, std::string>> members) {
  std::vector<std::pair<std::string, std::string>> base = {
      {"schema_version", "2"}, {"signal", "\"traces\""}, {"collector_id", "\"col-1\""},
      {"trace_id", "\"t1\""}, {"span_id", "\"s1\""}, {"parent_span_id", "\"\""},
      {"trace_state", "\"\""}, {"name", "\"op\""}, {"kind", "\"server\""}, {"start_ms", "0"},
      {"end_ms", "0"}, {"start_ns", "\"0\""}, {"end_ns", "\"0\""}, {"duration_ns", "0"},
      {"status", "{}"}, {"resource", "{}"}, {"scope", "{}"}, {"attributes", "{}"},
      {"events", "[]"}, {"links", "[]"}, {"flags", "0"}, {"dropped_attributes_count", "0"},
      {"dropped_events_count", "0"}, {"dropped_links_count", "0"}};
  std::string text = "{";
  for (auto& [name, value] : base) {
    for (auto& [n, v] : members) {
      if (n == name) value = v;
    }
    if (text.size() > 1) text += ",";
    text += "\"" + name + "\":" + value;
  }
  return text + "}";
}

// The span counterpart of log_with: a decoding error marks the test as failed, and the caller gets
// an empty span to go on with.
StoredSpan span_with(std::vector<std::pair<std::string, std::string>> members) {
  auto span = access::decode_stored_span(span_text(std::move(members)));
  EXPECT_TRUE(span) << (span ? "" : span.error());
  return span ? *span : StoredSpan{};
}

TEST(TraceFrames, FieldsValuesAndMetadata) {
  std::vector<StoredSpan> page;
  // The full span. Its second event has no name and a number for attributes, and its last two
  // links are a bare number and an object with an odd span_id, so the columns for nested lists
  // have to cope with incomplete elements too.
  page.push_back(span_with({
      {"trace_id", "\"0123456789abcdef0123456789abcdef\""},
      {"span_id", "\"00000000000000a1\""},
      {"parent_span_id", "\"00000000000000a0\""},
      {"trace_state", "\"lumo=1\""},
      {"name", "\"GET /items\""},
      {"kind", "\"client\""},
      {"start_ns", "\"1700000000000000001\""},
      {"duration_ns", "1500001"},
      {"status", R"({"code":"error","message":"deadline exceeded"})"},
      {"resource", R"({"attributes":{"service.name":{"type":"string","value":"checkout"},"service.namespace":{"type":"string","value":"shop"},"n":{"type":"integer","value":1}}})"},
      {"scope", R"({"name":"lumo.tracer","version":"2.1.0","attributes":{"env":{"type":"string","value":"prod"}}})"},
      {"attributes", R"({"http.method":{"type":"string","value":"GET"},"big":{"type":"integer","value":-9007199254740993}})"},
      {"events", R"([{"timestamp_ns":"+15","name":"cache miss","attributes":{"k":{"type":"boolean","value":false}}},{"timestamp_ns":"1700000000000500000","attributes":5}])"},
      {"links", R"([{"trace_id":"ab","span_id":"cd","attributes":{"link.reason":{"type":"string","value":"retry"}}},7,{"span_id":{"x":1}}])"},
  }));
  // Members of the wrong kind do not fail the frame. A numeric status message, an integer
  // service.name and an array in place of the scope each give an empty string in their text
  // columns.
  page.push_back(span_with({
      {"status", R"({"code":"ERROR","message":5})"},
      {"resource", R"({"attributes":{"service.name":{"type":"integer","value":3}}})"},
      {"scope", R"([1])"},
  }));
  page.push_back(span_with({{"status", R"({"code":"ok"})"}, {"resource", "null"}}));

  // The last argument is what the metadata reports as completeTrace; it is false when left out, as
  // the log tests show.
  auto frames = frames_of(page, "", true);
  ASSERT_TRUE(frames) << frames.error();
  const grafana::Frame& f = frames->front();
  EXPECT_EQ(f.name, "Trace");
  ASSERT_EQ(names(f),
            (std::vector<std::string>{"traceID", "spanID", "parentSpanID", "operationName",
                                      "serviceName", "serviceNamespace", "serviceTags",
                                      "startTime", "duration", "logs", "references", "tags",
                                      "kind", "statusCode", "statusMessage",
                                      "instrumentationLibraryName",
                                      "instrumentationLibraryVersion", "traceState"}));
  // Looks a column up by name. It has to return a reference in any case, so after reporting an
  // unknown name it falls back to the first column, which is there because the names were asserted
  // before.
  auto field = [&](const char* name) -> const grafana::Field& {
    for (const auto& x : f.fields) {
      if (x.name() == name) return x;
    }
    ADD_FAILURE() << name;
    return f.fields.front();
  };
  EXPECT_EQ(texts(field("traceID")), (std::vector<std::string>{"0123456789abcdef0123456789abcdef", "t1", "t1"}));
  EXPECT_EQ(texts(field("spanID"))[0], "00000000000000a1");
  EXPECT_EQ(texts(field("parentSpanID"))[0], "00000000000000a0");
  EXPECT_EQ(texts(field("operationName"))[0], "GET /items");
  EXPECT_EQ(texts(field("serviceName")), (std::vector<std::string>{"checkout", "", ""}));
  EXPECT_EQ(texts(field("serviceNamespace")), (std::vector<std::string>{"shop", "", ""}));
  // Attributes become a list sorted by key, with each type kept beside its value. The span gives
  // service.name first and n last, and the list starts with n.
  EXPECT_EQ(field("serviceTags").text_at(0),
            R"([{"key":"n","type":"integer","value":1},{"key":"service.name","type":"string","value":"checkout"},)"
            R"({"key":"service.namespace","type":"string","value":"shop"}])");
  EXPECT_EQ(field("serviceTags").text_at(2), "[]");
  EXPECT_EQ(field("startTime").type(), grafana::FieldType::float64);
  // Start times are milliseconds as a double, so nanoseconds are divided by 1e6. A double cannot
  // hold 1700000000000000001 exactly, hence the comparison that allows for rounding.
  EXPECT_DOUBLE_EQ(field("startTime").float64_values()[0], 1700000000000000001.0 / 1e6);
  // The same scale as the start time: 1500001 ns are 1.500001 ms.
  EXPECT_DOUBLE_EQ(field("duration").float64_values()[0], 1.500001);
  // Event times are in milliseconds too: "+15" is accepted with its sign and gives 15 / 1e6 =
  // 0.000015. The event's name comes twice, as its own member and as a last field called "event".
  // The nameless event has null in both places, and attributes that are not an object count as
  // none.
  EXPECT_EQ(field("logs").text_at(0),
            R"([{"fields":[{"key":"k","type":"boolean","value":false},{"key":"event","value":"cache miss"}],)"
            R"("name":"cache miss","timestamp":0.000015},)"
            R"({"fields":[{"key":"event","value":null}],"name":null,"timestamp":1700000000000.5}])");
  EXPECT_EQ(field("logs").text_at(1), "[]");
  // Links are not filtered: the bare 7 still makes an entry, with null ids and no tags, so the
  // list stays as long as the span's. An id that is present is copied as the JSON it is, even an
  // object.
  EXPECT_EQ(field("references").text_at(0),
            R"([{"spanID":"cd","tags":[{"key":"link.reason","type":"string","value":"retry"}],"traceID":"ab"},)"
            R"({"spanID":null,"tags":[],"traceID":null},{"spanID":{"x":1},"tags":[],"traceID":null}])");
  EXPECT_EQ(field("references").text_at(1), "[]");
  // The order is fixed: the span's own attributes sorted by key, then the error mark that comes
  // from the status, then the scope's attributes under "otel.scope.". The integer
  // -9007199254740993 is written as a string, because a reader that uses doubles would round it,
  // while small integers such as n stay numbers.
  EXPECT_EQ(field("tags").text_at(0),
            R"([{"key":"big","type":"integer","value":"-9007199254740993"},)"
            R"({"key":"http.method","type":"string","value":"GET"},)"
            R"({"key":"error","type":"boolean","value":true},)"
            R"({"key":"otel.scope.env","type":"string","value":"prod"}])");
  EXPECT_EQ(field("tags").text_at(1), "[]");  // "ERROR" is not an error status
  EXPECT_EQ(texts(field("kind"))[0], "client");
  EXPECT_EQ(field("statusCode").type(), grafana::FieldType::int32);
  // The codes follow the exact lower-case words: "error" gives 2 and "ok" gives 1, while "ERROR"
  // is not recognised and gives 0, as a missing code would.
  EXPECT_EQ(field("statusCode").int32_values(), (std::vector<std::int32_t>{2, 0, 1}));
  EXPECT_EQ(texts(field("statusMessage")), (std::vector<std::string>{"deadline exceeded", "", ""}));
  EXPECT_EQ(texts(field("instrumentationLibraryName")), (std::vector<std::string>{"lumo.tracer", "", ""}));
  EXPECT_EQ(texts(field("instrumentationLibraryVersion"))[0], "2.1.0");
  EXPECT_EQ(texts(field("traceState"))[0], "lumo=1");
  for (const auto& x : f.fields) EXPECT_FALSE(x.nullable()) << x.name();
  // lumoJsonFields names the four columns whose strings hold JSON. The list has an order of its
  // own, with tags before logs, that differs from the column order.
  EXPECT_EQ(grafana::frame_meta_json(*f.meta),
            R"({"custom":{"completeTrace":true,"hasMore":false,)"
            R"("lumoJsonFields":["serviceTags","tags","logs","references"],"lumoSignal":"traces",)"
            R"("nextPageToken":[]},"preferredVisualisationType":"trace","typeVersion":[0,0]})");
  EXPECT_TRUE(f.check());
}

TEST(TraceFrames, BadTimestamps) {
  struct Case {
    const char* events;
    const char* start_ns;
    const char* message;
  };
  // Two messages are kept apart. A timestamp that is absent or not a string is "missing"; a string
  // that is not an unsigned 64-bit decimal is "invalid", which covers an empty text, a lone plus
  // sign, a minus sign, a leading space and 18446744073709551616, one more than the largest value.
  const std::vector<Case> cases = {
      {R"([{"timestamp_ns":12}])", "\"1\"", "Span event timestamp missing"},
      {R"([{"name":"x"}])", "\"1\"", "Span event timestamp missing"},
      {R"([5])", "\"1\"", "Span event timestamp missing"},
      {R"([{"timestamp_ns":"12a"}])", "\"1\"", "Invalid span event timestamp"},
      {R"([{"timestamp_ns":""}])", "\"1\"", "Invalid span event timestamp"},
      {R"([{"timestamp_ns":"+"}])", "\"1\"", "Invalid span event timestamp"},
      {R"([{"timestamp_ns":"-1"}])", "\"1\"", "Invalid span event timestamp"},
      {R"([])", "\"18446744073709551616\"", "Invalid span start timestamp"},
      {R"([])", "\" 1\"", "Invalid span start timestamp"},
      // Event columns are built before the start times.
      {R"([{"timestamp_ns":"x"}])", "\"bad\"", "Invalid span event timestamp"},
  };
  for (const Case& c : cases) {
    std::vector<StoredSpan> page;
    // The bad start and the bad event sit on different spans, the start on the first. In the last
    // case both are bad and the event is reported, so the order of the columns counts and not the
    // order of the rows.
    page.push_back(span_with({{"start_ns", c.start_ns}}));
    page.push_back(span_with({{"events", c.events}}));
    auto frames = frames_of(page, "", true);
    ASSERT_FALSE(frames) << c.events << " " << c.start_ns;
    EXPECT_EQ(frames.error(), c.message) << c.events << " " << c.start_ns;
  }
  std::vector<StoredSpan> page;
  // The largest unsigned 64-bit value is still accepted, although a signed nanosecond count would
  // overflow there.
  page.push_back(span_with({{"start_ns", "\"18446744073709551615\""}}));
  auto max = frames_of(page, "", true);
  ASSERT_TRUE(max);
  EXPECT_DOUBLE_EQ(max->front().fields[7].float64_values()[0], 18446744073709551615.0 / 1e6);
}

// Spans of one service repeat resource, scope and links, and their JSON texts are then
// reused from the span before. Each row must read exactly as the same span framed alone,
// above all where a span differs from the one before in a single byte, a number's kind, a
// member order or where one text ends and the next begins, and where a span is read again on
// demand (an integer beyond 64 bits).
std::vector<std::string> repeated_span_records() {
  // The three helpers join raw JSON, so a string value has to arrive with its quotes and escapes.
  auto typed = [](const std::string& type, const std::string& value) {
    return R"({"type":")" + type + R"(","value":)" + value + "}";
  };
  auto resource = [&](const std::string& attributes) {
    return R"({"attributes":)" + attributes + "}";
  };
  auto scope = [&](const std::string& attributes) {
    return R"({"name":"lumo.tracer","attributes":)" + attributes + "}";
  };
  // The base texts that the variants return to. Going back to them after a change shows that a
  // text kept from a different span is not used again by mistake.
  const std::string r0 = "{\"service.name\":" + typed("string", "\"checkout\"") +
                         ",\"n\":" + typed("integer", "1") + "}";
  const std::string s0 = "{\"env\":" + typed("string", "\"prod\"") + "}";
  const std::string l0 = R"([{"trace_id":"ab","span_id":"cd","attributes":{"why":)" +
                         typed("string", "\"retry\"") + "}}]";
  struct Variant {
    std::string resource, scope, links;
  };
  // The order of this list is part of the test, because each row is read right after the one above
  // it. A new row in the middle also changes what the row below is compared with, so put r0, s0
  // and l0 back in between where a change has to stand alone.
  const std::vector<Variant> variants = {
      {r0, s0, l0},
      {r0, s0, l0},  // the very same again
      {"{\"service.name\":" + typed("string", "\"checkoub\"") + ",\"n\":" + typed("integer", "1") + "}", s0, l0},
      {"{\"service.nam_\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("integer", "1") + "}", s0, l0},
      {r0, s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("integer", "2") + "}", s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("double", "2.5") + "}", s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("double", "1.5") + "}", s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("integer", "1.0") + "}", s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("integer", "-1") + "}", s0, l0},
      {"{\"n\":" + typed("integer", "1") + ",\"service.name\":" + typed("string", "\"checkout\"") + "}", s0, l0},
      {"{\"service.name\":" + typed("string", "\"checkout\"") + ",\"n\":" + typed("integer", "1") + ",\"n\":" + typed("integer", "3") + "}", s0, l0},
      // Where one text ends and the next begins moves, the bytes stay the same.
      {"{\"ab\":" + typed("string", "\"c\"") + "}", s0, l0},
      {"{\"a\":" + typed("string", "\"bc\"") + "}", s0, l0},
      {"{\"a\":" + typed("string", "\"bcde\"") + "}", s0, l0},
      {"{\"a\":" + typed("string", "\"b\\\"c\"") + "}", s0, l0},
      {"{\"a\":" + typed("string", "\"b\\\\c\"") + "}", s0, l0},
      {"{\"a\":" + typed("boolean", "true") + "}", s0, l0},
      {"{\"a\":" + typed("boolean", "false") + "}", s0, l0},
      {"{\"a\":" + typed("boolean", "null") + "}", s0, l0},
      {"{\"a\":" + typed("map", "{}") + "}", s0, l0},
      {"{\"a\":" + typed("map", "[]") + "}", s0, l0},
      {r0, "{\"env\":" + typed("string", "\"prof\"") + "}", l0},
      {r0, "{}", l0},
      {r0, s0, l0},
      {r0, s0, R"([{"trace_id":"ab","span_id":"ce","attributes":{"why":)" + typed("string", "\"retry\"") + "}}]"},
      {r0, s0, R"([{"trace_id":"ab","span_id":null,"attributes":{"why":)" + typed("string", "\"retry\"") + "}}]"},
      {r0, s0, R"([{"trace_id":"ab","attributes":{"why":)" + typed("string", "\"retry\"") + "}}]"},
      {r0, s0, l0 + ""},
      {"{\"n\":" + typed("integer", "123456789012345678901234") + "}", s0, l0},
      {"{\"n\":" + typed("integer", "123456789012345678901234") + "}", s0, l0},
      {r0, s0, l0},
      {r0, s0, "[]"},
      {"null", "5", "[7]"},
      {r0, s0, l0},
  };
  std::vector<std::string> records;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    // The bare words "null" and "5" are passed on unwrapped, to give a resource and a scope that
    // are not objects. The status alternates on its own: rows 0 and 1 share all their texts, but
    // row 0 has an error and row 1 has not, so their tags must differ while the scope part
    // repeats.
    records.push_back(span_text({{"resource", v.resource == "null" ? v.resource : resource(v.resource)},
                                 {"scope", v.scope == "5" ? v.scope : scope(v.scope)},
                                 {"links", v.links},
                                 {"status", i % 3 ? R"({"code":"ok"})" : R"({"code":"error"})"}}));
  }
  // Large spans: the same as a small one, then differing from each other in one byte.
  const std::string filler = "\"" + std::string(20'000, 'x') + "\"";
  // The long name makes each record more than 20,000 bytes while the three repeated texts stay
  // short. The first has the same texts as the last small row, the second repeats them, and the
  // third changes one byte, the final "t" of checkout to "b".
  for (const char* name : {"checkout", "checkout", "checkoub"}) {
    records.push_back(span_text({{"resource", resource("{\"service.name\":" + typed("string", std::string("\"") + name + "\"") + ",\"n\":" + typed("integer", "1") + "}")},
                                 {"scope", scope(s0)},
                                 {"links", l0},
                                 {"name", filler}}));
  }
  return records;
}

TEST(TraceFrames, RepeatedResourceScopeAndLinksReadAsFreshlyWritten) {
  const std::vector<std::string> records = repeated_span_records();
  // Read in passing as a retrieval reads them, each from bytes that are gone once it is read,
  // so that each span is compared with one whose bytes are long gone.
  TraceFrameBuilder builder;
  // One decoder and one stream serve all records, as anything carried over from one span to the
  // next is what is being tested. The stream refers to the builder, so the builder has to be
  // declared first and outlive it.
  access::RecordDecoder decoder;
  access::RecordStream<StoredSpan> stream(builder);
  // Announces the number of records before the first one is taken.
  stream.expect(records.size());
  for (const std::string& r : records) {
    // A heap copy of its own for each record, freed at the end of the round. A builder that kept a
    // pointer into the previous record would then read freed memory, which a memory checker
    // reports, instead of finding the old bytes by luck.
    auto bytes = std::make_unique<std::string>(r);
    auto taken = stream.take(decoder, *bytes);
    ASSERT_TRUE(taken) << taken.error();
  }
  // finish is called on an rvalue: it uses the builder up, so nothing may be added afterwards.
  auto frames = std::move(builder).finish("", true);
  ASSERT_TRUE(frames) << frames.error();
  for (std::size_t row = 0; row < records.size(); ++row) {
    auto fresh_span = access::decode_stored_span(records[row]);
    ASSERT_TRUE(fresh_span);
    // A frame of a single span has no row before it, so nothing can be reused and its texts serve
    // as the reference for this row.
    auto fresh = frames_of(std::span<const StoredSpan>(&*fresh_span, 1), "", true);
    ASSERT_TRUE(fresh) << fresh.error();
    for (const char* column : {"serviceTags", "tags", "references"}) {
      std::size_t at = 0;
      while (frames->front().fields[at].name() != column) ++at;
      // One index serves both frames because trace frames share one column order. The long frame
      // is read at this row, the single-span frame at row 0.
      EXPECT_EQ(frames->front().fields[at].text_at(row), fresh->front().fields[at].text_at(0))
          << column << " of row " << row;
    }
  }
}

// The limit of 20 matters to the Request test, which expects the number of groups asked for to
// follow from it.
Query search_query() {
  Query q;
  q.signal = Signal::traces;
  q.limit = 20;
  return q;
}

// Turns each condition into "field operator values" so that a whole filter compares as a list,
// order included. Only the top level of the all-group is read: a nested group has no comparison
// set, so protobuf would return an empty one and the line would read " 0".
std::vector<std::string> leaves(const v1::IndexPredicate& p) {
  std::vector<std::string> out;
  for (const auto& leaf : p.all().predicates()) {
    const auto& c = leaf.comparison();
    std::string line = c.field() + " " + std::to_string(c.operator_());
    for (const auto& v : c.values_json()) line += " " + v;
    out.push_back(line);
  }
  return out;
}

TEST(TraceSearch, Request) {
  Query q = search_query();
  // The spaces around the word are there to be trimmed: the filter below has just "checkout".
  q.search = "  checkout ";
  q.labels = {{"service.name", "api"}, {"host.name", "web-1"}};
  q.severity = 17;
  auto built = build_trace_search(q, 1000, 2000);
  ASSERT_TRUE(built) << built.error();
  const v1::IndexSearch& s = built->search();
  EXPECT_EQ(s.sort_size(), 0);
  EXPECT_EQ(s.facets_size(), 0);
  EXPECT_FALSE(s.has_filter());
  ASSERT_EQ(s.keyed_filters_size(), 2);
  const char* names[] = {"matching_spans", "matching_logs"};
  const char* indexes[] = {"lumo_spans_v2", "lumo_logs_v2"};
  // Both keyed filters have the same shape and differ only in name and index. Each one gathers
  // matches by trace_id, so a trace can be found through its spans as well as through its logs.
  for (int i = 0; i < 2; ++i) {
    const auto& k = s.keyed_filters(i);
    EXPECT_EQ(k.key_field(), "trace_id");
    EXPECT_EQ(k.name(), names[i]);
    ASSERT_EQ(k.sources_size(), 1);
    EXPECT_EQ(k.sources(0).input(), names[i]);
    EXPECT_EQ(k.sources(0).index(), indexes[i]);
    EXPECT_EQ(k.sources(0).key_field(), "trace_id");
    EXPECT_EQ(k.condition().value().input(), names[i]);
    EXPECT_EQ(k.condition().value().operation(), 0);
    EXPECT_EQ(k.condition().value().field(), "");
    EXPECT_EQ(k.condition().operator_(), 6);
    EXPECT_EQ(k.condition().operand_json(), "0");
  }
  // A span has two ends, so the window is tested crosswise: start_ms against the end 2000 and
  // end_ms against the start 1000, which lets a span that crosses a border take part. Labels are
  // translated to index fields, service.name to service_name, and come in name order, not as
  // written above.
  EXPECT_EQ(leaves(s.keyed_filters(0).sources(0).filter()),
            (std::vector<std::string>{"start_ms 4 2000", "end_ms 7 1000",
                                      "host_name 1 \"web-1\"", "service_name 1 \"api\"",
                                      "name 9 \"checkout\""}));
  // A log has a single time, which is compared with both borders. The severity goes only here,
  // while the search word and the labels go only to the spans.
  EXPECT_EQ(leaves(s.keyed_filters(1).sources(0).filter()),
            (std::vector<std::string>{"timestamp_ms 7 1000", "timestamp_ms 4 2000",
                                      "severity_number 7 17"}));
  ASSERT_EQ(s.aggregations_size(), 1);
  const auto& traces = s.aggregations(0);
  EXPECT_EQ(traces.name(), "traces");
  ASSERT_TRUE(traces.bucket().has_terms());
  EXPECT_EQ(traces.bucket().terms().fields_size(), 1);
  EXPECT_EQ(traces.bucket().terms().fields(0), "trace_id");
  // One more than the limit of 20. The extra group is how the answer reveals that there are more
  // traces than asked for; trace_search_table refuses it instead of cutting the list silently.
  EXPECT_EQ(traces.bucket().terms().size(), 21u);
  std::vector<std::string> subs;
  for (const auto& a : traces.bucket().aggregations()) {
    // The text is "name function field parameter". The two spaces in "span_count 0  0" enclose an
    // empty field, since counting spans needs none.
    subs.push_back(a.name() + " " + std::to_string(a.metric().function()) + " " +
                   a.metric().field() + " " + std::to_string(a.metric().parameter()));
  }
  EXPECT_EQ(subs, (std::vector<std::string>{"span_count 0  0", "first 3 start_ms 0",
                                            "last 4 end_ms 0", "services 8 service_name 1000",
                                            "operations 8 operation 1000"}));

  // Without a severity there is no log filter; without search and labels only the overlap.
  auto plain = build_trace_search(search_query(), 1000, 2000);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->search().keyed_filters_size(), 1);
  EXPECT_EQ(leaves(plain->search().keyed_filters(0).sources(0).filter()),
            (std::vector<std::string>{"start_ms 4 2000", "end_ms 7 1000"}));
}

// Several cases break more than one rule at once, and the message expected tells which check comes
// first. The first case has a page token, a zero limit and an inverted window, and only the token
// is reported. The order is page token, limit, time range, number of labels, label names,
// severity.
TEST(TraceSearch, RefusalsInOrder) {
  struct Case {
    std::function<void(Query&)> change;
    std::int64_t start, end;
    const char* message;
  };
  std::map<std::string, std::string> many;
  // Appending i spaces makes 33 different names; with one name repeated the map would hold a
  // single label and the count would never be reached.
  for (int i = 0; i < 33; ++i) many["service.name" + std::string(i, ' ')] = "x";
  std::map<std::string, std::string> listed33;
  for (int i = 0; i < 33; ++i) listed33[i % 2 ? "service.name" : "host.name"] = "x";
  const std::vector<Case> cases = {
      {[](Query& q) { q.page_token = "t"; q.limit = 0; }, 1, 0,
       "trace summary pagination is not available; narrow the search"},
      {[](Query& q) { q.limit = 0; }, 1, 0, "trace search limit must be 1..=1000"},
      {[](Query& q) { q.limit = 1001; }, 0, 1, "trace search limit must be 1..=1000"},
      {[](Query&) {}, 1, 1, "trace search time range must be nonempty"},
      {[](Query& q) { q.labels = {{"x", "y"}}; }, 2, 1, "trace search time range must be nonempty"},
      {[&](Query& q) { q.labels = many; q.severity = 99; }, 0, 1, "too many trace search labels"},
      {[](Query& q) { q.labels = {{"host.name", "a"}, {"Host.name", "b"}}; q.severity = 99; },
       0, 1, "trace search label is not indexed"},
      {[](Query& q) { q.severity = 25; }, 0, 1, "invalid log severity"},
      {[](Query& q) { q.severity = -1; }, 0, 1, "invalid log severity"},
  };
  for (const Case& c : cases) {
    // A fresh query for each case, so that one change does not carry over into the next.
    Query q = search_query();
    c.change(q);
    auto r = build_trace_search(q, c.start, c.end);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error(), c.message);
  }
  Query q = search_query();
  // The largest limit accepted; 1001 is refused above. Severity 0 and a window of one millisecond
  // are accepted as well.
  q.limit = 1000;
  q.severity = 0;
  for (int i = 0; i < 32; ++i) q.labels["service.name" + std::string(i % 2, ' ')] = "x";
  q.labels = {{"service.name", "a"}, {"lumo.collector.id", "c"}};
  EXPECT_TRUE(build_trace_search(q, 0, 1));
}

// A trace group as the store answers it.
struct Group {
  // The defaults make a group that is accepted, so a test changes only what it is about. All
  // values are JSON text: strings carry their own quotes, and a test can put in something broken
  // such as "{".
  std::vector<std::string> keys = {"\"t1\""};
  std::string first = "1700000000000", last = "1700000000500", count = "3";
  std::vector<std::string> services = {"\"api\"", "\"db\""};
  std::vector<std::string> operations = {"\"GET /\""};
};

v1::IndexAggregationEntry entry_of(const Group& g) {
  v1::IndexAggregationEntry e;
  for (const auto& k : g.keys) e.add_key_json(k);
  // Adds a child with a single value. The children are found by name when they are read, so these
  // names have to match those that build_trace_search asks for.
  auto metric = [&](const char* name, const std::string& value) {
    auto* c = e.add_children();
    c->set_name(name);
    c->mutable_metric()->set_value_json(value);
  };
  metric("span_count", g.count);
  metric("first", g.first);
  metric("last", g.last);
  auto top = [&](const char* name, const std::vector<std::string>& values) {
    auto* c = e.add_children();
    c->set_name(name);
    // Calling mutable_metric sets the metric even when no values follow. A group without services
    // is therefore an empty list, which is valid, and not a missing metric, which is refused.
    auto* m = c->mutable_metric();
    for (const auto& v : values) m->add_top_values()->set_value_json(v);
  };
  top("services", g.services);
  top("operations", g.operations);
  return e;
}

v1::QueryIndexResponse response_of(const std::vector<Group>& groups) {
  v1::QueryIndexResponse r;
  auto* traces = r.add_aggregation_results();
  traces->set_name("traces");
  // The bucket is created before the loop, so an empty list of groups still gives a result that
  // has a bucket.
  auto* bucket = traces->mutable_bucket();
  for (const auto& g : groups) *bucket->add_entries() = entry_of(g);
  return r;
}

TEST(TraceSearch, Table) {
  Group second;
  second.keys = {"\"t2\""};
  second.first = "-1";
  second.last = "10000000000000";  // 2286, a date Grafana's nanoseconds cannot hold: null
  second.count = "0";
  second.services = {};
  // One name contains the separator and one is written with an escape. Names are decoded and then
  // joined with ", " without quoting, so "b, c" cannot be told apart from two names in the result.
  second.operations = {"\"a\"", "\"b, c\"", "\"\\u00e9\""};
  // The limit equals the number of groups, which is still accepted.
  auto frames = trace_search_table(response_of({Group{}, second}), 2);
  ASSERT_TRUE(frames) << frames.error();
  const grafana::Frame& f = frames->front();
  EXPECT_EQ(f.name, "Traces");
  EXPECT_FALSE(f.meta);
  ASSERT_EQ(names(f), (std::vector<std::string>{"TraceID", "FirstSpan", "LastSpan", "SpanCount",
                                                "Services", "Operations"}));
  EXPECT_EQ(texts(f.fields[0]), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(f.fields[1].type(), grafana::FieldType::time);
  EXPECT_EQ(f.fields[1].time_values(), (std::vector<std::int64_t>{1700000000000000000, -1000000}));
  EXPECT_EQ(f.fields[2].time_values()[0], 1700000000500000000);
  // An end that is a date but too late for nanoseconds becomes null and leaves the rest of the row
  // in place.
  EXPECT_TRUE(f.fields[2].is_null(1));
  EXPECT_EQ(f.fields[3].type(), grafana::FieldType::uint64);
  EXPECT_EQ(f.fields[3].uint64_values(), (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(texts(f.fields[4]), (std::vector<std::string>{"api, db", ""}));
  EXPECT_EQ(texts(f.fields[5]), (std::vector<std::string>{"GET /", "a, b, c, é"}));
  EXPECT_TRUE(f.check());
}

TEST(TraceSearch, TableRefusals) {
  struct Case {
    std::function<void(v1::QueryIndexResponse&)> change;
    std::uint64_t limit;
    const char* message;
  };
  // Makes a case from a change to the group's texts: the response is built anew from the changed
  // group and replaces the one passed in.
  auto group = [](std::function<void(Group&)> f) {
    return [f](v1::QueryIndexResponse& r) {
      Group g;
      f(g);
      r = response_of({g});
    };
  };
  // Makes a case from a change to one child of a finished response, for faults that a Group cannot
  // express, such as a wrong name or a missing value. The captures are by value because the
  // returned function outlives this call.
  auto child = [](const char* name, std::function<void(v1::IndexAggregationResult&)> f) {
    return [=](v1::QueryIndexResponse& r) {
      for (auto& c : *r.mutable_aggregation_results(0)->mutable_bucket()->mutable_entries(0)->mutable_children()) {
        if (c.name() == name) f(c);
      }
    };
  };
  // Exactly 1000 values are refused and 999 are accepted. The request sends 1000 as the parameter
  // for services and operations, so a list that reaches it cannot be taken for complete.
  std::vector<std::string> thousand(1000, "\"s\"");
  // The timestamp cases separate two refusals. 9223372036854775808 is one past the signed 64-bit
  // range and so is not a valid number here, while 9000000000000000000 is a valid number of
  // milliseconds that lies beyond any date. Fractions are refused even when they are whole, as
  // "2.0" for the count shows.
  const std::vector<Case> cases = {
      {[](v1::QueryIndexResponse& r) { r.clear_aggregation_results(); }, 5, "trace groups missing"},
      {[](v1::QueryIndexResponse& r) { r.mutable_aggregation_results(0)->clear_bucket(); }, 5,
       "trace groups missing"},
      {[](v1::QueryIndexResponse& r) { r.mutable_aggregation_results(0)->mutable_metric(); }, 5,
       "trace groups have wrong shape"},
      {[](v1::QueryIndexResponse& r) { r = response_of({Group{}, Group{}, Group{}}); }, 2,
       "trace search exceeds requested limit; narrow the search or increase the limit up to 1000"},
      {[](v1::QueryIndexResponse& r) { r.mutable_aggregation_results(0)->mutable_bucket()->set_next_page_token("p"); },
       5, "trace search exceeds requested limit; narrow the search or increase the limit up to 1000"},
      {group([](Group& g) { g.keys = {}; }), 5, "trace group key has wrong shape"},
      {group([](Group& g) { g.keys = {"\"a\"", "\"b\""}; }), 5, "trace group key has wrong shape"},
      {group([](Group& g) { g.first = "1.5"; }), 5, "invalid first span timestamp"},
      {group([](Group& g) { g.first = "9223372036854775808"; }), 5, "invalid first span timestamp"},
      {group([](Group& g) { g.first = "\"1\""; }), 5, "invalid first span timestamp"},
      {group([](Group& g) { g.first = "9000000000000000000"; }), 5, "first span timestamp outside Grafana range"},
      {group([](Group& g) { g.last = "-1.0"; }), 5, "invalid last span timestamp"},
      {group([](Group& g) { g.last = "-9000000000000000000"; }), 5, "last span timestamp outside Grafana range"},
      {group([](Group& g) { g.count = "-1"; }), 5, "invalid span count"},
      {group([](Group& g) { g.count = "2.0"; }), 5, "invalid span count"},
      {group([](Group& g) { g.first = "{"; }), 5, "invalid trace aggregate value"},
      {group([&](Group& g) { g.services = thousand; }), 5, "trace summary exceeds dimension limit"},
      {group([](Group& g) { g.operations = {"\"a\"", "1"}; }), 5, "trace dimension is not a string"},
      {group([](Group& g) { g.operations = {"nope"}; }), 5, "trace dimension is not a string"},
      {child("first", [](auto& c) { c.set_name("firsts"); }), 5, "trace aggregate missing"},
      {child("last", [](auto& c) { c.mutable_bucket(); }), 5, "trace aggregate has wrong shape"},
      {child("services", [](auto& c) { c.clear_metric(); }), 5, "trace aggregate has wrong shape"},
      {child("span_count", [](auto& c) { c.mutable_metric()->clear_value_json(); }), 5,
       "trace aggregate value missing"},
  };
  for (const Case& c : cases) {
    // Each case starts from a response that is accepted, so the refusal comes from the one change.
    v1::QueryIndexResponse r = response_of({Group{}});
    c.change(r);
    auto frames = trace_search_table(r, c.limit);
    ASSERT_FALSE(frames) << c.message;
    EXPECT_EQ(frames.error(), c.message);
  }
  // A key that is JSON but not a string fails with the reader's words.
  v1::QueryIndexResponse r = response_of({Group{}});
  // Only the failure is checked here, not its text, because the words come from the JSON reader.
  r.mutable_aggregation_results(0)->mutable_bucket()->mutable_entries(0)->set_key_json(0, "12");
  EXPECT_FALSE(trace_search_table(r, 5));
  // 999 top values are fine; a limit equal to the group count is fine.
  Group g;
  g.services = std::vector<std::string>(999, "\"s\"");
  EXPECT_TRUE(trace_search_table(response_of({g, g}), 2));
}

TEST(LogVolume, Request) {
  Query q;
  q.signal = Signal::logs;
  q.search = " disk ";
  q.severity = 13;
  q.labels = {{"lumo.collector.id", "col-1"}};
  // The borders and the step are nanoseconds, and the store works in milliseconds. 1,000,999,999
  // ns is cut to 1000 ms and 2,000,000,001 ns to 2000 ms, while the step of 1.5 ms becomes 2.
  auto built = build_log_volume_query(q, 1'000'999'999, 2'000'000'001, 1'500'000);
  ASSERT_TRUE(built) << built.error();
  const v1::IndexSearch& s = built->search();
  EXPECT_EQ(s.sort_size(), 0);
  EXPECT_EQ(s.keyed_filters_size(), 0);
  // Unlike the trace search, the conditions go straight into the search's own filter. They come in
  // a fixed order: time, search word, severity, labels. The word is trimmed here too.
  EXPECT_EQ(leaves(s.filter()),
            (std::vector<std::string>{"timestamp_ms 7 1000", "timestamp_ms 4 2000",
                                      "body_text 9 \"disk\"", "severity_number 7 13",
                                      "collector_id 1 \"col-1\""}));
  ASSERT_EQ(s.aggregations_size(), 1);
  const auto& volume = s.aggregations(0);
  EXPECT_EQ(volume.name(), "volume");
  ASSERT_TRUE(volume.bucket().has_histogram());
  EXPECT_EQ(volume.bucket().histogram().field(), "timestamp_ms");
  // The interval and the offset are numbers sent as text.
  EXPECT_EQ(volume.bucket().histogram().interval(), "2");
  EXPECT_EQ(volume.bucket().histogram().offset(), "0");
  ASSERT_EQ(volume.bucket().aggregations_size(), 1);
  const auto& count = volume.bucket().aggregations(0);
  EXPECT_EQ(count.name(), "count");
  EXPECT_EQ(count.metric().function(), 0);
  EXPECT_EQ(count.metric().field(), "");
  EXPECT_EQ(count.metric().parameter(), 0u);
  // The target's limit and page token play no part.
  q.limit = 0;
  q.page_token = "x";
  EXPECT_TRUE(build_log_volume_query(q, 0, 60'000'000'000, 60'000'000'000));

  for (auto [change, message] : std::vector<std::pair<std::function<void(Query&)>, const char*>>{
           {[](Query& q) { q.severity = 25; }, "invalid severity"},
           {[](Query& q) { q.labels = {{"service", "x"}}; }, "signal label is not indexed: service"}}) {
    // Changes a copy, so the first bad query does not spoil the second.
    Query bad = q;
    change(bad);
    auto r = build_log_volume_query(bad, 0, 1, 1'000'000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), message);
  }
  // The start lies after the end, which is refused with a message of its own, different from the
  // one the trace search uses.
  auto inverted = build_log_volume_query(q, 2'000'000, 1'000'000, 1'000'000);
  ASSERT_FALSE(inverted);
  EXPECT_EQ(inverted.error(), "invalid log time range");
}

// Builds an answer with one entry per row, each holding a time key and a count as JSON text. With
// no rows the bucket is still set, which makes an empty volume and not a missing result.
v1::QueryIndexResponse volume_of(const std::vector<std::pair<std::string, std::string>>& rows) {
  v1::QueryIndexResponse r;
  auto* volume = r.add_aggregation_results();
  volume->set_name("volume");
  auto* bucket = volume->mutable_bucket();
  for (const auto& [key, count] : rows) {
    auto* e = bucket->add_entries();
    e->add_key_json(key);
    auto* c = e->add_children();
    c->set_name("count");
    c->mutable_metric()->set_value_json(count);
  }
  return r;
}

TEST(LogVolume, Frame) {
  // The rows are out of order on purpose, and one lies before 1970. The count 18446744073709551615
  // is the largest unsigned 64-bit value, so it comes through only if it is never read as a signed
  // number or a double.
  auto frames = read_log_volume(volume_of({{"60000", "3"}, {"-1", "0"}, {"0", "18446744073709551615"}}));
  ASSERT_TRUE(frames) << frames.error();
  const grafana::Frame& f = frames->front();
  EXPECT_EQ(f.name, "Log volume");
  EXPECT_FALSE(f.meta);
  ASSERT_EQ(names(f), (std::vector<std::string>{"Time", "Log count"}));
  EXPECT_EQ(f.fields[0].type(), grafana::FieldType::time);
  EXPECT_FALSE(f.fields[0].nullable());
  EXPECT_EQ(f.fields[1].type(), grafana::FieldType::uint64);
  EXPECT_FALSE(f.fields[1].nullable());
  // Rows stay in the store's order.
  EXPECT_EQ(f.fields[0].time_values(), (std::vector<std::int64_t>{60'000'000'000, -1'000'000, 0}));
  EXPECT_EQ(f.fields[1].uint64_values(),
            (std::vector<std::uint64_t>{3, 0, 18446744073709551615ull}));
  // No entries is a valid answer: both columns exist and have no rows.
  auto empty = read_log_volume(volume_of({}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->front().fields.size(), 2u);
  EXPECT_EQ(empty->front().rows(), 0u);
}

TEST(LogVolume, Refusals) {
  struct Case {
    std::function<void(v1::QueryIndexResponse&)> change;
    const char* message;  // empty: the reader's own words
  };
  // Points at the only entry of the response, which volume_of has built from one row; the cases
  // below edit it in place.
  auto entry = [](v1::QueryIndexResponse& r) {
    return r.mutable_aggregation_results(0)->mutable_bucket()->mutable_entries(0);
  };
  // The cases go from the outside in: the result, its bucket, the time key, then the count. The
  // time column cannot hold null, so 10000000000000 is refused here, whereas the trace table turns
  // the same number into a null.
  const std::vector<Case> cases = {
      {[](auto& r) { r.mutable_aggregation_results(0)->set_name("volumes"); }, "log count result missing"},
      {[](auto& r) { r.mutable_aggregation_results(0)->mutable_metric(); }, "invalid log count result"},
      {[](auto& r) { r.mutable_aggregation_results(0)->clear_bucket(); }, "invalid log count result"},
      {[](auto& r) { r.mutable_aggregation_results(0)->mutable_bucket()->set_next_page_token("x"); },
       "log count results are incomplete"},
      {[&](auto& r) { entry(r)->add_key_json("1"); }, "invalid log time group"},
      {[&](auto& r) { entry(r)->clear_key_json(); }, "invalid log time group"},
      {[&](auto& r) { entry(r)->set_key_json(0, "1.5"); }, ""},
      {[&](auto& r) { entry(r)->set_key_json(0, "\"1\""); }, ""},
      {[&](auto& r) { entry(r)->set_key_json(0, "x"); }, ""},
      {[&](auto& r) { entry(r)->set_key_json(0, "9000000000000000000"); }, "invalid log timestamp"},
      // A date, but not one a nanosecond time value holds.
      {[&](auto& r) { entry(r)->set_key_json(0, "10000000000000"); }, "invalid log timestamp"},
      {[&](auto& r) { entry(r)->mutable_children(0)->set_name("counts"); }, "log count missing"},
      {[&](auto& r) { entry(r)->mutable_children(0)->mutable_bucket(); }, "invalid log count metric"},
      {[&](auto& r) { entry(r)->mutable_children(0)->clear_metric(); }, "invalid log count metric"},
      {[&](auto& r) { entry(r)->mutable_children(0)->mutable_metric()->clear_value_json(); },
       "log count value missing"},
      {[&](auto& r) { entry(r)->mutable_children(0)->mutable_metric()->set_value_json("3.0"); }, ""},
      {[&](auto& r) { entry(r)->mutable_children(0)->mutable_metric()->set_value_json("-1"); }, ""},
  };
  for (const Case& c : cases) {
    v1::QueryIndexResponse r = volume_of({{"0", "1"}});
    c.change(r);
    auto frames = read_log_volume(r);
    ASSERT_FALSE(frames) << c.message;
    // Tests the first character, so an empty expected text takes the other branch, where any
    // non-empty error will do.
    if (*c.message) {
      EXPECT_EQ(frames.error(), c.message);
    } else {
      EXPECT_FALSE(frames.error().empty());
    }
  }
}

}  // namespace
}  // namespace lumo::plugin
