// What the plugin's requests look like on the wire, and the response decoding rules.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "zemtra/decode.h"
#include "zemtra/v1/credentials.pb.h"
#include "zemtra/v1/errors.pb.h"
#include "zemtra/v1/index.pb.h"
#include "zemtra/v1/objects.pb.h"

namespace lumo::zemtra {
namespace {

namespace v1 = ::zemtra::v1;

// Taking ints lets hex numbers, lengths and character literals stand in one list; the cast allows
// values above 0x7f.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Protobuf's base-128 form: seven bits per byte, lowest first, with the high bit set while more
// follow. 300 gives 0xAC 0x02. The loop tests at its end so that 0 still produces one byte.
std::string varint(std::uint64_t v) {
  std::string s;
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}

// Writes key, length and payload for wire type 2, which serves strings, bytes and nested messages
// alike. Field 1 with "t" gives 0a 01 74. Messages are nested by building the innermost payload
// first.
std::string len_field(int number, const std::string& payload) {
  return varint((static_cast<std::uint64_t>(number) << 3) | 2) + varint(payload.size()) + payload;
}

// ------------------------------------------------------------------------------------------
// Requests.

TEST(Encode, LimitZeroAndEmptyPageTokenAreNotWritten) {
  v1::QueryIndexRequest r;
  r.set_bucket("b");
  r.set_index("i");
  // Touching search is enough to make it present: the query is written as 1a 02 1a 00, field 3
  // holding an empty field 3.
  r.mutable_query()->mutable_search();
  r.set_tenant("t");
  EXPECT_EQ(r.SerializeAsString(),
            bytes({0x0a, 1, 'b', 0x12, 1, 'i', 0x1a, 2, 0x1a, 0, 0x32, 1, 't'}));
  // The limit's 20 01 appears before the tenant although the tenant was set earlier, since output
  // follows field numbers and not the order of the setters.
  r.set_limit(1);
  EXPECT_EQ(r.SerializeAsString(),
            bytes({0x0a, 1, 'b', 0x12, 1, 'i', 0x1a, 2, 0x1a, 0, 0x20, 1, 0x32, 1, 't'}));
}

TEST(Encode, SortDirectionZeroIsTheFieldAlone) {
  v1::IndexSort s;
  s.set_field("start_ms");
  // Ascending is the enum's zero value, which is left out like any other default, so a reader must
  // take a missing direction as ascending.
  s.set_direction(v1::SORT_DIRECTION_ASCENDING);
  EXPECT_EQ(s.SerializeAsString(), len_field(1, "start_ms"));
  s.set_direction(v1::SORT_DIRECTION_DESCENDING);
  EXPECT_EQ(s.SerializeAsString(), len_field(1, "start_ms") + bytes({0x10, 1}));
}

TEST(Encode, CountMetricIsAnEmptyMessageThatStillMarksTheVariant) {
  v1::IndexAggregation a;
  a.set_name("c");
  // Count is the zero value of its enum and leaves no bytes inside the metric. The 1a 00 that
  // remains is what tells a reader that this aggregation is a metric.
  a.mutable_metric()->set_function(v1::METRIC_FUNCTION_COUNT);
  EXPECT_EQ(a.SerializeAsString(), bytes({0x0a, 1, 'c', 0x1a, 0}));
}

TEST(Encode, EmptyPredicateDiffersFromAbsentFilter) {
  v1::IndexSearch absent;
  EXPECT_EQ(absent.SerializeAsString(), "");
  v1::IndexSearch empty;
  // Calling the mutable accessor creates the message even though nothing is set in it. Code that
  // wants no filter at all must not call it.
  empty.mutable_filter();
  EXPECT_EQ(empty.SerializeAsString(), bytes({0x2a, 0}));
}

TEST(Encode, HistogramOffsetZeroIsWritten) {
  v1::IndexHistogramGrouping h;
  h.set_field("timestamp_ms");
  // Interval and offset are text, so "0" is a string of one character and not a default. A numeric
  // zero without presence tracking would have been dropped.
  h.set_interval("60000");
  h.set_offset("0");
  EXPECT_EQ(h.SerializeAsString(),
            len_field(1, "timestamp_ms") + len_field(2, "60000") + len_field(3, "0"));
}

TEST(Encode, BatchGetItemAlwaysCarriesItsVersion) {
  v1::BatchGetItem item;
  item.mutable_address()->set_tenant("t");
  // The field tracks presence, so a version explicitly set to 0 is written as 10 00.
  item.set_version(0);
  const std::string addr = len_field(1, "t");
  EXPECT_EQ(item.SerializeAsString(), len_field(1, addr) + bytes({0x10, 0}));
}

TEST(Encode, CredentialsRequest) {
  v1::ExchangeClientCredentialsRequest r;
  r.set_client_id("id");
  r.set_client_secret("s3");
  EXPECT_EQ(r.SerializeAsString(), len_field(1, "id") + len_field(2, "s3"));
}

// A request holding every message kind the plugin sends; its bytes decode back to the same
// request and carry each part under the expected field number.
TEST(Encode, EveryRequestMessageKindRoundTrips) {
  v1::QueryIndexRequest r;
  r.set_bucket("metrics");
  r.set_index("lumo_spans_v2");
  r.set_tenant("acme");
  r.set_limit(100);
  // The explicit length keeps the leading NUL, and 0xff is not UTF-8; a page token has to survive
  // as raw bytes.
  r.set_page_token(std::string("\x00\x01\xff", 3));
  v1::IndexSearch* s = r.mutable_query()->mutable_search();
  auto* sort = s->add_sort();
  // No direction is set on this first sort, which leaves it ascending.
  sort->set_field("start_ms");
  sort = s->add_sort();
  sort->set_field("span_id");
  sort->set_direction(v1::SORT_DIRECTION_DESCENDING);
  auto* facet = s->add_facets();
  facet->set_field("metric_name");
  facet->set_limit(1001);
  // filter: all[ comparison, any[comparison], negation(comparison) ]
  auto* all = s->mutable_filter()->mutable_all();
  // The pointers returned by the add and mutable calls lead into r, which owns every message here.
  // c is simply aimed at each new comparison in turn.
  auto* c = all->add_predicates()->mutable_comparison();
  c->set_field("timestamp_ms");
  c->set_operator_(v1::COMPARISON_OPERATOR_GREATER_OR_EQUAL);
  c->add_values_json("1700000000000");
  auto* any = all->add_predicates()->mutable_any();
  c = any->add_predicates()->mutable_comparison();
  c->set_field("body_text");
  c->set_operator_(v1::COMPARISON_OPERATOR_FULL_TEXT);
  c->add_values_json("\"disk full\"");
  c = all->add_predicates()->mutable_negation()->mutable_predicate()->mutable_comparison();
  c->set_field("service_name");
  c->set_operator_(v1::COMPARISON_OPERATOR_EQUAL);
  // One comparison carries two values; the check after decoding reads the second, at index 1.
  c->add_values_json("\"a\"");
  c->add_values_json("\"b\"");
  // keyed filter
  auto* kf = s->add_keyed_filters();
  kf->set_key_field("trace_id");
  kf->set_name("f0");
  auto* src = kf->add_sources();
  src->set_input("f0");
  src->set_index("lumo_logs_v2");
  src->set_key_field("trace_id");
  src->mutable_filter()->mutable_comparison()->set_field("severity_number");
  kf->mutable_condition()->mutable_value()->set_input("f0");
  kf->mutable_condition()->set_operator_(v1::COMPARISON_OPERATOR_GREATER);
  kf->mutable_condition()->set_operand_json("0");
  // aggregations: terms with sub-aggregations, histogram, metric
  auto* agg = s->add_aggregations();
  agg->set_name("series");
  agg->mutable_bucket()->mutable_terms()->add_fields("metric_name");
  agg->mutable_bucket()->mutable_terms()->set_size(1000);
  auto* sub = agg->mutable_bucket()->add_aggregations();
  sub->set_name("over_time");
  // Repeated mutable calls return the same submessage, so these three lines fill a single
  // histogram.
  sub->mutable_bucket()->mutable_histogram()->set_field("timestamp_ms");
  sub->mutable_bucket()->mutable_histogram()->set_interval("60000");
  sub->mutable_bucket()->mutable_histogram()->set_offset("0");
  auto* m = sub->mutable_bucket()->add_aggregations();
  m->set_name("value");
  m->mutable_metric()->set_function(v1::METRIC_FUNCTION_TOP_VALUES);
  m->mutable_metric()->set_field("value");
  m->mutable_metric()->set_parameter(5);

  const std::string wire = r.SerializeAsString();
  auto back = decode<v1::QueryIndexRequest>(wire);
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equal bytes after decoding and encoding again show that nothing was lost or reordered. The
  // three checks that follow reach into the most deeply nested parts.
  EXPECT_EQ(back->SerializeAsString(), wire);
  EXPECT_EQ(back->query().search().filter().all().predicates(2).negation().predicate()
                .comparison().values_json(1), "\"b\"");
  EXPECT_EQ(back->query().search().keyed_filters(0).condition().operand_json(), "0");
  EXPECT_EQ(back->query().search().aggregations(0).bucket().aggregations(0).bucket()
                .aggregations(0).metric().parameter(), 5u);

  // Field order and numbers at the top level: 1 bucket, 2 index, 3 query, 4 limit, 5 page
  // token, 6 tenant; nothing from 7 to 12.
  std::string expected_prefix = len_field(1, "metrics") + len_field(2, "lumo_spans_v2");
  EXPECT_EQ(wire.substr(0, expected_prefix.size()), expected_prefix);
  // The key 0x20 is field 4 as a varint and 100 fits in one byte, 0x64. Page token and tenant
  // follow. Because this has to be the very end of the message, no higher-numbered field can come
  // after the tenant.
  const std::string tail = bytes({0x20}) + varint(100) + len_field(5, std::string("\x00\x01\xff", 3)) +
                           len_field(6, "acme");
  EXPECT_EQ(wire.substr(wire.size() - tail.size()), tail);
  // The query is IndexQuery{search = 3}.
  const std::string search = s->SerializeAsString();
  // Two wrappings with the same number: the inner 3 is search within the query, the outer 3 is the
  // query within the request.
  EXPECT_NE(wire.find(len_field(3, len_field(3, search))), std::string::npos);
  // The keyed-filter condition: value {input}, operator 6, operand_json "0".
  const std::string cond = len_field(1, len_field(1, "f0")) + bytes({0x10, 6}) + len_field(3, "0");
  // kf still points into r, which has not been modified since it was obtained.
  EXPECT_EQ(kf->condition().SerializeAsString(), cond);
}

// ------------------------------------------------------------------------------------------
// Responses.

TEST(Decode, UnknownFieldsAreSkipped) {
  // AccessToken{access_token "tok", field 9 varint, field 10 fixed64, field 11 bytes,
  // field 12 fixed32, field 13 group{field 1 varint}, expires 90}.
  std::string w = len_field(1, "tok") + bytes({0x48, 0x7f}) + bytes({0x51, 1, 2, 3, 4, 5, 6, 7, 8}) +
                  len_field(11, "\xff\xfe") + bytes({0x65, 1, 2, 3, 4}) +
                  bytes({0x6b, 0x08, 0x01, 0x6c}) + bytes({0x10, 90});
  // The keys 0x48, 0x51 and 0x65 are fields 9, 10 and 12 with wire types 0, 1 and 5; 0x6b and 0x6c
  // open and close group 13. The known lifetime comes last, so reading 90 shows that each unknown
  // value was skipped by exactly its own length.
  auto t = decode<v1::AccessToken>(w);
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->access_token(), "tok");
  EXPECT_EQ(t->expires_in_seconds(), 90u);
}

TEST(Decode, EmptyAndZeroTokenLifetime) {
  // No bytes at all form a valid message with every field at its default. A caller therefore
  // cannot tell a missing lifetime from one of zero.
  auto t = decode<v1::AccessToken>("");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->expires_in_seconds(), 0u);
  EXPECT_EQ(t->access_token(), "");
}

