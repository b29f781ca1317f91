// libFuzzer target: arbitrary bytes as Zemtra store answers.
//
// The first byte picks what the rest is fed to: a QueryIndexResponse, a BatchGetResponse, an
// AccessToken, gRPC status details (the error model), or a double for the
// canonical float writer. Checked properties:
//   - decoding never crashes, and what decodes re-encodes into bytes that decode again to the
//     same message;
//   - every status reduces to a NativeQueryFailure whose summary is one of the documented forms,
//     and a store code is present only when it is recognised;
//   - a finite double's canonical JSON reads back as the same double.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "zemtra/decode.h"
#include "zemtra/errors.h"
#include "zemtra/typed_json_query.h"
#include "zemtra/v1/credentials.pb.h"
#include "zemtra/v1/errors.pb.h"
#include "zemtra/v1/index.pb.h"
#include "zemtra/v1/objects.pb.h"

namespace {

namespace v1 = ::zemtra::v1;
using namespace lumo::zemtra;

template <class M>
void round_trip(std::string_view bytes) {
  auto m = decode<M>(bytes);
  if (!m) return;
  const std::string again = m->SerializeAsString();
  auto m2 = decode<M>(again);
  if (!m2 || m2->SerializeAsString() != again) std::abort();
}

void status_details(std::string_view rest) {
  if (rest.empty()) return;
  const auto code = static_cast<grpc::StatusCode>(static_cast<unsigned char>(rest[0]) % 17);
  if (code == grpc::StatusCode::OK) return;  // an OK status is not a failure
  const std::string details(rest.substr(1));
  const grpc::Status status(code, "fuzz", details);

  const Error e = index_failure(status);
  const NativeQueryFailure* f = e.native_query();
  if (f == nullptr || f->rpc_code != code) std::abort();
  if (f->zemtra_code && !is_recognised_store_code(*f->zemtra_code)) std::abort();
  const std::string summary = failure_summary(e);
  std::string expected = "RPC " + std::string(status_code_name(code));
  if (f->zemtra_code) expected += ", Zemtra error " + std::to_string(*f->zemtra_code);
  if (summary != expected) std::abort();

  auto decoded = decode<v1::ZemtraError>(details);
  if (f->zemtra_code && (!decoded || decoded->code() != *f->zemtra_code)) std::abort();

  const Error read = object_read_failure(status);
  if (read.message != "Zemtra selected-record read failed (" +
                          std::string(status_code_name(code)) + ")") {
    std::abort();
  }
  if (failure_summary(read) != "connection or query processing failed") std::abort();
}

void canonical_double(std::string_view rest) {
  if (rest.size() < sizeof(double)) return;
  double d;
  std::memcpy(&d, rest.data(), sizeof d);
  auto json = canonical_json(PredicateScalar::float64(d));
  if (!std::isfinite(d)) {
    if (json || json.error() != PredicateError::non_finite_float) std::abort();
    return;
  }
  if (!json) std::abort();
  const double back = std::strtod(json->c_str(), nullptr);
  if (std::memcmp(&back, &d, sizeof d) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: round_trip<v1::QueryIndexResponse>(rest); break;
    case 1: round_trip<v1::BatchGetResponse>(rest); break;
    case 2: round_trip<v1::AccessToken>(rest); break;
    case 3: status_details(rest); break;
    case 4: round_trip<v1::ZemtraError>(rest); break;
    case 5: canonical_double(rest); break;
  }
  return 0;
}
