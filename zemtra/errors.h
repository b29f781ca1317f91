// The Zemtra error model and the store client's one error type.
//
// Every failure of the store client is an `Error` value: one top-level `message` (the only
// text ever shown) and an optional `cause` that is kept for debugging and never shown. A
// failed index call is a `NativeQueryFailure` (gRPC code plus an optional recognised store
// code), carried inside an Error of kind kNativeQuery and recovered by `native_query()`.
//
//   grpc::Status status = ...;                       // a failed QueryIndex call
//   lumo::zemtra::Error e = lumo::zemtra::index_failure(status);
//   lumo::zemtra::failure_summary(e);                // "RPC FailedPrecondition, Zemtra error 5001"
//   lumo::zemtra::Error other{lumo::zemtra::ErrorKind::kTimeout, "..."};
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
  kInvalidInput,  // the caller's input was refused before anything was sent
  kTransport,     // the channel could not be set up (trust store, TCP, TLS, HTTP/2)
  kStatus,        // a call ended with a gRPC status (credentials exchange, decoding)
  kTimeout,       // a deadline passed (credentials exchange, or the caller's deadline)
  kNativeQuery,   // a failed QueryIndex call: see native_query()
  kObjectRead,    // a failed BatchGet call
};

/// \brief The failure record of a failed index call.
struct NativeQueryFailure {
  int rpc_code = 2;                         // gRPC status code, 0 to 16
  std::optional<std::int32_t> zemtra_code;  // a recognised store code, when there is one
  bool operator==(const NativeQueryFailure&) const = default;
};

/// \brief One failure of the store client.
struct Error {
  ErrorKind kind = ErrorKind::kStatus;
  std::string message;  // the top-level text; the only one ever shown
  int status_code = 2;  // the gRPC status code behind the failure (Unknown when none)
  std::optional<NativeQueryFailure> native;  // set exactly when kind == kNativeQuery
  std::string cause;    // the underlying detail; never shown, never holds a secret

  Error() = default;
  Error(ErrorKind k, std::string_view m, int code = 2, std::string c = {})
      : kind(k), message(m), status_code(code), cause(std::move(c)) {}

  /// \brief The NativeQueryFailure this error carries, or null.
  const NativeQueryFailure* native_query() const { return native ? &*native : nullptr; }
};

/// \brief The name of a gRPC status code as the error model writes it ("Ok" ... "Unauthenticated").
std::string_view status_code_name(int code);

/// \brief Whether `code` is one of the 539 store codes the error model recognises.
bool is_recognised_store_code(std::int64_t code);

/// \brief The store code in `details` (a serialised ZemtraError), when it decodes and is
/// recognised.
std::optional<std::int32_t> recognised_store_code(std::string_view details);

/// \brief Reduces the status of a failed QueryIndex call to a NativeQueryFailure.
NativeQueryFailure native_query_failure(const grpc::Status& status);

/// \brief The Error of a failed QueryIndex call: kind kNativeQuery, message its summary.
Error index_failure(const grpc::Status& status);

/// \brief The one-line text of any error from an index query.
std::string failure_summary(const Error& error);
/// \brief The one-line text of a NativeQueryFailure: "RPC <name>[, Zemtra error <code>]".
std::string failure_summary(const NativeQueryFailure& failure);

/// \brief The Error of a failed BatchGet call: "Zemtra selected-record read failed (<name>)".
Error object_read_failure(const grpc::Status& status);

/// \brief The Error of work that stopped because the call it served was cancelled.
Error cancelled_error();

/// \brief An Error of kind kStatus for any other failed call (credentials exchange, client-side
/// decoding); the status's message is kept as the cause only.
Error status_error(std::string_view message, const grpc::Status& status);

}  // namespace lumo::zemtra
