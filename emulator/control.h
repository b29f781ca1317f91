// Client of the emulator's control service, for tests in any room: switch faults on while the
// emulator runs, read how many calls and exchanges it saw, expire tokens, load records.
//
//   auto control = lumo::emulator::Control::connect(emu->address());
//   control->add_fault(fault(FaultKind::fail).for_method(kMethodQueryIndex).for_times(2)
//                          .with_status(9).with_zemtra(5001));
//   ... run the plugin ...
//   auto stats = control->stats();
//   EXPECT_EQ(stats->exchanges, 1);
//   EXPECT_EQ(stats->batch_sizes, (std::vector<std::uint32_t>{100, 100, 50}));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/expected.h"

namespace lumo::emulator {

// Method names as faults and stats use them.
inline constexpr std::string_view kMethodExchange = "ExchangeClientCredentials";
inline constexpr std::string_view kMethodQueryIndex = "QueryIndex";
inline constexpr std::string_view kMethodBatchGet = "BatchGet";

enum class FaultKind {
  fail = 1,                           // answer with status_code, status_message and a ZemtraError (zemtra_code)
  delay = 2,                          // wait delay_ms, then answer normally
  wrong_owner = 3,                    // the hit at `position` names `tenant` / `bucket` instead of its own
  no_address = 4,                     // the hit at `position` has no address
  next_page_token = 5,                // the QueryIndex response carries a next page token
  bucket_page_token = 6,              // every bucket aggregation result carries a next page token
  oversize_record = 7,                // the record at `position` is padded with spaces to record_size (0: 262145)
  replace_record = 8,                 // the record at `position` is replaced by record_bytes
  duplicate_outcome = 9,              // the outcome at `position` repeats another outcome's index
  missing_outcome = 10,               // the outcome at `position` is left out
  extra_outcome = 11,                 // one outcome more than items were asked for
  reverse_outcomes = 12,              // outcomes in reverse order (a valid answer)
  outcome_index_out_of_range = 13,    // the outcome at `position` names a position past the end
  read_failure = 14,                  // the outcome at `position` is a ReadFailure
  empty_outcome = 15,                 // the outcome at `position` has neither object nor failure
  extra_facet_buckets = 16,           // each facet result gets record_size (0: 1) more buckets
};

struct Fault {
  std::string method;  // kMethod...; empty: every method
  FaultKind kind = FaultKind::fail;
  std::uint32_t times = 1;  // calls affected; 0: every call until clear_faults
  std::uint32_t skip = 0;   // matching calls let through first
  grpc::StatusCode status_code = grpc::StatusCode::UNAVAILABLE;
  std::string status_message;
  std::optional<std::int32_t> zemtra_code;  // absent: no ZemtraError in the status details
  std::string zemtra_symbol;
  std::string raw_details;  // sent as the details instead of a ZemtraError when not empty
  std::uint32_t delay_ms = 0;
  std::string tenant;
  std::string bucket;
  std::uint64_t record_size = 0;
  std::string record_bytes;
  std::uint32_t position = 0;  // past the end means the last

  // Chainable setters (designated initializers of this struct warn under -Wextra on g++ 12).
  Fault& for_method(std::string_view m) { method = m; return *this; }
  Fault& for_times(std::uint32_t n) { times = n; return *this; }
  Fault& after(std::uint32_t calls) { skip = calls; return *this; }
  // `code` by its number (0..16), as the command line's code= takes it.
  Fault& with_status(int code, std::string message = {}) {
    status_code = static_cast<grpc::StatusCode>(code);
    status_message = std::move(message);
    return *this;
  }
  Fault& with_zemtra(std::int32_t code, std::string symbol = {}) {
    zemtra_code = code;
    zemtra_symbol = std::move(symbol);
    return *this;
  }
  Fault& with_raw_details(std::string bytes) { raw_details = std::move(bytes); return *this; }
  Fault& with_delay(std::uint32_t ms) { delay_ms = ms; return *this; }
  Fault& with_owner(std::string t, std::string b = {}) {
    tenant = std::move(t);
    bucket = std::move(b);
    return *this;
  }
  Fault& with_size(std::uint64_t bytes) { record_size = bytes; return *this; }
  Fault& with_bytes(std::string bytes) { record_bytes = std::move(bytes); return *this; }
  Fault& at(std::uint32_t p) { position = p; return *this; }
};

inline Fault fault(FaultKind kind) {
  Fault f;
  f.kind = kind;
  return f;
}

struct RecordedCall {
  std::string method;
  std::string request;  // serialised zemtra.v1 request; empty for credential exchanges
  bool had_authorization = false;
  grpc::StatusCode status_code = grpc::StatusCode::OK;
};

struct Stats {
  std::uint64_t exchanges = 0;
  std::uint64_t tokens_issued = 0;
  std::map<std::string, std::uint64_t, std::less<>> calls;  // method -> calls that arrived
  std::vector<std::uint32_t> batch_sizes;                   // items of each BatchGet, in order
  std::vector<RecordedCall> recent_calls;                   // the last 256, oldest first
  // std::chrono::steady_clock instants (ns since its epoch, shared by every process on the
  // machine) at which a caller's cancellation cut a delay fault short, in order.
  std::vector<std::int64_t> delays_cancelled_ns;
  std::uint64_t calls_of(std::string_view method) const {
    auto it = calls.find(method);
    return it == calls.end() ? 0 : it->second;
  }
};

class Control {
 public:
  // `address` is HOST:PORT. With a TLS emulator pass its certificate (PEM) as the trusted root;
  // the name checked is "localhost".
  static std::unique_ptr<Control> connect(const std::string& address, const std::string& tls_root_pem = {});
  ~Control();

  lumo::expected<std::uint64_t, std::string> add_fault(const Fault& fault);
  lumo::expected<void, std::string> clear_faults();
  lumo::expected<Stats, std::string> stats();
  lumo::expected<void, std::string> reset_stats();
  lumo::expected<void, std::string> expire_tokens();
  lumo::expected<void, std::string> set_token_lifetime(std::uint64_t seconds);
  // Loads JSON lines as the --data files are loaded; `file_name` decides the index of bare
  // records (logs*, spans*, metric*). Empty tenant/bucket: the emulator's first pair.
  lumo::expected<std::uint64_t, std::string> load_records(std::string_view file_name, std::string_view jsonl,
                                                     std::string_view tenant = {}, std::string_view bucket = {});

 private:
  struct Impl;
  explicit Control(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::emulator
