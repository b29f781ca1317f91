// Decoding of stored log and span records, typed values and attribute tags.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "access/record_decoder.h"
#include "access/typed_values.h"
#include "json/value.h"
#include "json/writer.h"

namespace lumo::access {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;  // name, JSON text

// A valid log record as a base for the other tests to alter. The order matters, because array_of()
// writes no names and the decoder then goes by position alone. Values are raw JSON text, so
// strings carry their own quotes. The last member is an empty string, so the array form ends with
// text.
Members log_members() {
  return {{"schema_version", "2"},
          {"signal", R"("logs")"},
          {"record_id", R"("r-1")"},
          {"collector_id", R"("col-1")"},
          {"timestamp_ms", "1700000000123"},
          {"timestamp_ns", R"("1700000000123456789")"},
          {"observed_timestamp_ns", R"("1700000000124000000")"},
          {"severity_number", "9"},
          {"severity_text", R"("INFO")"},
          {"body_text", R"("disk \"full\"")"},
          {"body", R"({"message":"disk full","code":7})"},
          {"trace_id", R"("0123456789abcdef0123456789abcdef")"},
          {"span_id", R"("0123456789abcdef")"},
          {"flags", "1"},
          {"resource", R"({"attributes":{"service.name":{"type":"string","value":"api"}}})"},
          {"scope", R"({"name":"lumo.logger","version":"1.4.0","attributes":{}})"},
          {"attributes", R"({"http.status_code":{"type":"integer","value":500}})"},
          {"dropped_attributes_count", "0"},
          {"event_name", R"("")"}};
}

// A valid span record in declared order, ending with a number where the log record ends with a
// string. The three dropped counts are 0, 3 and 4, so exchanged counters would show.
Members span_members() {
  return {{"schema_version", "2"},
          {"signal", R"("traces")"},
          {"collector_id", R"("col-1")"},
          {"trace_id", R"("0123456789abcdef0123456789abcdef")"},
          {"span_id", R"("00000000000000a1")"},
          {"parent_span_id", R"("")"},
          {"trace_state", R"("lumo=1")"},
          {"name", R"("GET /items")"},
          {"kind", R"("server")"},
          {"start_ms", "1700000000000"},
          {"end_ms", "1700000000250"},
          {"start_ns", R"("1700000000000000001")"},
          {"end_ns", R"("1700000000250000001")"},
          {"duration_ns", "250000000"},
          {"status", R"({"code":"ok","message":""})"},
          {"resource", R"({"attributes":{}})"},
          {"scope", R"({"name":"t","version":"1","attributes":{}})"},
          {"attributes", R"({})"},
          {"events", R"([{"timestamp_ns":"1700000000100000000","name":"cache miss","attributes":{}}])"},
          {"links", R"([])"},
          {"flags", "1"},
          {"dropped_attributes_count", "0"},
          {"dropped_events_count", "3"},
          {"dropped_links_count", "4"}};
}

// Joins the members as they stand, without escaping or checking. Repeated names are written twice
// and broken values go through, which the refusal tests depend on.
std::string object_of(const Members& m) {
  std::string out = "{";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    out += "\"" + m[i].first + "\":" + m[i].second;
  }
  return out + "}";
}

// The same record without names, so the order of m is all that tells the decoder which value is
// which. A member added or removed shifts or lengthens the record.
std::string array_of(const Members& m) {
  std::string out = "[";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) out += ",";
    out += m[i].second;
  }
  return out + "]";
}

// Replaces the value in place and so keeps the member's position, which makes the result usable in
// both forms. A name that is not in the list changes nothing and raises no error, so a misspelt
// name would test the unaltered record.
Members with(Members m, const std::string& name, const std::string& json) {
  for (auto& [n, v] : m) {
    if (n == name) v = json;
  }
  return m;
}

// Meant for the object form: in the array form, removing a member from the middle would move all
// later values to the wrong positions.
Members without(Members m, const std::string& name) {
  std::erase_if(m, [&](const auto& p) { return p.first == name; });
  return m;
}

