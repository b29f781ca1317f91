/*
 * Holds scripted faults and call statistics for the emulator, and parses the text form of a fault.
 * A spec such as "*:fail:times=2" becomes a FaultSpec through parse_fault_spec, add stores it as a
 * rule, and take returns the faults due for one call while advancing the counters of the rules it
 * matches. CallStats separately accumulates what happened to calls and copies it out as one
 * message. Each of the two classes guards its state with its own mutex, so a snapshot is
 * consistent in itself but not with the fault plan.
 */
#include "emulator/faults.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>

namespace lumo::emulator {

using lumo::emulator::v1::FaultKind;

// Ids keep rising across clear, so an id handed out earlier is not reused for a later rule.
std::uint64_t FaultPlan::add(FaultSpec fault) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  rules_.push_back(Rule{id, std::move(fault)});
  return id;
}

void FaultPlan::clear() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

// Call this once per request: it consumes skip and times counts as it matches. Several rules can
// fire for the same call, in the order they were added. The result holds copies, so the caller can
// act on them after the lock is released and the rules are erased.
std::vector<FaultSpec> FaultPlan::take(std::string_view method) {
  std::lock_guard lock(mu_);
  std::vector<FaultSpec> out;
  for (auto& r : rules_) {
    // An empty method matches every call.
    if (!r.fault.method().empty() && r.fault.method() != method) continue;
    // Only calls matching the method advance seen. With skip=2 and times=1, the first two see 0
    // and 1 and pass through; the third sees 2 and fires.
    if (r.seen++ < r.fault.skip()) continue;
    if (r.fault.times() != 0 && r.used >= r.fault.times()) continue;
    ++r.used;
    out.push_back(r.fault);
  }
  // Rules are erased after the loop because erasing inside it would invalidate the iteration. A
  // times of 0 means no limit, so such a rule stays until clear.
  std::erase_if(rules_, [](const Rule& r) { return r.fault.times() != 0 && r.used >= r.fault.times(); });
  return out;
}

void CallStats::record(std::string_view method, std::string request, bool had_authorization,
                       grpc::StatusCode status_code, int batch_size) {
  std::lock_guard lock(mu_);
  auto it = calls_.find(method);
  if (it == calls_.end()) it = calls_.emplace(std::string(method), 0).first;
  ++it->second;
  // A negative batch_size marks a call without a batch; zero is recorded as a real, empty batch.
  if (batch_size >= 0) batch_sizes_.push_back(static_cast<std::uint32_t>(batch_size));
  lumo::emulator::v1::RecordedCall call;
  call.set_method(std::string(method));
  call.set_request(std::move(request));
  call.set_had_authorization(had_authorization);
  call.set_status_code(static_cast<std::uint32_t>(status_code));
  recent_.push_back(std::move(call));
  // Only the latest 256 calls keep their details, while the per-method totals continue to count
  // the dropped ones.
  if (recent_.size() > 256) recent_.pop_front();
}

void CallStats::count_token_issued() {
  std::lock_guard lock(mu_);
  ++tokens_issued_;
}

void CallStats::record_delay_cancelled(std::int64_t steady_ns) {
  std::lock_guard lock(mu_);
  delays_cancelled_ns_.push_back(steady_ns);
}

// Exchange calls appear twice, in the exchanges total and in the per-method list, since both come
// from calls_.
lumo::emulator::v1::Stats CallStats::snapshot() const {
  std::lock_guard lock(mu_);
  lumo::emulator::v1::Stats s;
  auto ex = calls_.find(kExchangeMethod);
  s.set_exchanges(ex == calls_.end() ? 0 : ex->second);
  s.set_tokens_issued(tokens_issued_);
  for (const auto& [m, n] : calls_) {
    auto* ms = s.add_methods();
    ms->set_method(m);
    ms->set_calls(n);
  }
  for (std::uint32_t b : batch_sizes_) s.add_batch_sizes(b);
  for (const auto& c : recent_) *s.add_recent_calls() = c;
  for (std::int64_t ns : delays_cancelled_ns_) s.add_delays_cancelled_ns(ns);
  return s;
}

void CallStats::reset() {
  std::lock_guard lock(mu_);
  calls_.clear();
  tokens_issued_ = 0;
  batch_sizes_.clear();
  delays_cancelled_ns_.clear();
  recent_.clear();
}

