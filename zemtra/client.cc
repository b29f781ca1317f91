/*
 * Sends zemtra.v1 requests as unary gRPC calls over a channel the caller supplies and turns each
 * answer into a typed message or a status. A client method hands its method path, size limit and
 * reader to typed_call, which serializes the request, lets unary_call carry the raw bytes, and
 * applies the reader to the body. unary_call gives each call a completion queue of its own and
 * waits in short slices, so that a cancelled caller is noticed meanwhile.
 */
#include "zemtra/client.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "base/cancel.h"
#include "zemtra/decode.h"
#include "zemtra/messages.h"

namespace lumo::zemtra {
namespace {

// Carries over the time left: a deadline 300 ms ahead becomes system now plus 300 ms, and a past
// one stays past. Callers test for kNoDeadline first, because adding that span to the system time
// would overflow.
std::chrono::system_clock::time_point to_system(Deadline d) {
  const auto left = d - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

// One call of `method` whose answer `read` turns into the call's result; a body `read` refuses
// becomes an INTERNAL status with its text.
template <class Request, class Read>
auto typed_call(const std::shared_ptr<grpc::Channel>& channel, std::string_view method,
                const Request& request, std::string_view authorization, Deadline deadline,
                std::size_t max_receive_bytes, Read read)
    -> lumo::expected<typename std::invoke_result_t<Read, std::string>::value_type, grpc::Status> {
  std::string body;
  if (!request.SerializeToString(&body)) {
    return lumo::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, std::string(msg::kEncodeFailed)));
  }
  auto raw = unary_call(channel, method, body, authorization, deadline, max_receive_bytes);
  // The status of a failed call passes through untouched, so its code, message and binary details
  // reach the caller.
  if (!raw) return lumo::unexpected(std::move(raw).error());
  auto decoded = read(*std::move(raw));
  if (!decoded) {
    return lumo::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, std::move(decoded).error()));
  }
  return *std::move(decoded);
}

template <class Response>
lumo::expected<Response, std::string> decode_bytes(std::string bytes) {
  return decode<Response>(bytes);
}

// See kReconnectWait in client.h.
void reconnect_if_failed(grpc::Channel& channel, Deadline deadline) {
  // Asking for the state also starts an idle channel connecting; in every state but transient
  // failure the call goes ahead without waiting.
  if (channel.GetState(/*try_to_connect=*/true) != GRPC_CHANNEL_TRANSIENT_FAILURE) return;
  grpc::experimental::ChannelResetConnectionBackoff(&channel);
  auto until = std::chrono::system_clock::now() + kReconnectWait;
  // A deadline 300 ms away cuts the wait to 300 ms; one 5 s away leaves the full second.
  if (deadline != kNoDeadline) until = std::min(until, to_system(deadline));
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  // An attempt passes through several states, so each change is read again until READY, the time
  // limit or cancellation. How the wait ended is not reported: the call itself then gets the
  // status.
  while (state != GRPC_CHANNEL_READY && await_state_change(channel, state, until)) {
    state = channel.GetState(/*try_to_connect=*/true);
  }
}

grpc::Status cancelled_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, std::string(kCallCancelled));
}

// Waits for the call's one completion, cancelling the call as soon as the call this thread
// serves is cancelled; the store then sees its call cancelled within one poll interval.
// Returns whether the call was cancelled that way.
bool await_completion(grpc::CompletionQueue& cq, grpc::ClientContext& context) {
  bool cancelled = false;
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const auto slice = std::chrono::system_clock::now() + kCancelPollInterval;
    const auto result = cq.AsyncNext(&tag, &ok, slice);
    // With one operation queued, tag and ok add nothing; the outcome is in the status given to
    // Finish. After TryCancel the loop still waits for this event, because gRPC may write to
    // unary_call's local buffer and status until then.
    if (result != grpc::CompletionQueue::TIMEOUT) return cancelled;
    if (!cancelled && call_cancelled()) {
      context.TryCancel();
      cancelled = true;
    }
  }
}

}  // namespace

bool await_state_change(grpc::Channel& channel, grpc_connectivity_state state,
                        std::chrono::system_clock::time_point until) {
  while (!call_cancelled()) {
    const auto now = std::chrono::system_clock::now();
    if (now >= until) return false;
    // A slice that runs out unchanged only leads back to the cancellation check; the real limit is
    // tested above.
    if (channel.WaitForStateChange(state, std::min(until, now + kCancelPollInterval))) return true;
  }
  return false;
}