TEST(StoredLog, DecodesEveryMemberFromTheObjectForm) {
  auto log = decode_stored_log(object_of(log_members()));
  ASSERT_TRUE(log) << log.error();
  EXPECT_EQ(log->schema_version, 2u);
  EXPECT_EQ(log->signal, "logs");
  EXPECT_EQ(log->record_id, "r-1");
  EXPECT_EQ(log->collector_id, "col-1");
  EXPECT_EQ(log->timestamp_ms, 1700000000123);
  EXPECT_EQ(log->timestamp_ns, "1700000000123456789");
  EXPECT_EQ(log->observed_timestamp_ns, "1700000000124000000");
  EXPECT_EQ(log->severity_number, 9);
  EXPECT_EQ(log->severity_text, "INFO");
  EXPECT_EQ(log->body_text, "disk \"full\"");
  // Written out again, the members come sorted by name, so "code" precedes "message" although the
  // record has them the other way round.
  EXPECT_EQ(json::to_json(log->body.to_value()), R"({"code":7,"message":"disk full"})");
  EXPECT_EQ(log->trace_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(log->span_id, "0123456789abcdef");
  EXPECT_EQ(log->flags, 1u);
  // Attributes keep their stored wrapper of type and value, which is why the text is found one
  // level further down under "value". Unwrapping is the work of decode_typed_value(), not of the
  // record decoder.
  EXPECT_EQ(log->resource.find("attributes").find("service.name").find("value").as_string(),
            "api");
  EXPECT_EQ(log->scope.find("version").as_string(), "1.4.0");
  EXPECT_EQ(log->attributes.find("http.status_code").find("value").as_int64(), 500);
  EXPECT_EQ(log->dropped_attributes_count, 0u);
  EXPECT_EQ(log->event_name, "");

  // The parsed members outlive the decoder and survive copies and moves of the record.
  StoredLog copy = *log;
  // The copy is taken first, since log must not be used once it has been moved from. Both results
  // have to reach their parsed members without the original.
  StoredLog moved = std::move(*log);
  EXPECT_EQ(copy.scope.find("name").as_string(), "lumo.logger");
  EXPECT_EQ(moved.scope.find("name").as_string(), "lumo.logger");
}

// The array form has no names to fall back on, so the number of values must match exactly: 18 or
// 20 instead of 19 are refused. The object form is looser and skips a member it does not know.
TEST(StoredLog, ArrayFormHoldsTheValuesInDeclaredOrder) {
  auto from_array = decode_stored_log(array_of(log_members()));
  auto from_object = decode_stored_log(object_of(log_members()));
  ASSERT_TRUE(from_array) << from_array.error();
  ASSERT_TRUE(from_object);
  EXPECT_EQ(from_array->record_id, "r-1");
  EXPECT_EQ(from_array->timestamp_ms, from_object->timestamp_ms);
  EXPECT_EQ(json::to_json(from_array->attributes.to_value()),
            json::to_json(from_object->attributes.to_value()));
  EXPECT_EQ(from_array->event_name, "");

  Members short_form = log_members();
  short_form.pop_back();
  EXPECT_FALSE(decode_stored_log(array_of(short_form)));
  Members long_form = log_members();
  long_form.emplace_back("extra", "1");
  EXPECT_FALSE(decode_stored_log(array_of(long_form)));
  // Positions matter: the record id where the signal belongs is still text, but a number
  // where text belongs is not.
  std::swap(short_form[0], short_form[1]);
  // Brings the list back to 19 values, so that the length is right and the refusal can come only
  // from the swap, which puts "logs" in the place of schema_version and 2 in the place of the
  // signal.
  short_form.emplace_back("event_name", R"("")");
  EXPECT_FALSE(decode_stored_log(array_of(short_form)));
}

// One row of a type table: the named member of a valid record is replaced by the JSON text, and
// accepted tells whether the record must still decode.
struct MemberCase {
  const char* member;
  const char* json;
  bool accepted;
};

class LogMemberTypes : public ::testing::TestWithParam<MemberCase> {};

// Each row is decoded three times: as an object, as an array, and as an object that also holds a
// very large integer. The verdict must be the same each time, so a type rule changed on one
// reading path has to be changed on the others.
TEST_P(LogMemberTypes, AcceptsOnlyTheListedShape) {
  const MemberCase& c = GetParam();
  const std::string text = object_of(with(log_members(), c.member, c.json));
  auto log = decode_stored_log(text);
  EXPECT_EQ(static_cast<bool>(log), c.accepted) << c.member << " = " << c.json;
  // The error is read only when there is one; a record accepted by mistake has already failed the
  // check above. The message must name the offending member.
  if (!c.accepted && !log) {
    EXPECT_NE(log.error().find(c.member), std::string::npos) << log.error();
  }
  // The array form applies the same rules.
  EXPECT_EQ(static_cast<bool>(decode_stored_log(array_of(with(log_members(), c.member, c.json)))),
            c.accepted)
      << c.member << " = " << c.json;
  // So does a record holding an integer beyond 64 bits, which is read another way.
  Members big = with(log_members(), c.member, c.json);
  // An unknown member, ignored as such, so its 30-digit number can affect how the record is read
  // but not whether the altered member is valid.
  big.emplace_back("extra", "123456789012345678901234567890");
  EXPECT_EQ(static_cast<bool>(decode_stored_log(object_of(big))), c.accepted)
      << c.member << " = " << c.json;
}

// Two records that differ only in their body are compared member by member. The plain one holds
// 18446744073709551615, the largest unsigned 64-bit integer, and so stays just inside the range,
// while the body of the other goes beyond it.
TEST(StoredLog, IntegersBeyond64BitsReadTheSameRecord) {
  Members plain = with(log_members(), "attributes",
                       R"({"n":{"type":"integer","value":18446744073709551615},"s":"\u00e9\n"})");
  Members big = with(plain, "body", R"({"huge":123456789012345678901234,"x":[1.5,-2]})");
  for (bool array_form : {false, true}) {
    auto a = decode_stored_log(array_form ? array_of(plain) : object_of(plain));
    auto b = decode_stored_log(array_form ? array_of(big) : object_of(big));
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->record_id, a->record_id);
    EXPECT_EQ(b->body_text, a->body_text);
    EXPECT_EQ(b->timestamp_ms, a->timestamp_ms);
    EXPECT_EQ(b->trace_id, a->trace_id);
    EXPECT_EQ(b->event_name, a->event_name);
    EXPECT_EQ(json::to_json(b->attributes.to_value()), json::to_json(a->attributes.to_value()));
    EXPECT_EQ(json::to_json(b->resource.to_value()), json::to_json(a->resource.to_value()));
    // The nearest double, as the canonical reader keeps it.
    EXPECT_EQ(json::to_json(b->body.to_value()),
              json::to_json(*json::parse_document(R"({"huge":123456789012345678901234,"x":[1.5,-2]})")));
    // The large number does not cost the body a member: both "huge" and "x" are counted.
    EXPECT_EQ(b->body.size(), 2u);
  }
  // The same refusals on that road: repeats, missing members, trailing values, depth.
  Members repeated = big;
  // A known member given twice is refused even though both values are valid, so neither the first
  // nor the last silently wins.
  repeated.emplace_back("flags", "2");
  EXPECT_FALSE(decode_stored_log(object_of(repeated)));
  EXPECT_FALSE(decode_stored_log(object_of(without(big, "span_id"))));
  EXPECT_FALSE(decode_stored_log(object_of(big) + "{}"));
  // Whitespace after the record is allowed; another JSON value, as in the line above, is not.
  EXPECT_TRUE(decode_stored_log(object_of(big) + "\n"));
  // The scope is altered and not the body, which must keep its large number for the record to be
  // read this way. Here the scope has 128 levels, which with the record itself makes 129 and is
  // refused; the 127 levels of the next line make 128 and pass.
  EXPECT_FALSE(decode_stored_log(object_of(with(big, "scope", "[" + std::string(127, '[') + std::string(127, ']') + "]"))));
  EXPECT_TRUE(decode_stored_log(object_of(with(big, "scope", std::string(127, '[') + std::string(127, ']')))));
}

