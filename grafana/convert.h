// Conversion between the pluginv2 wire messages and the typed records of backend.h.
#pragma once

#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "grafana/backend.h"
#include "pluginv2/backend.pb.h"

namespace lumo::grafana {

/// \brief The dotted path of the first text field of `message` (nested messages and map
/// entries included) that is not valid UTF-8, or nothing. Such a request is refused before it
/// is converted: every text of the protocol is UTF-8, and the data source would otherwise
/// carry the bytes into JSON and frames.
std::optional<std::string> invalid_text_field(const google::protobuf::Message& message);

/// \brief The message that refusal carries.
std::string invalid_text_message(const std::string& field);

QueryDataRequest from_proto(const pluginv2::QueryDataRequest& in);
CheckHealthRequest from_proto(const pluginv2::CheckHealthRequest& in);
CallResourceRequest from_proto(const pluginv2::CallResourceRequest& in);
PluginContext from_proto(const pluginv2::PluginContext& in);

/// Frames are written as Arrow IPC files; a frame that cannot be written fails its own target
/// (status 500) instead of the whole response. A frame without refId gets the target's.
void to_proto(const QueryDataResponse& in, pluginv2::QueryDataResponse* out);
void to_proto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out);
void to_proto(const CallResourceResponse& in, pluginv2::CallResourceResponse* out);

}  // namespace lumo::grafana
