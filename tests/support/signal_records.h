// The helpers that make records for an emulator (tests/support/plugin_fixture.h), and the bad
// answers a retrieval must refuse.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emulator/control.h"
#include "tests/support/plugin_fixture.h"

namespace lumo::testing {

/// A log record whose bytes are exactly `size` long when size is given (the body_text is
/// padded), with resource, scope and record attributes of several typed kinds.
struct LogSpec {
  std::string record_id{};
  // Feeds three fields: the milliseconds as a number, and two nanosecond strings made by appending
  // six digits. 1700000000000 gives timestamp_ns "1700000000000000000" and an observed time ending
  // in 000001, one nanosecond later.
  std::int64_t timestamp_ms = 0;
  // Only the number is written from this; severity_text stays empty whatever the value.
  int severity = 9;
  std::string body = "disk full";
  std::string service = "checkout";
  std::string host = "web-1";
  std::string trace_id{};
  // Total bytes of the JSON text, not of the body. A size at or below the unpadded length, 0
  // included, leaves the record as it is; nothing is ever cut.
  std::size_t size = 0;
};

// Builds the JSON by joining strings, with no escaping, so the spec's texts must not need any: a
// quote or a newline in `body` would break the record or the one-record-per-line form that
// Store::load sends.
inline std::string log_record(const LogSpec& s) {
  auto make = [&](const std::string& body) {
    // The `body` parameter goes into body_text only, while "body" keeps the spec's text even when
    // padded. The request id 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader
    // that passes it through one changes the value.
    return std::string("{\"schema_version\":2,\"signal\":\"logs\",\"record_id\":\"") + s.record_id +
           "\",\"collector_id\":\"col-1\",\"timestamp_ms\":" + std::to_string(s.timestamp_ms) +
           ",\"timestamp_ns\":\"" + std::to_string(s.timestamp_ms) +
           "000000\",\"observed_timestamp_ns\":\"" + std::to_string(s.timestamp_ms) +
           "000001\",\"severity_number\":" + std::to_string(s.severity) +
           ",\"severity_text\":\"\",\"body_text\":\"" + body + "\",\"body\":\"" + s.body +
           "\",\"trace_id\":\"" + s.trace_id +
           "\",\"span_id\":\"\",\"flags\":0,\"resource\":{\"attributes\":{\"service.name\":"
           "{\"type\":\"string\",\"value\":\"" +
           s.service + "\"},\"host.name\":{\"type\":\"string\",\"value\":\"" + s.host +
           "\"}}},\"scope\":{\"name\":\"lumo.logger\",\"version\":\"1.4.0\",\"attributes\":"
           "{\"env\":{\"type\":\"string\",\"value\":\"prod\"}}},\"attributes\":{"
           "\"http.status_code\":{\"type\":\"integer\",\"value\":500},"
           "\"lumo.request.id\":{\"type\":\"integer\",\"value\":9007199254740993},"
           "\"user\":{\"type\":\"map\",\"value\":{\"name\":{\"type\":\"string\",\"value\":\"ann\"},"
           "\"id\":{\"type\":\"integer\",\"value\":7}}}},"
           "\"dropped_attributes_count\":0,\"event_name\":\"\"}";
  };
  std::string text = make(s.body);
  // Each 'x' adds exactly one byte because body_text takes the text once. If the first text has
  // 900 bytes and size is 1000, 100 are added. The comparison also keeps the unsigned subtraction
  // from wrapping.
  if (s.size > text.size()) text = make(s.body + std::string(s.size - text.size(), 'x'));
  return text;
}

struct SpanSpec {
  std::string trace_id{};
  std::string span_id{};
  std::string parent{};
  std::int64_t start_ms = 0;
  std::int64_t duration_ms = 10;
  std::string name = "GET /items";
  std::string service = "frontend";
  std::string status = "ok";
};

// All times come from start_ms and duration_ms, so they agree with each other: start 1000 and
// duration 10 give end_ms 1010, start_ns "1000000000", end_ns "1010000000" and duration_ns
// 10000000. The texts are unescaped, as in log_record.
inline std::string span_record(const SpanSpec& s) {
  const std::int64_t end_ms = s.start_ms + s.duration_ms;
  return std::string("{\"schema_version\":2,\"signal\":\"traces\",\"collector_id\":\"col-1\",") +
         "\"trace_id\":\"" + s.trace_id + "\",\"span_id\":\"" + s.span_id +
         "\",\"parent_span_id\":\"" + s.parent + "\",\"trace_state\":\"lumo=1\",\"name\":\"" +
         s.name + "\",\"kind\":\"server\",\"start_ms\":" + std::to_string(s.start_ms) +
         ",\"end_ms\":" + std::to_string(end_ms) + ",\"start_ns\":\"" +
         std::to_string(s.start_ms) + "000000\",\"end_ns\":\"" + std::to_string(end_ms) +
         "000000\",\"duration_ns\":" + std::to_string(s.duration_ms * 1000000) +
         ",\"status\":{\"code\":\"" + s.status + "\",\"message\":\"\"},\"resource\":{" +
         "\"attributes\":{\"service.name\":{\"type\":\"string\",\"value\":\"" + s.service +
         "\"}}},\"scope\":{\"name\":\"lumo.tracer\",\"version\":\"2.1.0\",\"attributes\":{}}," +
         "\"attributes\":{\"http.method\":{\"type\":\"string\",\"value\":\"GET\"}}," +
         "\"events\":[],\"links\":[],\"flags\":1,\"dropped_attributes_count\":0," +
         "\"dropped_events_count\":0,\"dropped_links_count\":0}";
}

struct FaultCase {
  const char* name;
  emulator::Fault fault;
  // Some cases share a message, such as a missing and an extra outcome, so `name` is what tells
  // them apart.
  std::string message;
  // False for the cases whose fault is in the QueryIndex answer: the retrieval must refuse that
  // answer before it reads a record.
  bool reads = true;  // whether any BatchGet may be sent
};

/// Every bad answer a retrieval must refuse, with the message it fails with. Positions suit a
/// page of 250 hits.
inline std::vector<FaultCase> fault_cases() {
  using emulator::fault;
  using emulator::FaultKind;
  using emulator::kMethodBatchGet;
  using emulator::kMethodQueryIndex;
  // The numeric statuses are gRPC codes and must match the names in the messages: 9 is
  // FailedPrecondition, 14 Unavailable, 7 PermissionDenied. The two wrong_owner cases each change
  // one half of the owner, so "demo" and "telemetry" must stay equal to kTenant and kBucket, or a
  // case would no longer test one half alone. after(1) lets the first call through and faults the
  // second, so the cases with after() need a page that takes several BatchGet calls.
  return {
      {"index store error",
       fault(FaultKind::fail).for_method(kMethodQueryIndex).with_status(9).with_zemtra(5001),
       "RPC FailedPrecondition, Zemtra error 5001", false},
      {"hit without address", fault(FaultKind::no_address).for_method(kMethodQueryIndex).at(170),
       "index hit has no address", false},
      {"hit of another tenant",
       fault(FaultKind::wrong_owner).for_method(kMethodQueryIndex).with_owner("other", "telemetry").at(249),
       "index returned a different telemetry owner", false},
      {"hit of another bucket",
       fault(FaultKind::wrong_owner).for_method(kMethodQueryIndex).with_owner("demo", "other").at(3),
       "index returned a different telemetry owner", false},
      {"BatchGet unavailable", fault(FaultKind::fail).for_method(kMethodBatchGet).with_status(14),
       "Zemtra selected-record read failed (Unavailable)"},
      {"second BatchGet denied",
       fault(FaultKind::fail).for_method(kMethodBatchGet).after(1).with_status(7, "no"),
       "Zemtra selected-record read failed (PermissionDenied)"},
      {"missing outcome", fault(FaultKind::missing_outcome).for_method(kMethodBatchGet).at(5),
       "incomplete BatchGet response"},
      {"extra outcome", fault(FaultKind::extra_outcome).for_method(kMethodBatchGet).after(2),
       "incomplete BatchGet response"},
      {"repeated position", fault(FaultKind::duplicate_outcome).for_method(kMethodBatchGet).at(40),
       "invalid BatchGet result identity"},
      {"position out of range",
       fault(FaultKind::outcome_index_out_of_range).for_method(kMethodBatchGet).at(99),
       "invalid BatchGet result identity"},
      {"read failure", fault(FaultKind::read_failure).for_method(kMethodBatchGet).at(0),
       "Zemtra could not read a selected telemetry record"},
      {"no outcome", fault(FaultKind::empty_outcome).for_method(kMethodBatchGet).after(1).at(7),
       "Zemtra could not read a selected telemetry record"},
      {"record above 256 KiB", fault(FaultKind::oversize_record).for_method(kMethodBatchGet).at(3),
       "invalid telemetry record size"},
      {"empty record", fault(FaultKind::replace_record).for_method(kMethodBatchGet).with_bytes(""),
       "invalid telemetry record size"},
  };
}

}  // namespace lumo::testing