// Integer members go by spelling as well as by range: 1.0 and 1e0 are refused for flags although
// their value is whole, and 4294967296 is one above the largest 32-bit value. Text members take
// any string, even an empty one, but not null. JSON members take any value that can be held: a
// 24-digit integer is rounded to a double, while 1e400 exceeds the range of a double and is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Table, LogMemberTypes,
    ::testing::Values(
        // u32
        MemberCase{"flags", "0", true}, MemberCase{"flags", "4294967295", true},
        MemberCase{"flags", "4294967296", false}, MemberCase{"flags", "-1", false},
        MemberCase{"flags", "1.0", false}, MemberCase{"flags", "1e0", false},
        MemberCase{"flags", R"("1")", false}, MemberCase{"flags", "null", false},
        MemberCase{"schema_version", "true", false},
        MemberCase{"dropped_attributes_count", "[]", false},
        // i32: signed, so negative numbers are fine
        MemberCase{"severity_number", "-5", true},
        MemberCase{"severity_number", "-2147483648", true},
        MemberCase{"severity_number", "2147483648", false},
        MemberCase{"severity_number", "-2147483649", false},
        MemberCase{"severity_number", "9.5", false},
        // i64
        MemberCase{"timestamp_ms", "-9223372036854775808", true},
        MemberCase{"timestamp_ms", "9223372036854775807", true},
        MemberCase{"timestamp_ms", "9223372036854775808", false},
        MemberCase{"timestamp_ms", R"("0")", false},
        MemberCase{"timestamp_ms", "1700000000000.0", false},
        // text: any string (contents unexamined), never null
        MemberCase{"trace_id", R"("")", true}, MemberCase{"record_id", "null", false},
        MemberCase{"signal", R"("anything")", true}, MemberCase{"body_text", "5", false},
        MemberCase{"event_name", "{}", false},
        // JSON: anything, null included, numbers beyond 64 bits too
        MemberCase{"body", "null", true}, MemberCase{"body", "123456789012345678901234", true},
        MemberCase{"resource", "[1,{\"a\":[]}]", true}, MemberCase{"attributes", "\"x\"", true},
        MemberCase{"body", "1e400", false}));

