/*
 * Builds an error by filling in the status and message first, then appending structured details in
 * call order, and finally flattening it all into a gRPC status.
 */
#include "emulator/store_error.h"

#include <cstdint>

namespace lumo::emulator {

StoreError StoreError::make(grpc::StatusCode status, StoreCode code, std::string symbol, std::string message) {
  StoreError e;
  e.status = status;
  e.error.set_code(wire_code(code));
  e.error.set_symbol(std::move(symbol));
  e.error.set_message(std::move(message));
  // Only UNAVAILABLE invites a retry; INVALID_ARGUMENT, for example, yields "do not retry".
  e.error.set_retry(status == grpc::StatusCode::UNAVAILABLE ? "retry with backoff" : "do not retry");
  return e;
}

StoreError&& StoreError::with_field(std::string name, std::string reason) && {
  auto* f = error.add_details()->mutable_field();
  f->set_name(std::move(name));
  f->set_reason(std::move(reason));
  // Still the same object, not a new one: chained on a temporary, it must be moved out before the
  // full expression ends.
  return std::move(*this);
}

StoreError&& StoreError::with_limit(std::string name, std::uint64_t actual, std::uint64_t maximum) && {
  auto* l = error.add_details()->mutable_limit();
  l->set_name(std::move(name));
  l->set_actual(actual);
  l->set_maximum(maximum);
  return std::move(*this);
}

StoreError&& StoreError::with_current_version(std::optional<std::uint64_t> version) && {
  auto* v = error.add_details()->mutable_current_version();
  // With nullopt the detail is still added, its version left unset, which differs from sending no
  // detail.
  if (version) v->set_version(*version);
  return std::move(*this);
}

StoreError&& StoreError::with_resource(std::string path) && {
  error.add_details()->mutable_resource()->set_path(std::move(path));
  return std::move(*this);
}

grpc::Status StoreError::to_status() const {
  return grpc::Status(status, error.message(), error.SerializeAsString());
}

}  // namespace lumo::emulator