bool is_valid_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // The header rule refuses control bytes other than tab, and DEL. gRPC C++ refuses every byte
    // outside 0x20-0x7E in a text metadata value, and answers one by aborting the process
    // (after logging the value): tab and non-ASCII bytes are refused here too.
    if (c < 0x20 || c > 0x7E) return false;
  }
  // An empty value passes, which lets calls without authorization through unary_call's check.
  return true;
}

lumo::expected<std::string, grpc::Status> unary_call(const std::shared_ptr<grpc::Channel>& channel,
                                                     std::string_view method,
                                                     const std::string& request,
                                                     std::string_view authorization,
                                                     Deadline deadline,
                                                     std::size_t max_receive_bytes) {
  if (!is_valid_header_value(authorization)) {
    return lumo::unexpected(
        grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(msg::kInvalidHeaderValue)));
  }
  if (call_cancelled()) return lumo::unexpected(cancelled_status());
  reconnect_if_failed(*channel, deadline);
  grpc::ClientContext context;
  if (deadline != kNoDeadline) context.set_deadline(to_system(deadline));
  if (!authorization.empty()) context.AddMetadata("authorization", std::string(authorization));

  grpc::Slice slice(request);
  grpc::ByteBuffer request_buffer(&slice, 1);
  grpc::ByteBuffer response_buffer;
  grpc::Status status;

  grpc::CompletionQueue cq;
  {
    grpc::GenericStub stub(channel);
    auto call = stub.PrepareUnaryCall(&context, std::string(method), request_buffer, &cq);
    call->StartCall();
    call->Finish(&response_buffer, &status, reinterpret_cast<void*>(1));
    // A cancellation made while waiting wins over whatever status Finish stored, even an OK that
    // arrived just before TryCancel.
    if (await_completion(cq, context)) status = cancelled_status();
  }
  // gRPC requires a queue to be shut down and drained before it is destroyed. The call's one event
  // is already taken, so Next has only the shutdown to report.
  cq.Shutdown();
  {
    void* tag = nullptr;
    bool ok = false;
    while (cq.Next(&tag, &ok)) {
    }
  }

  if (!status.ok()) return lumo::unexpected(std::move(status));
  if (!response_buffer.Valid()) {
    return lumo::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(msg::kMissingResponse)));
  }
  // Zero means no limit of this call's own; the channel's still holds. Under the 4 MiB limit a
  // body of 4,194,304 bytes passes and one of 4,194,305 is refused, after it has been received.
  if (max_receive_bytes != 0 && response_buffer.Length() > max_receive_bytes) {
    return lumo::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                         std::string(msg::kResponseTooLarge)));
  }
  std::vector<grpc::Slice> slices;
  if (!response_buffer.Dump(&slices).ok()) {
    return lumo::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, std::string(msg::kMissingResponse)));
  }
  std::string out;
  out.reserve(response_buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

lumo::expected<::zemtra::v1::AccessToken, grpc::Status> CredentialClient::exchange_client_credentials(
    const ::zemtra::v1::ExchangeClientCredentialsRequest& request, Deadline deadline) const {
  // A channel from open_connection accepts up to 72 MiB, so the smaller credentials limit has to
  // be applied per call.
  return typed_call(channel_, kExchangeMethod, request, {}, deadline,
                    kDefaultMaxReceiveMessageBytes, decode_bytes<::zemtra::v1::AccessToken>);
}

lumo::expected<::zemtra::v1::QueryIndexResponse, grpc::Status> IndexClient::query_index(
    const ::zemtra::v1::QueryIndexRequest& request, std::string_view authorization,
    Deadline deadline) const {
  return typed_call(channel_, kQueryIndexMethod, request, authorization, deadline, 0,
                    decode_bytes<::zemtra::v1::QueryIndexResponse>);
}

lumo::expected<WireMessage<::zemtra::v1::QueryIndexResponse>, grpc::Status>
IndexClient::query_index_wire(const ::zemtra::v1::QueryIndexRequest& request,
                              std::string_view authorization, Deadline deadline) const {
  // Differs from query_index only in the reader, whose result type makes typed_call return a
  // WireMessage.
  return typed_call(channel_, kQueryIndexMethod, request, authorization, deadline, 0,
                    WireMessage<::zemtra::v1::QueryIndexResponse>::check);
}

lumo::expected<::zemtra::v1::BatchGetResponse, grpc::Status> ObjectClient::batch_get(
    const ::zemtra::v1::BatchGetRequest& request, std::string_view authorization,
    Deadline deadline) const {
  return typed_call(channel_, kBatchGetMethod, request, authorization, deadline, 0,
                    decode_bytes<::zemtra::v1::BatchGetResponse>);
}

}  // namespace lumo::zemtra
