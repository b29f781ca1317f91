// The Zemtra error model and the store client's one error type.
//
// Every failure of the store client is an `Error` value: one top-level `message` (the only
// text ever shown) and an optional `cause` that is kept for debugging and never shown. A
// failed index call is a `NativeQueryFailure` (gRPC code plus an optional recognised store
// code), carried inside an Error of kind native_query and recovered by `native_query()`.
// Errors are made only by the named makers below, so each kind always comes with its gRPC code.
//
//   grpc::Status status = ...;                       // a failed QueryIndex call
//   lumo::zemtra::Error e = lumo::zemtra::index_failure(status);
//   lumo::zemtra::failure_summary(e);                // "RPC FailedPrecondition, Zemtra error 5001"
//   lumo::zemtra::Error other = lumo::zemtra::timed_out("...");
//   lumo::zemtra::failure_summary(other);            // "connection or query processing failed"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace lumo::zemtra {

/// \brief What went wrong, as far as a caller needs to tell failures apart.
enum class ErrorKind : std::uint8_t {
  invalid_input,  // the caller's input was refused before anything was sent
  transport,      // the channel could not be set up (trust store, TCP, TLS, HTTP/2)
  status,         // a call ended with a gRPC status, or its answer could not be used
  timeout,        // a deadline passed (credentials exchange, or the caller's deadline)
  native_query,   // a failed QueryIndex call: see native_query()
  object_read,    // a failed BatchGet call
  internal,       // the plugin's own state refused the work; nothing outside is at fault
};

/// \brief The failure record of a failed index call.
struct NativeQueryFailure {
  grpc::StatusCode rpc_code = grpc::StatusCode::UNKNOWN;
  std::optional<std::int32_t> zemtra_code;  // a recognised store code, when there is one
  bool operator==(const NativeQueryFailure&) const = default;
};

/// \brief One failure of the store client.
struct Error {
  ErrorKind kind = ErrorKind::status;
  std::string message;  // the top-level text; the only one ever shown
  // The gRPC status code behind the failure (Unknown when none).
  grpc::StatusCode status_code = grpc::StatusCode::UNKNOWN;
  std::optional<NativeQueryFailure> native;  // set exactly when kind == native_query
  std::string cause;    // the underlying detail; never shown, never holds a secret

  /// \brief The NativeQueryFailure this error carries, or null.
  const NativeQueryFailure* native_query() const { return native ? &*native : nullptr; }
};

/// \brief The name of a gRPC status code as the error model writes it ("Ok" ... "Unauthenticated").
std::string_view status_code_name(grpc::StatusCode code);

/// \brief Whether `code` is one of the 539 store codes the error model recognises.
bool is_recognised_store_code(std::int64_t code);

/// \brief The store code in `details` (a serialised ZemtraError), when it decodes and is
/// recognised.
std::optional<std::int32_t> recognised_store_code(std::string_view details);

/// \brief Reduces the status of a failed QueryIndex call to a NativeQueryFailure.
NativeQueryFailure native_query_failure(const grpc::Status& status);

/// \brief The Error of a failed QueryIndex call: kind native_query, message its summary.
Error index_failure(const grpc::Status& status);

/// \brief The one-line text of any error from an index query.
std::string failure_summary(const Error& error);
/// \brief The one-line text of a NativeQueryFailure: "RPC <name>[, Zemtra error <code>]".
std::string failure_summary(const NativeQueryFailure& failure);

/// \brief The Error of a failed BatchGet call: "Zemtra selected-record read failed (<name>)".
Error object_read_failure(const grpc::Status& status);

/// \brief The Error of work that stopped because the call it served was cancelled.
Error cancelled_error();

/// \brief An Error of kind status for any other failed call (credentials exchange, client-side
/// decoding); the status's message is kept as the cause only.
Error status_error(std::string_view message, const grpc::Status& status);

/// \brief Input refused before anything was sent: kind invalid_input, InvalidArgument.
Error invalid_input(std::string_view message, std::string cause = {});

/// \brief A channel that could not be set up: kind transport, Unavailable unless `code` says
/// otherwise (a connection attempt that ran out of time is DeadlineExceeded).
Error transport_failure(std::string_view message, std::string cause = {},
                        grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE);

/// \brief A deadline that passed: kind timeout, DeadlineExceeded.
Error timed_out(std::string_view message);

/// \brief The caller's deadline passed during a store call: timed_out("Zemtra call deadline
/// exceeded").
Error deadline_exceeded();

/// \brief An answer the client could not use: kind status, with `code` (Unknown unless the
/// call said more).
Error bad_answer(std::string_view message, grpc::StatusCode code = grpc::StatusCode::UNKNOWN);

/// \brief Work refused because the caller's own state forbids it: kind internal, Internal.
Error internal_failure(std::string_view message);

}  // namespace lumo::zemtra