TEST(Decode, InvalidUtf8StringFailsWithItsPath) {
  // QueryIndexResponse{hits: IndexQueryHit{address: ObjectAddress{tenant: "\xff"}}}
  std::string w = len_field(1, len_field(1, len_field(1, "\xff")));
  auto r = decode<v1::QueryIndexResponse>(w);
  // The message lists the path from the inside out: the failing string first, then each field that
  // encloses it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "failed to decode Protobuf message: ObjectAddress.tenant: IndexQueryHit.address: "
            "QueryIndexResponse.hits: invalid string value: data is not UTF-8 encoded");
  // Bytes fields take anything.
  std::string ok = len_field(2, "\xff\x00");
  EXPECT_TRUE(decode<v1::QueryIndexResponse>(ok).has_value());
}

// The stock protobuf parser would file a known number with an unexpected wire type under unknown
// fields and succeed. Here decode has to refuse it, whether the field is a number, a string or a
// message.
TEST(Decode, KnownFieldWithOtherWireTypeFails) {
  // AccessToken.expires_in_seconds (varint) sent as length-delimited.
  auto r = decode<v1::AccessToken>(len_field(2, "x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("AccessToken.expires_in_seconds"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("invalid wire type"), std::string::npos);
  // A string sent as varint.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x08, 1})).has_value());
  // A message field sent as fixed32.
  EXPECT_FALSE(decode<v1::QueryIndexResponse>(bytes({0x0d, 0, 0, 0, 0})).has_value());
}

// A key is the field number shifted left by three, plus the wire type. 0x00 is thus field 0, which
// is not a legal number, while 0x0e and 0x0f are field 1 with wire types that do not exist.
TEST(Decode, BadTags) {
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x00})).has_value());  // field 0
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x0e})).has_value());  // wire type 6
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x0f})).has_value());  // wire type 7
  // A key above 32 bits.
  auto r = decode<v1::AccessToken>(varint(0x1'0000'0000ull | 0) + bytes({0}));
  // The key needs 33 bits and its low 32 are all zero. The error text shows that it was refused
  // for its size and not cut down and taken for field 0.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("invalid key value"), std::string::npos);
  // The largest field number with wire type 0 is fine (unknown, skipped).
  EXPECT_TRUE(decode<v1::AccessToken>(varint((0x1FFFFFFFull << 3) | 0) + bytes({1})).has_value());
  // Truncated values.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x10})).has_value());
  // The length promises five bytes and only one follows.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x0a, 5, 'a'})).has_value());
  // A fixed64 value needs eight bytes and gets two.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x51, 1, 2})).has_value());
  // A stray end-group and an unterminated group.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x4c})).has_value());
  // Group 9 opens and holds one complete field, then the input ends without the closing key.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x4b, 0x08, 1})).has_value());
  // 0x54 closes group 10 while group 9 is open.
  EXPECT_FALSE(decode<v1::AccessToken>(bytes({0x4b, 0x54})).has_value());  // mismatched end
}