TEST(StoredLog, RecordShapeRules) {
  const std::string good = object_of(log_members());
  // Missing, repeated, unknown members.
  auto missing = decode_stored_log(object_of(without(log_members(), "event_name")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("event_name"), std::string::npos);
  Members repeated = log_members();
  repeated.emplace_back("body", "1");
  auto rep = decode_stored_log(object_of(repeated));
  ASSERT_FALSE(rep);
  EXPECT_NE(rep.error().find("body"), std::string::npos);
  Members extra = log_members();
  // The unknown member appears twice, once in the middle and once at the end, and the record still
  // decodes. The ban on repeats therefore covers just the members the decoder knows.
  extra.insert(extra.begin() + 3, {"extra", R"({"deep":[1,2,{"x":null}]})"});
  extra.emplace_back("extra", "2");
  EXPECT_TRUE(decode_stored_log(object_of(extra)));
  // An ignored member must still be JSON.
  Members broken_extra = log_members();
  broken_extra.emplace_back("extra", "tru");
  EXPECT_FALSE(decode_stored_log(object_of(broken_extra)));

  // Trailing content.
  EXPECT_TRUE(decode_stored_log(" \n" + good + " \r\n\t "));
  EXPECT_FALSE(decode_stored_log(good + " " + good));
  EXPECT_FALSE(decode_stored_log(good + " 1"));
  EXPECT_FALSE(decode_stored_log(array_of(log_members()) + "[]"));
  // Not a record at all.
  for (const char* bad : {"", " ", "null", "\"record\"", "17", "{", "{\"signal\":", "[1,2"}) {
    // Covers empty and blank text, valid JSON that is neither an object nor an array, and records
    // cut off in the middle.
    EXPECT_FALSE(decode_stored_log(bad)) << bad;
  }
  // Invalid UTF-8 inside a string.
  EXPECT_FALSE(decode_stored_log(object_of(with(log_members(), "body_text", "\"\xff\""))));
  // Escaped member names still name the member.
  std::string escaped = good;
  escaped.replace(escaped.find("\"record_id\""), 11, "\"record\\u005fid\"");
  auto esc = decode_stored_log(escaped);
  ASSERT_TRUE(esc) << esc.error();
  EXPECT_EQ(esc->record_id, "r-1");
}

// Gives arrays nested to the stated depth: 3 gives [[[]]]. Zero gives an empty text, which is not
// a JSON value.
std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The total limit is 128 levels: a body of 127 plus the record itself just fits, and a body of 128
// makes 129. Tests that embed nested values have to count the record too.
TEST(StoredLog, NestingLimitCountsTheRecordAsLevelOne) {
  // The record is level 1, so a member may hold 127 levels of its own.
  auto ok = decode_stored_log(object_of(with(log_members(), "body", nested_arrays(127))));
  EXPECT_TRUE(ok) << ok.error();
  EXPECT_FALSE(decode_stored_log(object_of(with(log_members(), "body", nested_arrays(128)))));
  // Ignored members and the array form obey the same limit.
  Members extra = log_members();
  extra.emplace_back("extra", nested_arrays(128));
  // Skipping an unknown member does not exempt it: its 128 levels count on top of the record's
  // own.
  EXPECT_FALSE(decode_stored_log(object_of(extra)));
  EXPECT_TRUE(decode_stored_log(array_of(with(log_members(), "body", nested_arrays(127)))));
  EXPECT_FALSE(decode_stored_log(array_of(with(log_members(), "body", nested_arrays(128)))));
  // Far deeper than any limit: refused, never a crash.
  EXPECT_FALSE(decode_stored_log(object_of(with(log_members(), "body", nested_arrays(100000)))));
}

TEST(StoredSpan, DecodesEveryMember) {
  auto span = decode_stored_span(object_of(span_members()));
  ASSERT_TRUE(span) << span.error();
  EXPECT_EQ(span->collector_id, "col-1");
  EXPECT_EQ(span->span_id, "00000000000000a1");
  EXPECT_EQ(span->trace_state, "lumo=1");
  EXPECT_EQ(span->name, "GET /items");
  EXPECT_EQ(span->kind, "server");
  EXPECT_EQ(span->start_ms, 1700000000000);
  EXPECT_EQ(span->end_ms, 1700000000250);
  // Nanosecond times stay text. This one is far above 2^53, where a double could no longer keep
  // the final 1, so the exact digits have to come through unchanged.
  EXPECT_EQ(span->start_ns, "1700000000000000001");
  EXPECT_EQ(span->end_ns, "1700000000250000001");
  EXPECT_EQ(span->duration_ns, 250000000u);
  EXPECT_EQ(span->status.find("code").as_string(), "ok");
  EXPECT_EQ(span->events.size(), 1u);
  EXPECT_TRUE(span->links.is_array());
  EXPECT_EQ(span->dropped_events_count, 3u);
  EXPECT_EQ(span->dropped_links_count, 4u);
  // The array form ends with a number: its strings must all be kept all the same.
  auto arr = decode_stored_span(array_of(span_members()));
  // The object form decoded above serves as the reference for the nested members, so both forms
  // must give the same events and status.
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->dropped_links_count, 4u);
  EXPECT_EQ(arr->name, "GET /items");
  EXPECT_EQ(json::to_json(arr->events.to_value()), json::to_json(span->events.to_value()));
  EXPECT_EQ(json::to_json(arr->status.to_value()), json::to_json(span->status.to_value()));
}

