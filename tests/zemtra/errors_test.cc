/*
 * Checks how failed gRPC calls become errors that can be reported. The status code is always kept,
 * while a store code is taken from the status's binary details only if they decode as a
 * ZemtraError and the code is a recognised one. failure_summary then shows those two for index
 * query failures and one fixed sentence for the other kinds tested. The tests build statuses by
 * hand, so no server is needed.
 */
#include "zemtra/errors.h"

#include <string>

#include <gtest/gtest.h>

#include "zemtra/v1/errors.pb.h"

namespace lumo::zemtra {
namespace {

// Fills other fields besides the code, so the tests prove that decoding copes with a full message
// and that its words stay out of the summary. The cast lets through numbers the enum has no name
// for, which protobuf serialises like any other.
std::string details_with_code(int code) {
  ::zemtra::v1::ZemtraError e;
  e.set_code(static_cast<::zemtra::v1::ZemtraErrorCode>(code));
  e.set_symbol("SOME_SYMBOL");
  e.set_message("store words");
  e.set_retry("never");
  e.add_details()->mutable_limit()->set_name("records");
  e.add_details()->mutable_current_version()->set_version(0);
  return e.SerializeAsString();
}

// Works together with RangeEdges: that table fixes where the ranges begin and end, and this count
// shows that nothing is missing inside them or added elsewhere. For example 1000 to 1033 gives 34
// codes and 1100 to 1116 gives 17; all 22 ranges together give 539.
TEST(RecognisedCodes, ExactlyFiveHundredThirtyNine) {
  int count = 0;
  for (std::int64_t c = -100000; c <= 100000; ++c) count += is_recognised_store_code(c) ? 1 : 0;
  EXPECT_EQ(count, 539);
}

TEST(RecognisedCodes, RangeEdges) {
  struct Case {
    int code;
    bool recognised;
  };
  // Each range is listed by its first and last code with the neighbours outside it. Ranges of a
  // single code, such as 1303, 5053 and 9999, have an unrecognised neighbour on both sides. A new
  // code means a change here and in the count above.
  const Case cases[] = {
      {0, false},    {999, false},  {1000, true},  {1033, true},  {1034, false}, {1099, false},
      {1100, true},  {1116, true},  {1117, false}, {1200, true},  {1226, true},  {1227, false},
      {1228, true},  {1238, true},  {1239, false}, {1302, false}, {1303, true},  {1304, false},
      {1400, true},  {1410, true},  {1411, false}, {1500, true},  {1548, true},  {1549, false},
      {2000, true},  {2060, true},  {2061, false}, {3000, true},  {3001, true},  {3002, false},
      {3003, true},  {3009, true},  {3010, false}, {4000, true},  {4010, true},  {4011, false},
      {5000, true},  {5050, true},  {5051, false}, {5052, false}, {5053, true},  {5054, false},
      {5055, false}, {5056, true},  {5077, true},  {5078, false}, {6000, true},  {6046, true},
      {6047, false}, {6100, true},  {6141, true},  {6142, false}, {7000, true},  {7046, true},
      {7047, false}, {8000, true},  {8039, true},  {8040, false}, {8049, false}, {8050, true},
      {8076, true},  {8077, false}, {9000, true},  {9006, true},  {9007, false}, {9900, false},
      {9901, true},  {9923, true},  {9924, false}, {9998, false}, {9999, true},  {10000, false},
      {-1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_recognised_store_code(c.code), c.recognised) << c.code;
}

TEST(StatusNames, All) {
  // The position in the array is the numeric gRPC status code, from 0 to 16, so the order must not
  // change.
  const char* names[] = {"Ok",          "Cancelled",         "Unknown",         "InvalidArgument",
                         "DeadlineExceeded", "NotFound",     "AlreadyExists",   "PermissionDenied",
                         "ResourceExhausted", "FailedPrecondition", "Aborted",  "OutOfRange",
                         "Unimplemented", "Internal",        "Unavailable",     "DataLoss",
                         "Unauthenticated"};
  for (int i = 0; i <= 16; ++i) {
    EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(i)), names[i]);
  }
}

TEST(IndexFailure, NoDetails) {
  Error e = index_failure(grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  EXPECT_EQ(e.kind, ErrorKind::native_query);
  ASSERT_NE(e.native_query(), nullptr);
  EXPECT_EQ(e.native_query()->rpc_code, grpc::StatusCode::UNAVAILABLE);
  // Without details there is no store code at all; it is absent, not 0.
  EXPECT_FALSE(e.native_query()->zemtra_code.has_value());
  EXPECT_EQ(failure_summary(e), "RPC Unavailable");
  EXPECT_EQ(e.message, "RPC Unavailable");
}

TEST(IndexFailure, RecognisedStoreCode) {
  Error e = index_failure(
      grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "nope", details_with_code(5001)));
  ASSERT_NE(e.native_query(), nullptr);
  EXPECT_EQ(e.native_query()->rpc_code, grpc::StatusCode::FAILED_PRECONDITION);
  // 5001 lies within the recognised range 5000 to 5050, so it is kept and appears in the summary
  // next to the status.
  EXPECT_EQ(e.native_query()->zemtra_code, 5001);
  EXPECT_EQ(failure_summary(e), "RPC FailedPrecondition, Zemtra error 5001");
}

TEST(IndexFailure, StoreCodeTable) {
  // These details decode properly, but the codes lie in gaps or outside the ranges, so they are
  // dropped as if none had been sent.
  for (int code : {1227, 3002, 5051, 9900, 0, 999}) {
    auto f = native_query_failure(
        grpc::Status(grpc::StatusCode::INTERNAL, "", details_with_code(code)));
    EXPECT_FALSE(f.zemtra_code.has_value()) << code;
  }
  for (int code : {1303, 5053, 9999, 1000, 9923}) {
    auto f = native_query_failure(
        grpc::Status(grpc::StatusCode::INTERNAL, "", details_with_code(code)));
    EXPECT_EQ(f.zemtra_code, code) << code;
  }
}

TEST(IndexFailure, UndecodableDetailsAreIgnored) {
  // The first is a tag that never ends, the second a tag for field 1 with its value missing.
  for (std::string bad : {std::string("\xff\xff\xff"), std::string("\x08", 1),
                          std::string("\x12\x05\xff\xfe\xfd\xfc\xfb"),  // symbol not UTF-8
                          std::string("\x0a\x01x")}) {                   // code as bytes
    auto f = native_query_failure(grpc::Status(grpc::StatusCode::ABORTED, "x", bad));
    // Bad details cost only the store code; the status code comes from the call itself and
    // survives.
    EXPECT_EQ(f.rpc_code, grpc::StatusCode::ABORTED);
    EXPECT_FALSE(f.zemtra_code.has_value());
  }
}

TEST(IndexFailure, MissingResponseMessage) {
  Error e = index_failure(grpc::Status(grpc::StatusCode::INTERNAL, "Missing response message."));
  EXPECT_EQ(failure_summary(e), "RPC Internal");
}

TEST(FailureSummary, OtherErrors) {
  // The texts given to the errors here do not reach the summary; only a native query failure adds
  // anything specific to it.
  EXPECT_EQ(failure_summary(timed_out("timed out")), "connection or query processing failed");
  const grpc::Status refused(grpc::StatusCode::UNAUTHENTICATED, "");
  EXPECT_EQ(failure_summary(status_error("exchange failed", refused)),
            "connection or query processing failed");
  EXPECT_EQ(failure_summary(transport_failure("no route")),
            "connection or query processing failed");
  EXPECT_EQ(failure_summary(object_read_failure(grpc::Status(grpc::StatusCode::UNAVAILABLE, ""))),
            "connection or query processing failed");
}

TEST(ObjectReadFailure, Text) {
  Error e = object_read_failure(
      grpc::Status(grpc::StatusCode::UNAVAILABLE, "x", details_with_code(5001)));
  EXPECT_EQ(e.message, "Zemtra selected-record read failed (Unavailable)");
  EXPECT_EQ(e.kind, ErrorKind::object_read);
  // The details hold a recognised code, yet an object read does not expose it: the message names
  // the status alone, and neither the store code nor the status text x appears.
  EXPECT_EQ(e.native_query(), nullptr);
  EXPECT_EQ(object_read_failure(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "")).message,
            "Zemtra selected-record read failed (PermissionDenied)");
}

}  // namespace
}  // namespace lumo::zemtra
