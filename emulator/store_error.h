// Errors as the emulated store reports them: a gRPC status code plus the store's own
// ZemtraError (code, symbol, message and structured details) carried in the status details.
//
//   return lumo::unexpected(StoreError::invalid(StoreCode::unknown_field, "unknown_field", "no such field")
//                               .with_field("host", "not an index field"));
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zemtra/v1/errors.pb.h"

namespace lumo::emulator {

// The store's own codes. They are the emulator's choice, kept inside the ranges that clients
// recognise so that tests can see them rendered.
enum class StoreCode : std::int32_t {
  invalid_request = 1001,
  index_not_found = 1002,
  unknown_field = 1003,
  invalid_predicate = 1004,
  invalid_page_token = 1005,
  unsupported_query = 1006,
  limit_exceeded = 1007,
  invalid_aggregation = 1008,
  invalid_keyed_filter = 1009,
  invalid_credentials = 2001,
  missing_token = 2002,
  invalid_token = 2003,
  expired_token = 2004,
  owner_not_accessible = 2010,
  invalid_address = 3003,
  version_not_found = 3005,
  internal = 9999,
};

/// \brief A store code as a ZemtraError carries it.
inline zemtra::v1::ZemtraErrorCode wire_code(StoreCode code) {
  return static_cast<zemtra::v1::ZemtraErrorCode>(std::to_underlying(code));
}

struct StoreError {
  grpc::StatusCode status = grpc::StatusCode::INTERNAL;
  zemtra::v1::ZemtraError error;

  static StoreError make(grpc::StatusCode status, StoreCode code, std::string symbol, std::string message);
  static StoreError invalid(StoreCode code, std::string symbol, std::string message) {
    return make(grpc::StatusCode::INVALID_ARGUMENT, code, std::move(symbol), std::move(message));
  }
  StoreError&& with_field(std::string name, std::string reason) &&;
  StoreError&& with_limit(std::string name, std::uint64_t actual, std::uint64_t maximum) &&;
  StoreError&& with_current_version(std::optional<std::uint64_t> version) &&;
  StoreError&& with_resource(std::string path) &&;

  // The status as it goes on the wire: message plus the serialised ZemtraError as details.
  grpc::Status to_status() const;
};

}  // namespace lumo::emulator