// A record read in passing lives in the decoder until the read after next, whichever way it
// was read; an owned record lives as long as it does, whatever the decoder reads next.
TEST(StoredRecords, InPassingRecordsLastOneReadOwnedOnesForEver) {
  // Builds an array-form record that can be recognised by i in two places, the record id, which is
  // text, and the body, which is parsed JSON. Both kinds of storage can thus be checked for being
  // overwritten by a later read.
  auto text = [](int i, bool beyond_64_bits) {
    Members m = with(log_members(), "record_id", "\"r-" + std::to_string(i) + "\"");
    // The second element decides how the record is read: with the 24-digit integer it goes beyond
    // 64 bits, without it the body is just [i].
    m = with(m, "body", beyond_64_bits ? "[" + std::to_string(i) + ",123456789012345678901234]"
                                       : "[" + std::to_string(i) + "]");
    return array_of(m);  // ends with a string: the owned copy must hold it
  };
  // Callers compare the first two characters only, for example "[1", so how the large number is
  // rendered plays no part. This works while i has a single digit.
  auto body = [](const StoredLog& log) {
    std::string out;
    append_json(out, log.body);
    return out;
  };
  // Runs all four combinations. The records a and c are read one way and b the other or the same,
  // so a read of either kind is followed by a read of either kind.
  for (bool first_beyond : {false, true}) {
    for (bool second_beyond : {false, true}) {
      SCOPED_TRACE(std::to_string(first_beyond) + std::to_string(second_beyond));
      RecordDecoder decoder;
      // Decoded before the three reads, so that the checks at the end of the round show an owned
      // record unharmed by all of them.
      auto owned = decoder.decode_log(text(0, second_beyond));
      ASSERT_TRUE(owned) << owned.error();
      // The text is a temporary that is gone after this statement, so the record cannot point into
      // its input. What a refers to must be held by the decoder.
      auto a = decoder.read_log(text(1, first_beyond));
      auto b = decoder.read_log(text(2, second_beyond));
      ASSERT_TRUE(a) << a.error();
      ASSERT_TRUE(b) << b.error();
      // Checked after b has been read: one further read must leave a intact.
      EXPECT_EQ(a->record_id, "r-1");
      EXPECT_EQ(body(*a).substr(0, 2), "[1");
      EXPECT_EQ(b->record_id, "r-2");
      EXPECT_EQ(b->event_name, "");
      // This is the second read after a, so a must not be used from here on. Only b, with a single
      // read after it, is still checked, along with the owned record.
      auto c = decoder.read_log(text(3, first_beyond));
      ASSERT_TRUE(c) << c.error();
      EXPECT_EQ(b->record_id, "r-2");
      EXPECT_EQ(body(*b).substr(0, 2), "[2");
      EXPECT_EQ(owned->record_id, "r-0");
      EXPECT_EQ(body(*owned).substr(0, 2), "[0");
      EXPECT_EQ(owned->scope.find("name").as_string(), "lumo.logger");
      EXPECT_EQ(owned->event_name, "");
    }
  }
}

