// A tiny program that sets telemetry up exactly as the plugin does and records the phases of
// one data request with two targets, so that tests can look at its standard error and at what
// reaches a collector. The profiling switch is read once per process, hence a process per case.
//
//   lumo_profiling_probe <report-file>
//
// The report file gets "telemetry=<0|1> next_request_id=<n> next_phase_id=<n>".
#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "access/profiling.h"
#include "plugin/telemetry.h"

using namespace lumo::access;

namespace {

void library_noise() {
  // What another library might send through the same facility: never ours to show.
  const std::array<Field, 1> fields{{{"token", FieldValue::of_text("noise-not-for-output")}}};
  emit_event(EventRecord{"other_lib", Level::error, "library diagnostics", fields, nullptr});
  if (Subscriber* sub = installed_subscriber()) {
    SpanRef span = sub->open_span(SpanOpen{"other_lib", Level::error, "other_span", {}, nullptr});
    if (span != nullptr) sub->close_span(span);
  }
}

int run_target(const QueryContext& ctx, bool fail) {
  auto target = start_phase(ctx, "grafana_target");
  {
    auto native = start_phase(ctx, "native_query");
    record_phase_event(native, "end", fail ? "error" : "ok");
    finish_phase(native);
  }
  if (fail) return 1;  // the target phase is dropped unfinished
  record_phase_event(target, "end", "ok");
  finish_phase(target);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto telemetry = lumo::plugin::init_telemetry();
  library_noise();
  {
    auto connect = start_phase(QueryContext{}, "datasource_connect");
    record_phase_event(connect, "end", "ok");
    finish_phase(connect);
  }
  run_in_query_scope([](const QueryContext& ctx) { return run_target(ctx, false); });
  run_in_query_scope([](const QueryContext& ctx) { return run_target(ctx, true); });
  if (telemetry) telemetry->shutdown(std::chrono::seconds(10));

  if (argc > 1) {
    const auto counters = profiling_counters();
    if (FILE* f = std::fopen(argv[1], "w")) {
      std::fprintf(f, "telemetry=%d next_request_id=%llu next_phase_id=%llu\n", telemetry ? 1 : 0,
                   static_cast<unsigned long long>(counters.next_request_id),
                   static_cast<unsigned long long>(counters.next_phase_id));
      std::fclose(f);
    }
  }
  return 0;
}