TEST(Decode, RepeatedAppendsScalarKeepsLastMessagesMerge) {
  // Repeating a field has three different effects: a single value is overwritten by the later one,
  // a repeated field grows, and a submessage is merged field by field.
  std::string w = len_field(2, "n1") + len_field(2, "n2");  // next_page_token twice
  w += len_field(1, len_field(1, len_field(1, "t"))) + len_field(1, bytes({0x10, 7}));  // two hits
  // Each freshness message sets a different field, so both values survive in the merged result;
  // replacement would have lost the revision.
  w += len_field(3, bytes({0x10, 1})) + len_field(3, bytes({0x18, 2}));  // freshness twice
  auto r = decode<v1::QueryIndexResponse>(w);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->next_page_token(), "n2");
  ASSERT_EQ(r->hits_size(), 2);
  EXPECT_EQ(r->hits(0).address().tenant(), "t");
  EXPECT_EQ(r->hits(1).object_version(), 7u);
  EXPECT_EQ(r->freshness().index_revision(), 1u);
  EXPECT_EQ(r->freshness().placement_epoch(), 2u);
}

TEST(Decode, OneofVariants) {
  // BatchGetOutcome: object{head present}, then object{bytes} merges; failure replaces.
  std::string present = len_field(1, len_field(1, bytes({0x08, 3})));
  // The first object carries only the head and the second only the bytes. Both name the same
  // variant, so they merge and both parts can be read.
  std::string w = len_field(3, present) + len_field(3, len_field(2, "rec"));
  auto o = decode<v1::BatchGetOutcome>(w);
  ASSERT_TRUE(o.has_value());
  ASSERT_TRUE(o->has_object());
  EXPECT_EQ(o->object().head().present().version(), 3u);
  EXPECT_EQ(o->object().bytes(), "rec");
  // A different variant arriving later discards the object, even though its own payload is empty.
  o = decode<v1::BatchGetOutcome>(w + len_field(4, ""));
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->has_failure());
  // Neither variant.
  o = decode<v1::BatchGetOutcome>(bytes({0x08, 2}));
  ASSERT_TRUE(o.has_value());
  // Decoding accepts an outcome with no variant set, so code that reads it must handle this case
  // itself.
  EXPECT_EQ(o->outcome_case(), v1::BatchGetOutcome::OUTCOME_NOT_SET);
  EXPECT_EQ(o->index(), 2u);
  // Absent is an empty message that still marks the state.
  auto h = decode<v1::ObjectHead>(len_field(3, ""));
  // Only the key and a zero length are sent, yet they select the variant; state without content
  // must not be read as unset.
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->has_absent());
}

