// Errors as the emulated store reports them: a gRPC status code plus the store's own
// ZemtraError (code, symbol, message and structured details) carried in the status details.
//
//   return lumo::unexpected(StoreError::invalid(kUnknownField, "unknown_field", "no such field")
//                               .with_field("host", "not an index field"));
#pragma once

#include <grpcpp/support/status.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zemtra/v1/errors.pb.h"

namespace lumo::emulator {

// The store's own codes. They are the emulator's choice, kept inside the ranges that clients
// recognise so that tests can see them rendered.
enum StoreCode : std::int32_t {
  kInvalidRequest = 1001,
  kIndexNotFound = 1002,
  kUnknownField = 1003,
  kInvalidPredicate = 1004,
  kInvalidPageToken = 1005,
  kUnsupportedQuery = 1006,
  kLimitExceeded = 1007,
  kInvalidAggregation = 1008,
  kInvalidKeyedFilter = 1009,
  kInvalidCredentials = 2001,
  kMissingToken = 2002,
  kInvalidToken = 2003,
  kExpiredToken = 2004,
  kOwnerNotAccessible = 2010,
  kInvalidAddress = 3003,
  kVersionNotFound = 3005,
  kInternal = 9999,
};

struct StoreError {
  grpc::StatusCode status = grpc::StatusCode::INTERNAL;
  zemtra::v1::ZemtraError error;

  static StoreError make(grpc::StatusCode status, std::int32_t code, std::string symbol, std::string message);
  static StoreError invalid(std::int32_t code, std::string symbol, std::string message) {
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
