// Response decoding.
//
// Store responses and error details are checked against the zemtra.v1 schema before the
// protobuf runtime fills the message: tags above 32 bits, wire types above 5 and field number 0
// fail; a known field with another wire type fails; unknown fields are skipped by their wire
// type; strings must be UTF-8; messages nest at most 100 levels. A failure names the
// (message, field) pairs it was inside, innermost first, and its cause. That text travels in
// an internal status and is never shown to users.
//
//   auto r = lumo::zemtra::decode<zemtra::v1::QueryIndexResponse>(bytes);
//   if (!r) return grpc::Status(grpc::StatusCode::INTERNAL, r.error());
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "base/expected.h"

namespace lumo::zemtra {

/// \brief The maximum message nesting of a decoded response.
inline constexpr int kDecodeDepthLimit = 100;

/// \brief Decodes `bytes` into `out` (cleared first); on failure `out` is left cleared.
lumo::expected<void, std::string> decode_message(std::string_view bytes,
                                                 google::protobuf::Message& out);

/// \brief Decodes `bytes` as an `M`.
template <class M>
lumo::expected<M, std::string> decode(std::string_view bytes) {
  M m;
  auto r = decode_message(bytes, m);
  if (!r) return lumo::unexpected(std::move(r).error());
  return m;
}

/// \brief The checks of decode_message alone: the same failure texts, nothing built.
lumo::expected<void, std::string> check_message(std::string_view bytes,
                                                const google::protobuf::Descriptor& type);

/// \brief protobuf's parse of bytes that passed check_message, as decode_message ends.
lumo::expected<void, std::string> parse_checked(std::string_view bytes,
                                                google::protobuf::Message& out);

/// \brief A response kept as the wire bytes that passed check_message for `M`, for readers
/// that look at a few fields in place rather than build the whole message tree.
template <class M>
class WireMessage {
 public:
  /// \brief `bytes` when they pass the checks for `M`; else decode<M>'s failure text.
  static lumo::expected<WireMessage, std::string> check(std::string bytes) {
    auto r = check_message(bytes, *M::descriptor());
    if (!r) return lumo::unexpected(std::move(r).error());
    return WireMessage(std::move(bytes));
  }

  std::string_view bytes() const { return bytes_; }

  /// \brief The message tree, as decode<M> gives it.
  lumo::expected<void, std::string> parse(M& out) const { return parse_checked(bytes_, out); }

 private:
  explicit WireMessage(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string bytes_;
};

}  // namespace lumo::zemtra
