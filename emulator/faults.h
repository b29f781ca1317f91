// Fault injection and call accounting of the emulator.
//
// Faults are rules kept in arrival order; each call of a method takes the rules that apply to
// it (after their `skip`, for their `times`), so "fail the next two QueryIndex calls" is one rule
// with times = 2. Stats count every call that arrives, whatever its outcome.
//
//   FaultPlan plan;
//   plan.add(*parse_fault_spec("QueryIndex:fail:code=14,zemtra=5001,times=2"));
//   for (const auto& f : plan.take("QueryIndex")) ...
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/expected.h"
#include "lumo/emulator/v1/control.pb.h"

namespace lumo::emulator {

using FaultSpec = lumo::emulator::v1::Fault;

inline constexpr std::string_view kExchangeMethod = "ExchangeClientCredentials";
inline constexpr std::string_view kQueryIndexMethod = "QueryIndex";
inline constexpr std::string_view kBatchGetMethod = "BatchGet";

class FaultPlan {
 public:
  std::uint64_t add(FaultSpec fault);
  void clear();
  // The faults that apply to this call of `method`, each counted as used once.
  std::vector<FaultSpec> take(std::string_view method);

 private:
  struct Rule {
    std::uint64_t id;
    FaultSpec fault;
    std::uint32_t seen = 0;
    std::uint32_t used = 0;
  };
  std::mutex mu_;
  std::vector<Rule> rules_;
  std::uint64_t next_id_ = 1;
};

class CallStats {
 public:
  void record(std::string_view method, std::string request, bool had_authorization,
              grpc::StatusCode status_code, int batch_size = -1);
  void count_token_issued();
  void record_delay_cancelled(std::int64_t steady_ns);
  lumo::emulator::v1::Stats snapshot() const;
  void reset();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> calls_;
  std::uint64_t tokens_issued_ = 0;
  std::vector<std::uint32_t> batch_sizes_;
  std::vector<std::int64_t> delays_cancelled_ns_;
  std::deque<lumo::emulator::v1::RecordedCall> recent_;
};

// Parses the command-line form METHOD:KIND[:key=value,...]; METHOD may be "*" for any method.
// Keys: times, skip, code, message, zemtra, symbol, details_hex, delay_ms, tenant, bucket, size,
// bytes, position.
lumo::expected<FaultSpec, std::string> parse_fault_spec(std::string_view spec);
std::string_view fault_kind_name(lumo::emulator::v1::FaultKind kind);

}  // namespace lumo::emulator
