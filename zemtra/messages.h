// Every fixed message text of the store client, in one place.
//
// Documented texts are used as they stand; the others are ours and never carry a
// secret (client secret, bearer token) or outside bytes.
#pragma once

#include <string_view>

namespace lumo::zemtra::msg {

// A unary call that completed without a response message.
inline constexpr std::string_view kMissingResponse = "Missing response message.";

// The endpoint rule.
inline constexpr std::string_view kEndpointRule =
    "Zemtra credentials and bearer tokens require HTTPS; plaintext HTTP is allowed only for a "
    "numeric loopback address";

// Summaries.
inline constexpr std::string_view kSummaryPrefix = "RPC ";
inline constexpr std::string_view kSummaryStoreCode = ", Zemtra error ";
inline constexpr std::string_view kConnectionOrQueryFailed = "connection or query processing failed";
inline constexpr std::string_view kObjectReadFailedPrefix = "Zemtra selected-record read failed (";

// Ours: wordings nobody else fixes.
inline constexpr std::string_view kInvalidEndpointUri = "Zemtra endpoint is not a valid URI";
inline constexpr std::string_view kEndpointHasNoHost = "Zemtra endpoint has no host";
inline constexpr std::string_view kEndpointBadPort = "Zemtra endpoint has an invalid port";
inline constexpr std::string_view kIdentityRequired = "Zemtra connection fields are required";
inline constexpr std::string_view kTrustStoreUnavailable = "TLS trust store could not be loaded";
inline constexpr std::string_view kConnectFailed = "could not connect to the Zemtra endpoint";
inline constexpr std::string_view kConnectTimedOut = "connecting to the Zemtra endpoint timed out";
inline constexpr std::string_view kConnectionNotOpen = "Zemtra connection is not open";
inline constexpr std::string_view kExchangeFailed = "Zemtra credentials exchange failed";
inline constexpr std::string_view kExchangeTimedOut = "Zemtra credentials exchange timed out";
inline constexpr std::string_view kInvalidHeaderValue =
    "Zemtra bearer token is not a valid header value";
inline constexpr std::string_view kDeadlineExceeded = "Zemtra call deadline exceeded";
inline constexpr std::string_view kResponseTooLarge = "Zemtra response exceeds the message size limit";
inline constexpr std::string_view kEncodeFailed = "Zemtra request could not be encoded";

}  // namespace lumo::zemtra::msg
