// Whose fault a failed target is: what Grafana's data-source metrics and alerting read from
// DataResponse.errorSource. Status and text stay what they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grafana/convert.h"
#include "plugin/execute.h"
#include "zemtra/errors.h"

namespace lumo::plugin {
namespace {

using grafana::ErrorSource;

// Each row builds an error with the client's own constructor, so the table ties every one of these
// constructors to the side that is blamed. Of these, internal_failure alone counts against the
// plugin; a cancelled call and bad user input count as downstream.
TEST(ErrorSource, OfEveryStoreClientFailure) {
  struct Case {
    const char* what;
    zemtra::Error error;
    ErrorSource source;
  } cases[] = {
      {"index call refused", zemtra::index_failure(grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")),
       ErrorSource::downstream},
      {"credentials refused",
       zemtra::status_error("credentials", grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "x")),
       ErrorSource::downstream},
      {"store internal error",
       zemtra::status_error("call", grpc::Status(grpc::StatusCode::INTERNAL, "x")),
       ErrorSource::downstream},
      {"record read", zemtra::object_read_failure(grpc::Status(grpc::StatusCode::NOT_FOUND, "x")),
       ErrorSource::downstream},
      {"network", zemtra::transport_failure("tcp"), ErrorSource::downstream},
      {"deadline", zemtra::deadline_exceeded(), ErrorSource::downstream},
      {"user's input", zemtra::invalid_input("bad filter"), ErrorSource::downstream},
      {"store answer unusable", zemtra::bad_answer("index hit has no address"),
       ErrorSource::downstream},
      {"cancelled by Grafana", zemtra::cancelled_error(), ErrorSource::downstream},
      {"the plugin's own state", zemtra::internal_failure("cache unavailable"),
       ErrorSource::plugin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_source_of(c.error), c.source) << c.what;
    // The wording given replaces the error's own text in every row, "bad filter" included, while
    // the source is still taken from the error.
    const TargetFailure worded = worded_failure(kLogQueryFailed, c.error);
    EXPECT_EQ(worded.message, kLogQueryFailed) << c.what;
    EXPECT_EQ(worded.source, c.source) << c.what;
  }
}

// Builds one target per time range. The ids follow the character codes from 'A', so they stay
// distinct beyond the alphabet's end: the 33rd target, i = 32, gets 'a'.
grafana::QueryDataRequest request_of(std::vector<grafana::TimeRange> ranges) {
  grafana::QueryDataRequest request;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    grafana::DataQuery q;
    q.ref_id = std::string(1, static_cast<char>('A' + i));
    q.time_range = ranges[i];
    request.queries.push_back(q);
  }
  return request;
}

// The target checks run before any store call, so a request without a connection reaches
// every one of them.
TEST(ErrorSource, OfTheTargetChecksAndTheConnection) {
  struct Case {
    const char* what;
    // The error that takes the place of a connection, followed by the text and source that the
    // target's answer must show.
    zemtra::Error connection;
    std::string message;
    ErrorSource source;
  } cases[] = {
      {"store or credentials", zemtra::status_error("x", grpc::Status(grpc::StatusCode::UNAVAILABLE, "x")),
       std::string(kConnectionFailed), ErrorSource::downstream},
      {"user's TLS settings", zemtra::invalid_input(zemtra::kTlsCaInvalid),
       std::string(zemtra::kTlsCaInvalid), ErrorSource::downstream},
      {"the plugin's cache", zemtra::internal_failure("connection cache unavailable"),
       std::string(kConnectionFailed), ErrorSource::plugin},
  };
  for (const auto& c : cases) {
    const auto request = request_of({{0, 1000}});
    // One default query goes with the one target in the request; the two lists are kept at the
    // same length, here and with 33 below.
    const std::vector<Query> queries(1);
    const auto out = execute_request(request, queries, lumo::unexpected(c.connection));
    ASSERT_EQ(out.responses.size(), 1u) << c.what;
    const grafana::DataResponse& r = out.responses[0].second;
    EXPECT_EQ(r.error, c.message) << c.what;
    EXPECT_EQ(r.status, 502) << c.what;
    EXPECT_EQ(r.error_source, c.source) << c.what;
  }

  // The query's own faults come first when there are too many targets.
  const auto request = request_of(std::vector<grafana::TimeRange>(33, {0, 1000}));
  // The connection error used here would be blamed on the plugin. Seeing kTooManyTargets with a
  // downstream source on the targets shows that the limit is checked before the connection error
  // is used.
  const std::vector<Query> queries(33);
  const auto out = execute_request(request, queries,
                                   lumo::unexpected(zemtra::internal_failure("cache")));
  for (const auto& [ref, r] : out.responses) {
    EXPECT_EQ(r.error, kTooManyTargets) << ref;
    EXPECT_EQ(r.error_source, ErrorSource::downstream) << ref;
  }
}

TEST(ErrorSource, ReachesTheProtocolOnlyWithAnError) {
  grafana::QueryDataResponse in;
  // `fine` keeps its defaults: no error, and the status that the last check expects to arrive as
  // 200.
  grafana::DataResponse down, own, fine;
  down.error = "query range must be at most 31 days";
  down.status = 502;
  down.error_source = ErrorSource::downstream;
  own.error = "internal";
  own.status = 502;
  own.error_source = ErrorSource::plugin;
  // The list holds copies, so the three responses have to be filled in before this line.
  in.responses = {{"A", down}, {"B", own}, {"C", fine}};
  pluginv2::QueryDataResponse out;
  grafana::to_proto(in, &out);
  const auto& map = out.responses();
  EXPECT_EQ(map.at("A").errorsource(), "downstream");
  EXPECT_EQ(map.at("A").error(), "query range must be at most 31 days");
  EXPECT_EQ(map.at("A").status(), 502);
  EXPECT_EQ(map.at("B").errorsource(), "plugin");
  // Presence is checked rather than the text, because a field that was never set and one set to ""
  // would read the same.
  EXPECT_FALSE(map.at("C").has_errorsource());
  EXPECT_EQ(map.at("C").status(), 200);
}

}  // namespace
}  // namespace lumo::plugin
