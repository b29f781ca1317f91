/*
 * Start and stop do nothing, and no State object is ever made.
 */
#include "plugin/telemetry_hook.h"

namespace lumo::plugin {

struct TelemetryHook::State {};

TelemetryHook::TelemetryHook() = default;
TelemetryHook::~TelemetryHook() = default;
void TelemetryHook::start() {}
void TelemetryHook::stop() {}

}  // namespace lumo::plugin