// Events and links must be arrays, but their elements are not examined, so null, a number and a
// string pass. The status may be any JSON value, null included. The duration is an unsigned 64-bit
// number: 18446744073709551615 is the last one accepted. A count of -0.0 is refused although it
// equals zero.
TEST(StoredSpan, MemberTypes) {
  const std::vector<MemberCase> cases = {
      {"events", "null", false},
      {"events", "{}", false},
      {"links", "\"[]\"", false},
      {"links", "[null,1,\"x\"]", true},
      {"duration_ns", "18446744073709551615", true},
      {"duration_ns", "18446744073709551616", false},
      {"duration_ns", "-1", false},
      {"status", "null", true},
      {"parent_span_id", "null", false},
      {"dropped_links_count", "-0.0", false},
  };
  for (const MemberCase& c : cases) {
    EXPECT_EQ(static_cast<bool>(decode_stored_span(object_of(with(span_members(), c.member, c.json)))),
              c.accepted)
        << c.member << " = " << c.json;
  }
  EXPECT_FALSE(decode_stored_span(object_of(without(span_members(), "dropped_links_count"))));
  // A log record is not a span record.
  EXPECT_FALSE(decode_stored_span(object_of(log_members())));
}

// A JsonRef over arbitrary JSON: the record's attributes member.
StoredLog holding(const std::string& json) {
  auto log = decode_stored_log(object_of(with(log_members(), "attributes", json)));
  // An EXPECT and not an ASSERT, because a function that returns a value cannot use the latter.
  // After a failure the caller gets an empty record, and the test goes on already marked as
  // failed.
  EXPECT_TRUE(log) << json;
  return log ? *log : StoredLog{};
}

// The input is a stored value with its wrapper; decoded is the exact text the result must have,
// with object members sorted by name.
struct TypedCase {
  const char* input;
  const char* decoded;
};

class TypedValues : public ::testing::TestWithParam<TypedCase> {};