TEST(Decode, ExplicitPresence) {
  auto hit = decode<v1::IndexQueryHit>("");
  ASSERT_TRUE(hit.has_value());
  EXPECT_FALSE(hit->has_score());
  // 0x1d is field 3 as fixed32, and four zero bytes are 0.0f. A score of zero that was sent stays
  // distinct from no score.
  hit = decode<v1::IndexQueryHit>(bytes({0x1d, 0, 0, 0, 0}));
  ASSERT_TRUE(hit.has_value());
  EXPECT_TRUE(hit->has_score());
  EXPECT_EQ(hit->score(), 0.0f);

  auto v = decode<v1::ErrorCurrentVersion>("");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->has_version());
  // The same distinction for a varint: version 0 was sent, so it counts as present.
  v = decode<v1::ErrorCurrentVersion>(bytes({0x08, 0}));
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->has_version());
  EXPECT_EQ(v->version(), 0u);
}

// Puts each kind of detail into one error and checks that each comes back as the same variant.
TEST(Decode, ZemtraErrorWithEveryDetail) {
  v1::ZemtraError e;
  // The cast stores the plain number, and the check below expects exactly 5001 after decoding.
  e.set_code(static_cast<v1::ZemtraErrorCode>(5001));
  e.set_symbol("S");
  e.set_message("m");
  e.set_retry("r");
  // Keep the details in the order of their field numbers, 1 to 16: the loop at the end expects
  // entry i to hold variant i + 1, so a new kind belongs at its numeric place.
  e.add_details()->mutable_instruction()->set_ordinal(1);
  e.add_details()->mutable_field()->set_name("n");
  e.add_details()->mutable_resource()->set_path("p");
  e.add_details()->mutable_offending_value()->set_value("v");
  e.add_details()->mutable_requirement()->set_description("d");
  e.add_details()->mutable_policy()->set_name("p");
  e.add_details()->mutable_state()->set_actual("a");
  e.add_details()->mutable_current_version()->set_version(0);
  e.add_details()->mutable_placement_epoch()->set_current(1);
  e.add_details()->mutable_revision()->set_expected(2);
  e.add_details()->mutable_limit()->set_maximum(3);
  e.add_details()->mutable_participant()->set_group(4);
  e.add_details()->mutable_pass()->set_id("x");
  // 0xff is not UTF-8 and decoding still succeeds, so this path is carried as bytes and not as a
  // checked string.
  e.add_details()->mutable_execution()->set_path("\xff");
  e.add_details()->mutable_read_boundary()->set_earliest(5);
  e.add_details()->mutable_operation()->set_name("o");
  auto back = decode<v1::ZemtraError>(e.SerializeAsString());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->code(), 5001);
  ASSERT_EQ(back->details_size(), 16);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<int>(back->details(i).detail_case()), i + 1);
}

