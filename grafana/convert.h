// Conversion between the pluginv2 wire messages and the typed records of backend.h.
#pragma once

#include "grafana/backend.h"
#include "pluginv2/backend.pb.h"

namespace lumo::grafana {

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
