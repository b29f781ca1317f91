/*
 * Builds the benchmark's requests to the plugin, sends them over gRPC and reduces every reply to
 * an Answer, whose empty failure text means success. A phase first starts the emulator and the
 * plugin, then derives its StoreSettings from the running emulator, since the endpoint is known
 * only then. CallMix::create makes one trace search to learn a trace id, after which call() picks
 * the data, health or resource path by kind. The seeded data and the data queries share one time
 * window, fixed at the first use of seed_end_ms().
 */
#include "bench/soak/soak_calls.h"

#include <cstdio>
#include <cstdlib>

#include "grafana/arrow/reader.h"

namespace lumo::bench::soak {
namespace {

// Given both to the emulator's client in start_store and to the data sources in store_settings;
// the two must agree for the plugin to log in.
constexpr const char* kSecret = "soak-bench-secret";
constexpr std::int64_t kHourMs = 3'600'000;

// Targets as the query editor writes them, over the seeded hour. The log page and the trace
// search stay small, so the soak measures the plugin's handling of many calls rather than
// the emulator scanning.
constexpr const char* kMetricsGrouped =
    R"({"signal":"metrics","metric":"system.cpu.utilization","operation":"mean","groupBy":["host.name"]})";
constexpr const char* kMetricsUngrouped =
    R"({"signal":"metrics","metric":"http.server.duration","operation":"max"})";
constexpr const char* kLogPage = R"({"signal":"logs","limit":100})";
constexpr const char* kLogVolume = R"({"signal":"logs","operation":"count"})";
constexpr const char* kTraceSearch = R"({"signal":"traces","search":"checkout","limit":1000})";
constexpr const char* kLabelValues = "labels?metric=system.cpu.utilization&label=host.name";

// Length-prefixed, so that two different lists of frames never read as the same bytes.
void append_part(std::string& out, const std::string& part) {
  // The parts "ab", "c" become "2:ab1:c", while "a", "bc" become "1:a2:bc"; plain joining would
  // give "abc" for both.
  out += std::to_string(part.size());
  out += ':';
  out += part;
}

// Turns a relative limit into the absolute deadline gRPC wants, counted from this moment. Returns
// the address of the caller's context so it can be used inside the call expression; the context
// must outlive the call and serve only one.
grpc::ClientContext* bounded(grpc::ClientContext& ctx, std::chrono::milliseconds limit) {
  ctx.set_deadline(std::chrono::system_clock::now() + limit);
  return &ctx;
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name; the last return
// covers values outside the enum.
std::string_view kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::MetricsGrouped: return "metrics_grouped";
    case CallKind::MetricsUngrouped: return "metrics_ungrouped";
    case CallKind::LogPage: return "log_page";
    case CallKind::LogVolume: return "log_volume";
    case CallKind::TraceLookup: return "trace_lookup";
    case CallKind::TraceSearch: return "trace_search";
    case CallKind::Health: return "health";
    case CallKind::MetricNames: return "resource_metrics";
    case CallKind::LabelValues: return "resource_labels";
  }
  return "unknown";
}

std::int64_t seed_end_ms() {
  static const std::int64_t end = [] {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Rounds down to the whole minute, then adds half an hour: a first use at 12:34:56 gives
    // 13:04:00, so the seeded hour runs from 12:04:00 to 13:04:00.
    return now - now % 60'000 + kHourMs / 2;
  }();
  return end;
}

lumo::expected<std::unique_ptr<lumo::emulator::EmulatorProcess>, std::string> start_store(
    const std::vector<std::string>& extra, std::chrono::milliseconds timeout) {
  // Serves only to format the client argument; its endpoint is not set, as the emulator is not
  // running yet.
  StoreSettings store;
  store.client_secret = kSecret;
  std::vector<std::string> args{"--client", store.client_arg(), "--seed-end-ms",
                                std::to_string(seed_end_ms())};
  args.insert(args.end(), extra.begin(), extra.end());
  return lumo::emulator::EmulatorProcess::start(args, timeout);
}

lumo::expected<std::unique_ptr<lumo::tools::PluginProcess>, std::string> start_plugin() {
  // LUMO_SOAK_PLUGIN runs another build of the plugin (an earlier one, for a comparison).
  const char* other = std::getenv("LUMO_SOAK_PLUGIN");
  // An empty variable counts as unset, and the built-in path is used.
  return lumo::tools::PluginProcess::start(
      other != nullptr && *other != '\0' ? other : LUMO_PLUGIN_EXECUTABLE, {});
}

StoreSettings store_settings(const lumo::emulator::EmulatorProcess& emu) {
  StoreSettings store;
  store.endpoint = emu.http_endpoint();
  store.client_secret = kSecret;
  return store;
}

// Pads to at least two digits: 7 gives "soak-07", 1023 gives "soak-1023". Any int fits the buffer.
std::string datasource_uid(int index) {
  char uid[32];
  std::snprintf(uid, sizeof uid, "soak-%02d", index);
  return uid;
}

pluginv2::QueryDataRequest data_request(const StoreSettings& store, const std::string& uid,
                                        const std::string& target_json) {
  tools::Target target;
  target.json = target_json;
  // 120 points of 30 s over the hour, as a dashboard panel of ordinary width asks.
  target.max_data_points = 120;
  target.interval_ms = 15'000;
  // Both ends come from the same fixed value, so repeated requests cover exactly the same hour and
  // their answers can be compared byte for byte.
  target.from_ms = seed_end_ms() - kHourMs;
  target.to_ms = seed_end_ms();
  return tools::query_request(store.datasource(uid), {target});
}

// Checks from the outside in, and the first problem found becomes the failure: the call, the
// presence of the target, its error text, its status. A target with status 200 and no frames is a
// success with empty content, so callers must test failure, not content.
Answer data_answer(const grpc::Status& status, const pluginv2::QueryDataResponse& response) {
  Answer out;
  if (!status.ok()) {
    out.failure = "QueryData: " + status.error_message();
    return out;
  }
  auto it = response.responses().find("A");
  if (it == response.responses().end()) {
    out.failure = "no answer for target A";
    return out;
  }
  const pluginv2::DataResponse& target = it->second;
  if (!target.error().empty()) {
    out.failure = "target error: " + target.error();
    return out;
  }
  if (target.status() != 200) {
    out.failure = "target status " + std::to_string(target.status());
    return out;
  }
  for (const auto& frame : target.frames()) append_part(out.content, frame);
  return out;
}

// The stubs are built from the member channel_, because the parameter has been moved from by then.
// This relies on channel_ being declared before them. The trace id stays empty until create()
// fills it.
CallMix::CallMix(std::shared_ptr<grpc::Channel> channel, StoreSettings store)
    : channel_(std::move(channel)),
      store_(std::move(store)),
      data_(pluginv2::Data::NewStub(channel_)),
      diagnostics_(pluginv2::Diagnostics::NewStub(channel_)),
      resources_(pluginv2::Resource::NewStub(channel_)) {}

lumo::expected<CallMix, std::string> CallMix::create(std::shared_ptr<grpc::Channel> channel,
                                                     StoreSettings store) {
  CallMix mix(std::move(channel), std::move(store));
  pluginv2::QueryDataResponse response;
  grpc::ClientContext ctx;
  // Waits for a channel that is still connecting instead of failing at once; the 60 s deadline
  // still bounds the wait.
  ctx.set_wait_for_ready(true);
  auto status = mix.data_->QueryData(bounded(ctx, std::chrono::seconds(60)),
                                     data_request(mix.store_, datasource_uid(0), kTraceSearch),
                                     &response);
  Answer search = data_answer(status, response);
  if (!search.failure.empty()) return lumo::unexpected("trace search: " + search.failure);
  // The lookup cannot throw here, since data_answer has already reported a missing target "A" as a
  // failure.
  const auto& frames = response.responses().at("A").frames();
  if (frames.empty()) return lumo::unexpected(std::string("trace search: no frame"));
  auto table = lumo::grafana::read_arrow_file(frames[0]);
  if (!table) return lumo::unexpected("trace search: unreadable frame: " + table.error());
  for (const auto& field : table->fields) {
    if (field.name == "TraceID" && field.size() > 0) mix.trace_id_ = field.value(0);
  }
  // Covers a missing TraceID column, a column without rows and an empty first value. Without a
  // trace id every later TraceLookup would ask for nothing.
  if (mix.trace_id_.empty()) return lumo::unexpected(std::string("trace search: no trace found"));
  return mix;
}

// Threads may share one CallMix: after create() its members are only read, and each call has its
// own context and response.
Answer CallMix::call(CallKind kind, int datasource, std::chrono::milliseconds limit) const {
  const std::string uid = datasource_uid(datasource);
  switch (kind) {
    case CallKind::Health: return health(uid, limit);
    case CallKind::MetricNames: return resource("metrics", uid, limit);
    case CallKind::LabelValues: return resource(kLabelValues, uid, limit);
    // A new kind that is not a data query needs its own case above, or it would be sent as a query
    // with an empty target.
    default: return query(kind, uid, limit);
  }
}

std::string CallMix::target(CallKind kind) const {
  switch (kind) {
    case CallKind::MetricsGrouped: return kMetricsGrouped;
    case CallKind::MetricsUngrouped: return kMetricsUngrouped;
    case CallKind::LogPage: return kLogPage;
    case CallKind::LogVolume: return kLogVolume;
    // With the id abc this yields {"signal":"traces","traceId":"abc"}.
    case CallKind::TraceLookup: return R"({"signal":"traces","traceId":")" + trace_id_ + R"("})";
    case CallKind::TraceSearch: return kTraceSearch;
    default: return {};
  }
}

Answer CallMix::query(CallKind kind, const std::string& uid,
                      std::chrono::milliseconds limit) const {
  grpc::ClientContext ctx;
  pluginv2::QueryDataResponse response;
  auto status =
      data_->QueryData(bounded(ctx, limit), data_request(store_, uid, target(kind)), &response);
  return data_answer(status, response);
}

Answer CallMix::health(const std::string& uid, std::chrono::milliseconds limit) const {
  pluginv2::CheckHealthRequest req;
  tools::fill_context(req.mutable_plugincontext(), store_.datasource(uid));
  grpc::ClientContext ctx;
  pluginv2::CheckHealthResponse response;
  auto status = diagnostics_->CheckHealth(bounded(ctx, limit), req, &response);
  Answer out;
  if (!status.ok()) {
    out.failure = "CheckHealth: " + status.error_message();
  } else if (response.status() != pluginv2::CheckHealthResponse::OK) {
    out.failure = "health " + std::to_string(response.status()) + ": " + response.message();
  } else {
    // Both texts are length-prefixed, so a change in either, or a shift of text between them,
    // alters the content.
    append_part(out.content, response.message());
    append_part(out.content, response.jsondetails());
  }
  return out;
}

// Reads a streamed reply to its end and joins the body chunks, so the content does not depend on
// how the plugin splits them.
Answer CallMix::resource(const std::string& path_and_query, const std::string& uid,
                         std::chrono::milliseconds limit) const {
  pluginv2::CallResourceRequest req;
  tools::fill_context(req.mutable_plugincontext(), store_.datasource(uid));
  req.set_method("GET");
  // Grafana hands the path without its leading slash and the query string only in the URL.
  req.set_path(path_and_query.substr(0, path_and_query.find('?')));
  req.set_url(path_and_query);
  grpc::ClientContext ctx;
  auto reader = resources_->CallResource(bounded(ctx, limit), req);
  pluginv2::CallResourceResponse message;
  int code = 0;
  std::string body;
  bool first = true;
  while (reader->Read(&message)) {
    // The code is taken from the first message only; later ones just add body. If the stream ends
    // well without a message, code stays 0 and the call is reported as failed.
    if (first) code = message.code();
    first = false;
    body += message.body();
  }
  // Finish comes after Read has returned false, when the stream is drained, and tells a normal end
  // from a broken call or a passed deadline.
  auto status = reader->Finish();
  Answer out;
  if (!status.ok()) {
    out.failure = "CallResource: " + status.error_message();
  } else if (code != 200) {
    out.failure = "resource code " + std::to_string(code) + ": " + body;
  } else {
    append_part(out.content, body);
  }
  return out;
}

}  // namespace lumo::bench::soak
