/*
 * Turns gRPC statuses and local failures into Error values whose shown text is built from fixed
 * wording, status names and recognised store codes. A failed index call is first reduced to a
 * NativeQueryFailure, which is then both summarised into the message and attached to the Error.
 * The status's own message, which comes from outside, goes only into the cause. All functions are
 * stateless, so they need no locking or call order.
 */
#include "zemtra/errors.h"

#include <utility>

#include "base/cancel.h"
#include "zemtra/decode.h"
#include "zemtra/messages.h"
#include "zemtra/v1/errors.pb.h"

namespace lumo::zemtra {
namespace {

// Indexed by the numeric gRPC code, 0 (Ok) to 16 (Unauthenticated), so the order must follow
// grpc::StatusCode and the size must agree with the bound in status_code_name.
constexpr std::string_view kStatusNames[] = {
    "Ok",          "Cancelled",          "Unknown",          "InvalidArgument",
    "DeadlineExceeded", "NotFound",      "AlreadyExists",    "PermissionDenied",
    "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable",      "DataLoss",
    "Unauthenticated",
};

struct CodeRange {
  std::int32_t from, to;
};

// The 539 recognised store codes, inclusive ranges in ascending order.
constexpr CodeRange kRecognisedCodes[] = {
    {1000, 1033}, {1100, 1116}, {1200, 1226}, {1228, 1238}, {1303, 1303}, {1400, 1410},
    {1500, 1548}, {2000, 2060}, {3000, 3001}, {3003, 3009}, {4000, 4010}, {5000, 5050},
    {5053, 5053}, {5056, 5077}, {6000, 6046}, {6100, 6141}, {7000, 7046}, {8000, 8039},
    {8050, 8076}, {9000, 9006}, {9901, 9923}, {9999, 9999},
};

// Leaves `native` unset; index_failure, the one maker of native_query errors, fills it in
// afterwards.
Error made(ErrorKind kind, std::string_view message, grpc::StatusCode code,
           std::string cause = {}) {
  Error e;
  e.kind = kind;
  e.message = std::string(message);
  e.status_code = code;
  e.cause = std::move(cause);
  return e;
}

}  // namespace

std::string_view status_code_name(grpc::StatusCode code) {
  // A status read off the wire may carry any number.
  const int n = static_cast<int>(code);
  // Keeps the array index in bounds: a status of 42 or -1 reads as "Unknown".
  if (n < 0 || n > 16) return "Unknown";
  return kStatusNames[n];
}

bool is_recognised_store_code(std::int64_t code) {
  // Both ends count and gaps are refused: 1226 and 1228 match their ranges, but 1227 falls between
  // them and gives false.
  for (const auto& r : kRecognisedCodes) {
    if (code >= r.from && code <= r.to) return true;
  }
  return false;
}

std::optional<std::int32_t> recognised_store_code(std::string_view details) {
  // Undecodable details are not an error of their own; the caller just gets no store code and
  // still reports the gRPC code.
  auto decoded = decode<::zemtra::v1::ZemtraError>(details);
  if (!decoded) return std::nullopt;
  const std::int32_t code = static_cast<std::int32_t>(decoded->code());
  if (!is_recognised_store_code(code)) return std::nullopt;
  return code;
}

NativeQueryFailure native_query_failure(const grpc::Status& status) {
  NativeQueryFailure f;
  f.rpc_code = status.error_code();
  // Without details zemtra_code stays empty, so code 14 is summarised as "RPC Unavailable" with no
  // store part.
  if (!status.error_details().empty()) f.zemtra_code = recognised_store_code(status.error_details());
  return f;
}

std::string failure_summary(const NativeQueryFailure& failure) {
  std::string out(msg::kSummaryPrefix);
  out += status_code_name(failure.rpc_code);
  if (failure.zemtra_code) {
    out += msg::kSummaryStoreCode;
    out += std::to_string(*failure.zemtra_code);
  }
  return out;
}

std::string failure_summary(const Error& error) {
  if (const NativeQueryFailure* f = error.native_query()) return failure_summary(*f);
  return std::string(msg::kConnectionOrQueryFailed);
}

Error index_failure(const grpc::Status& status) {
  NativeQueryFailure f = native_query_failure(status);
  Error e = made(ErrorKind::native_query, failure_summary(f), f.rpc_code, status.error_message());
  // Keeps the rule that `native` is set exactly for native_query errors; failure_summary(const
  // Error&) depends on it to rebuild the same text.
  e.native = f;
  return e;
}

// Unlike index_failure, this ignores the status's error details, so no store code is reported.
// NOT_FOUND ends the text with "(NotFound)"; the prefix already holds the opening bracket.
Error object_read_failure(const grpc::Status& status) {
  std::string text(msg::kObjectReadFailedPrefix);
  text += status_code_name(status.error_code());
  text += ")";
  return made(ErrorKind::object_read, text, status.error_code(), status.error_message());
}

Error cancelled_error() {
  return made(ErrorKind::status, kCallCancelled, grpc::StatusCode::CANCELLED);
}

Error status_error(std::string_view message, const grpc::Status& status) {
  std::string text(message);
  text += " (";
  text += status_code_name(status.error_code());
  text += ")";
  return made(ErrorKind::status, text, status.error_code(), status.error_message());
}

Error invalid_input(std::string_view message, std::string cause) {
  return made(ErrorKind::invalid_input, message, grpc::StatusCode::INVALID_ARGUMENT,
              std::move(cause));
}

Error transport_failure(std::string_view message, std::string cause, grpc::StatusCode code) {
  return made(ErrorKind::transport, message, code, std::move(cause));
}

Error timed_out(std::string_view message) {
  return made(ErrorKind::timeout, message, grpc::StatusCode::DEADLINE_EXCEEDED);
}

Error deadline_exceeded() { return timed_out(msg::kDeadlineExceeded); }

Error bad_answer(std::string_view message, grpc::StatusCode code) {
  return made(ErrorKind::status, message, code);
}

Error internal_failure(std::string_view message) {
  return made(ErrorKind::internal, message, grpc::StatusCode::INTERNAL);
}

}  // namespace lumo::zemtra