// IndexPredicate (even levels) and PredicateList (odd levels) nested `levels` deep below the
// top-level IndexPredicate.
std::string nested_predicates(int levels) {
  // The innermost message is empty; every pass puts one more message around it.
  std::string inner;
  for (int level = levels; level >= 1; --level) {
    // The message at `level` is wrapped into its parent at level - 1.
    const bool parent_is_predicate = (level - 1) % 2 == 0;
    // Field 2 holds the list in a predicate and field 1 holds the predicates in a list. For two
    // levels, the empty start becomes 0a 00 and then 12 02 0a 00.
    inner = len_field(parent_is_predicate ? 2 : 1, inner);
  }
  return inner;
}

TEST(Decode, DepthLimitIsOneHundredLevels) {
  // The top-level message is not counted: 100 levels below it pass and the 101st fails. 99 ends in
  // a list and 100 in a predicate, so both kinds are accepted close to the limit.
  EXPECT_TRUE(decode<v1::IndexPredicate>(nested_predicates(99)).has_value());
  EXPECT_TRUE(decode<v1::IndexPredicate>(nested_predicates(100)).has_value());
  auto r = decode<v1::IndexPredicate>(nested_predicates(101));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("recursion limit reached"), std::string::npos);
}

TEST(Decode, AggregationResultTree) {
  // Fills a bucket entry with a key, a count, a nested metric and a completed item, since results
  // nest as aggregations do.
  v1::QueryIndexResponse resp;
  auto* a = resp.add_aggregation_results();
  a->set_name("series");
  auto* e = a->mutable_bucket()->add_entries();
  e->add_key_json("\"cpu\"");
  e->set_document_count(3);
  auto* child = e->add_children();
  child->set_name("value");
  child->mutable_metric()->set_value_json("1.5");
  child->mutable_metric()->set_contributing_count(3);
  auto* tv = child->mutable_metric()->add_top_values();
  tv->set_value_json("\"x\"");
  e->add_completed()->set_name("done");
  // One chain adds a facet result, gives it a bucket and sets that bucket's value.
  resp.add_facet_results()->add_buckets()->set_value_json("\"m\"");
  auto back = decode<v1::QueryIndexResponse>(resp.SerializeAsString());
  ASSERT_TRUE(back.has_value());
  // Comparing the encoded bytes covers the whole tree at once, so a field lost at any level would
  // show.
  EXPECT_EQ(back->SerializeAsString(), resp.SerializeAsString());
}

}  // namespace
}  // namespace lumo::zemtra