namespace {

struct KindName {
  FaultKind kind;
  std::string_view name;
};

// Read in both directions, by parse_fault_spec and fault_kind_name, so a new kind needs an entry
// here to be parsed or named.
constexpr KindName kKinds[] = {
    {lumo::emulator::v1::FAULT_KIND_FAIL, "fail"},
    {lumo::emulator::v1::FAULT_KIND_DELAY, "delay"},
    {lumo::emulator::v1::FAULT_KIND_WRONG_OWNER, "wrong_owner"},
    {lumo::emulator::v1::FAULT_KIND_NO_ADDRESS, "no_address"},
    {lumo::emulator::v1::FAULT_KIND_NEXT_PAGE_TOKEN, "next_page_token"},
    {lumo::emulator::v1::FAULT_KIND_BUCKET_PAGE_TOKEN, "bucket_page_token"},
    {lumo::emulator::v1::FAULT_KIND_OVERSIZE_RECORD, "oversize_record"},
    {lumo::emulator::v1::FAULT_KIND_REPLACE_RECORD, "replace_record"},
    {lumo::emulator::v1::FAULT_KIND_DUPLICATE_OUTCOME, "duplicate_outcome"},
    {lumo::emulator::v1::FAULT_KIND_MISSING_OUTCOME, "missing_outcome"},
    {lumo::emulator::v1::FAULT_KIND_EXTRA_OUTCOME, "extra_outcome"},
    {lumo::emulator::v1::FAULT_KIND_REVERSE_OUTCOMES, "reverse_outcomes"},
    {lumo::emulator::v1::FAULT_KIND_OUTCOME_INDEX_OUT_OF_RANGE, "outcome_index_out_of_range"},
    {lumo::emulator::v1::FAULT_KIND_READ_FAILURE, "read_failure"},
    {lumo::emulator::v1::FAULT_KIND_EMPTY_OUTCOME, "empty_outcome"},
    {lumo::emulator::v1::FAULT_KIND_EXTRA_FACET_BUCKETS, "extra_facet_buckets"},
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "5x" and an empty value are both rejected.
  return ec == std::errc() && p == text.data() + text.size();
}

// Turns "0aff" into the bytes 0x0a and 0xff. Empty text succeeds with no bytes; on failure out may
// already hold the leading bytes.
bool parse_hex(std::string_view text, std::string& out) {
  if (text.size() % 2) return false;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, v, 16);
    if (ec != std::errc() || p != text.data() + i + 2) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "unspecified";
}

// Grammar is METHOD:KIND[:key=value,...]. Parameters are not checked against the kind, and a
// repeated key takes its last value.
lumo::expected<FaultSpec, std::string> parse_fault_spec(std::string_view spec) {
  FaultSpec f;
  std::size_t c1 = spec.find(':');
  if (c1 == std::string_view::npos) return lumo::unexpected(std::string("fault needs METHOD:KIND"));
  std::string_view method = spec.substr(0, c1);
  std::string_view rest = spec.substr(c1 + 1);
  std::size_t c2 = rest.find(':');
  std::string_view kind = rest.substr(0, c2);
  // Only the first two colons split the spec, so parameter values may contain colons.
  std::string_view params = c2 == std::string_view::npos ? std::string_view{} : rest.substr(c2 + 1);
  if (method != "*" && method != kExchangeMethod && method != kQueryIndexMethod && method != kBatchGetMethod)
    return lumo::unexpected("unknown fault method " + std::string(method));
  // For "*" the method stays empty, which take treats as a match for any call.
  if (method != "*") f.set_method(std::string(method));
  auto k = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const KindName& n) { return n.name == kind; });
  if (k == std::end(kKinds)) return lumo::unexpected("unknown fault kind " + std::string(kind));
  f.set_kind(k->kind);
  // A fault fires once unless times says otherwise; times=0 makes it unlimited.
  f.set_times(1);
  while (!params.empty()) {
    std::size_t comma = params.find(',');
    std::string_view kv = params.substr(0, comma);
    // Commas always separate parameters, so a message cannot contain one. A single trailing comma
    // is accepted because nothing remains to parse.
    params = comma == std::string_view::npos ? std::string_view{} : params.substr(comma + 1);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return lumo::unexpected("fault parameter needs key=value: " + std::string(kv));
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    bool ok = true;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    // Setters run before ok is tested; a bad value still never escapes, because the error return
    // below discards f. The bound of 16 on code is the highest standard gRPC status code.
    if (key == "times") { ok = parse_number(value, u32); f.set_times(u32); }
    else if (key == "skip") { ok = parse_number(value, u32); f.set_skip(u32); }
    else if (key == "code") { ok = parse_number(value, u32) && u32 <= 16; f.set_status_code(u32); }
    else if (key == "message") f.set_status_message(std::string(value));
    else if (key == "zemtra") { ok = parse_number(value, i32); f.set_zemtra_code(i32); }
    else if (key == "symbol") f.set_zemtra_symbol(std::string(value));
    else if (key == "details_hex") { std::string raw; ok = parse_hex(value, raw); f.set_raw_details(raw); }
    else if (key == "delay_ms") { ok = parse_number(value, u32); f.set_delay_ms(u32); }
    else if (key == "tenant") f.set_tenant(std::string(value));
    else if (key == "bucket") f.set_bucket(std::string(value));
    else if (key == "size") { ok = parse_number(value, u64); f.set_record_size(u64); }
    else if (key == "bytes") f.set_record_bytes(std::string(value));
    else if (key == "position") { ok = parse_number(value, u32); f.set_position(u32); }
    else return lumo::unexpected("unknown fault parameter " + std::string(key));
    if (!ok) return lumo::unexpected("invalid value for fault parameter " + std::string(key));
  }
  return f;
}

}  // namespace lumo::emulator
