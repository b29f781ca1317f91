/*
 * Turns each request of a test into one blocking gRPC call on the emulator's control service and
 * hands back plain values or an error text. connect builds the channel and the stub, which Impl
 * keeps so that the header needs no generated code. The other public methods fill a request, pass
 * it to Impl::call with a pointer to the matching stub method, and unpack the reply. Transport
 * failures and refusals by the service reach the caller in the same form.
 */
#include "emulator/control.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdint>

#include "lumo/emulator/v1/control.grpc.pb.h"

namespace lumo::emulator {

namespace ev1 = lumo::emulator::v1;

struct Control::Impl {
  std::unique_ptr<ev1::ControlService::Stub> stub;

  // Req and Resp are named at each call site and Call is deduced from the stub method pointer.
  // Naming Req is what lets an empty request be passed as {}.
  template <class Req, class Resp, class Call>
  lumo::expected<Resp, std::string> call(const Req& req, Call method) {
    // A ClientContext serves a single RPC, so it cannot be kept in Impl and reused. The deadline
    // is an absolute time; an emulator that does not answer within ten seconds becomes an ordinary
    // error.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    Resp resp;
    grpc::Status s = (stub.get()->*method)(&ctx, req, &resp);
    if (!s.ok()) return lumo::unexpected("emulator control call failed: " + s.error_message());
    return resp;
  }
};

Control::Control(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is complete only in this file, and unique_ptr needs the complete type
// to delete it.
Control::~Control() = default;

std::unique_ptr<Control> Control::connect(const std::string& address, const std::string& tls_root_pem) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  grpc::ChannelArguments args;
  // An empty PEM selects a plaintext channel. gRPC connects lazily, so an unreachable address
  // shows up in the first call and not here.
  if (tls_root_pem.empty()) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = tls_root_pem;
    creds = grpc::SslCredentials(ssl);
    args.SetSslTargetNameOverride("localhost");
  }
  auto impl = std::make_unique<Impl>();
  impl->stub = ev1::ControlService::NewStub(grpc::CreateCustomChannel(address, creds, args));
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<Control>(new Control(std::move(impl)));
}

lumo::expected<std::uint64_t, std::string> Control::add_fault(const Fault& f) {
  ev1::Fault req;
  req.set_method(f.method);
  // The kind crosses by number, so the values of FaultKind must stay equal to those of the wire
  // enum: delay travels as 2.
  req.set_kind(static_cast<ev1::FaultKind>(static_cast<int>(f.kind)));
  req.set_times(f.times);
  req.set_skip(f.skip);
  req.set_status_code(static_cast<std::uint32_t>(f.status_code));
  req.set_status_message(f.status_message);
  // Set only when present, so that a fault without a code is not given one.
  if (f.zemtra_code) req.set_zemtra_code(*f.zemtra_code);
  req.set_zemtra_symbol(f.zemtra_symbol);
  req.set_raw_details(f.raw_details);
  req.set_delay_ms(f.delay_ms);
  req.set_tenant(f.tenant);
  req.set_bucket(f.bucket);
  req.set_record_size(f.record_size);
  req.set_record_bytes(f.record_bytes);
  req.set_position(f.position);
  auto r = impl_->call<ev1::Fault, ev1::AddFaultReply>(req, &ev1::ControlService::Stub::AddFault);
  if (!r) return lumo::unexpected(r.error());
  return r->id();
}

lumo::expected<void, std::string> Control::clear_faults() {
  auto r = impl_->call<ev1::ClearFaultsRequest, ev1::ClearFaultsReply>({}, &ev1::ControlService::Stub::ClearFaults);
  if (!r) return lumo::unexpected(r.error());
  return {};
}

lumo::expected<Stats, std::string> Control::stats() {
  auto r = impl_->call<ev1::GetStatsRequest, ev1::Stats>({}, &ev1::ControlService::Stub::GetStats);
  if (!r) return lumo::unexpected(r.error());
  Stats s;
  s.exchanges = r->exchanges();
  s.tokens_issued = r->tokens_issued();
  // Assigned by name: if a method were listed twice, the later count would stand.
  for (const auto& m : r->methods()) s.calls[m.method()] = m.calls();
  s.batch_sizes.assign(r->batch_sizes().begin(), r->batch_sizes().end());
  s.delays_cancelled_ns.assign(r->delays_cancelled_ns().begin(), r->delays_cancelled_ns().end());
  for (const auto& c : r->recent_calls())
    s.recent_calls.push_back(
        {c.method(), c.request(), c.had_authorization(), static_cast<grpc::StatusCode>(c.status_code())});
  return s;
}

lumo::expected<void, std::string> Control::reset_stats() {
  auto r = impl_->call<ev1::ResetStatsRequest, ev1::ResetStatsReply>({}, &ev1::ControlService::Stub::ResetStats);
  if (!r) return lumo::unexpected(r.error());
  return {};
}

lumo::expected<void, std::string> Control::expire_tokens() {
  auto r = impl_->call<ev1::ExpireTokensRequest, ev1::ExpireTokensReply>({}, &ev1::ControlService::Stub::ExpireTokens);
  if (!r) return lumo::unexpected(r.error());
  return {};
}

lumo::expected<void, std::string> Control::set_token_lifetime(std::uint64_t seconds) {
  ev1::SetTokenLifetimeRequest req;
  req.set_seconds(seconds);
  auto r = impl_->call<ev1::SetTokenLifetimeRequest, ev1::SetTokenLifetimeReply>(
      req, &ev1::ControlService::Stub::SetTokenLifetime);
  if (!r) return lumo::unexpected(r.error());
  return {};
}

lumo::expected<std::uint64_t, std::string> Control::load_records(std::string_view file_name, std::string_view jsonl,
                                                            std::string_view tenant, std::string_view bucket) {
  ev1::LoadRecordsRequest req;
  req.set_file_name(std::string(file_name));
  req.set_jsonl(std::string(jsonl));
  req.set_tenant(std::string(tenant));
  req.set_bucket(std::string(bucket));
  auto r = impl_->call<ev1::LoadRecordsRequest, ev1::LoadRecordsReply>(req, &ev1::ControlService::Stub::LoadRecords);
  if (!r) return lumo::unexpected(r.error());
  return r->count();
}

}  // namespace lumo::emulator