// Each input is decoded from a parsed document, through a reference into a stored record, and by
// appending straight to a string. All three must give the same bytes, so a change to one of them
// has to be made in the others.
TEST_P(TypedValues, DecodeToThePlainValue) {
  const TypedCase& c = GetParam();
  auto value = json::parse_document(c.input);
  ASSERT_TRUE(value) << c.input;
  EXPECT_EQ(json::to_json(decode_typed_value(*value)), c.decoded) << c.input;
  StoredLog log = holding(c.input);
  EXPECT_EQ(json::to_json(decode_typed_value(log.attributes)), c.decoded) << c.input;
  std::string written;
  append_decoded_typed_value(written, log.attributes);
  EXPECT_EQ(written, c.decoded) << c.input;
  // The text form answers exactly when the result is a string.
  std::string text;
  // The first character of the expected text tells whether the result is a string. That can differ
  // from the declared type: an integer too large for exact use becomes a string and so counts as
  // text here.
  const bool is_text = append_decoded_typed_text(text, log.attributes);
  EXPECT_EQ(is_text, c.decoded[0] == '"') << c.input;
  if (is_text) {
    // The text form appends the bare contents, without quotes or escapes, so quoting it must give
    // the JSON form again.
    EXPECT_EQ(json::quote(text), c.decoded);
  }
}

// Integers from 2^53 = 9007199254740992 upwards, and likewise on the negative side, become strings
// because a double no longer holds each of them exactly; 9007199254740991 stays a number. The
// fraction 9007199254740993.5 is rounded to 9007199254740994.0, as doubles lie 2 apart there. A
// map or array decodes its members in turn, so a bare member without a wrapper becomes null, and a
// value of the wrong kind gives an empty map or array. A kvlist value is passed on undecoded.
INSTANTIATE_TEST_SUITE_P(
    Examples, TypedValues,
    ::testing::Values(
        TypedCase{R"({"type":"integer","value":9007199254740993})", R"("9007199254740993")"},
        TypedCase{R"({"type":"integer","value":9007199254740992})", R"("9007199254740992")"},
        TypedCase{R"({"type":"integer","value":9007199254740991})", "9007199254740991"},
        TypedCase{R"({"type":"integer","value":-9007199254740992})", R"("-9007199254740992")"},
        TypedCase{R"({"type":"integer","value":-9223372036854775808})",
                  R"("-9223372036854775808")"},
        // Above the signed range, fractions and non-numbers stay as they are.
        TypedCase{R"({"type":"integer","value":18446744073709551615})", "18446744073709551615"},
        TypedCase{R"({"type":"integer","value":9007199254740993.5})", "9007199254740994.0"},
        TypedCase{R"({"type":"integer","value":"12"})", R"("12")"},
        TypedCase{R"({"type":"integer","value":12})", "12"},
        TypedCase{R"({"type":"string","value":"a"})", R"("a")"},
        TypedCase{R"({"value":"a"})", R"("a")"},
        TypedCase{R"({"type":"string"})", "null"},
        TypedCase{R"("a")", "null"}, TypedCase{"{}", "null"}, TypedCase{"null", "null"},
        TypedCase{"[1]", "null"},
        TypedCase{R"({"type":"boolean","value":true})", "true"},
        TypedCase{R"({"type":"double","value":0.5})", "0.5"},
        TypedCase{R"({"type":"bytes","value":"q83v"})", R"("q83v")"},
        TypedCase{R"({"type":"kvlist","value":{"b":1,"a":2}})", R"({"a":2,"b":1})"},
        TypedCase{R"({"type":"map","value":{"b":{"type":"integer","value":1},"a":{"type":"string","value":"x"}}})",
                  R"({"a":"x","b":1})"},
        TypedCase{R"({"type":"map","value":5})", "{}"},
        TypedCase{R"({"type":"map"})", "{}"},
        TypedCase{R"({"type":"map","value":{"a":"bare","b":{}}})", R"({"a":null,"b":null})"},
        TypedCase{R"({"type":"array","value":[{"type":"string","value":"x"},"y"]})",
                  R"(["x",null])"},
        TypedCase{R"({"type":"array","value":{"a":1}})", "[]"},
        TypedCase{R"({"type":"array","value":[{"type":"map","value":{"n":{"type":"integer","value":-9007199254740993}}}]})",
                  R"([{"n":"-9007199254740993"}])"},
        // A repeated name keeps its last value, at every level.
        TypedCase{R"({"type":"string","value":"a","value":"b"})", R"("b")"},
        TypedCase{R"({"type":"map","value":{"k":{"value":1},"k":{"value":2}}})", R"({"k":2})"}));

// A tag is made for every member, even one without a usable wrapper: the bare "z" and the empty
// "e" get null for both type and value. A type that is not a string, as in "m", is copied as it
// stands.
TEST(AttributeTags, OneTagPerMemberInNameOrder) {
  const char* attrs =
      R"({"db.system":{"type":"string","value":"GET"},"a":{"value":1},"z":"bare",)"
      R"("m":{"type":{"odd":true},"value":[]},"e":{}})";
  const char* expected =
      R"([{"key":"a","type":null,"value":1},{"key":"db.system","type":"string","value":"GET"},)"
      R"({"key":"e","type":null,"value":null},{"key":"m","type":{"odd":true},"value":[]},)"
      R"({"key":"z","type":null,"value":null}])";
  auto value = json::parse_document(attrs);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_json(attribute_tags(*value)), expected);
  StoredLog log = holding(attrs);
  EXPECT_EQ(json::to_json(attribute_tags(log.attributes)), expected);
  // The writer adds the tags and the commas between them but no brackets, so that a caller can
  // join several groups in one array. The brackets here come from the test.
  std::string written = "[";
  append_attribute_tags(written, log.attributes, true);
  EXPECT_EQ(written + "]", expected);

  // Only an object has names to make tags of. Other values, including an array of well-formed
  // typed values, give no tags and no error.
  for (const char* empty : {"null", "[]", "[{\"type\":\"string\",\"value\":\"x\"}]", "\"x\"", "{}"}) {
    auto v = json::parse_document(empty);
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_json(attribute_tags(*v)), "[]") << empty;
    std::string out;
    // The returned flag is still true because nothing was written, so a following group knows that
    // it needs no leading comma.
    EXPECT_TRUE(append_attribute_tags(out, holding(empty).attributes, true)) << empty;
    EXPECT_EQ(out, "");
  }
}

TEST(AttributeTags, PrefixAndJoining) {
  StoredLog log = holding(R"({"env":{"type":"string","value":"prod"},"q\"":{"value":1}})");
  std::string out = "[";
  // The flag says whether the next tag is the first in the array. It goes in as true and comes
  // back false once a tag has been written.
  bool first = append_attribute_tags(out, log.attributes, true);
  EXPECT_FALSE(first);
  // Passing the returned flag on puts the comma between the two groups. The prefix is part of the
  // key, giving otel.scope.env, and a quote in the name is still escaped behind it.
  append_attribute_tags(out, log.attributes, first, "otel.scope.");
  EXPECT_EQ(out + "]",
            R"([{"key":"env","type":"string","value":"prod"},{"key":"q\"","type":null,"value":1},)"
            R"({"key":"otel.scope.env","type":"string","value":"prod"},)"
            R"({"key":"otel.scope.q\"","type":null,"value":1}])");
}

TEST(JsonRef, CanonicalTextSortsMembersAndKeepsTheLastRepeat) {
  StoredLog log = holding(R"({"b":[1,-2,2.5,1e300,true,null],"a":{"y":"\u00e9\n","x":1},"b":{"c":0}})");
  std::string out;
  append_json(out, log.attributes);
  // The second "b" replaces the first entirely, so its array leaves no trace, and "a" moves to the
  // front. The escaped é is written as the character itself, while the line break stays escaped.
  EXPECT_EQ(out, R"({"a":{"x":1,"y":"é\n"},"b":{"c":0}})");
  EXPECT_EQ(json::to_json(log.attributes.to_value()), out);
  // The size counts members as they stand in the text, with "b" twice, and so gives 3 although the
  // rendered object has 2. It cannot be used as the number of distinct names.
  EXPECT_EQ(log.attributes.size(), 3u);  // as written
  // Looking up an absent name gives a reference that can still be queried. It also reports
  // is_null(), so present() is the call that shows the member is absent.
  EXPECT_FALSE(log.attributes.find("missing").present());
  EXPECT_TRUE(log.attributes.find("missing").is_null());
}

}  // namespace
}  // namespace lumo::access
