/*
 * Carries out the chosen command: four functions make one gRPC call each on the channel of a
 * running plugin, print the answer and turn it into an exit status of 0 or 1. Query answers are
 * decoded frame by frame from Arrow bytes, then shown as a table or added to a JSON text that is
 * printed once it is complete. The diagnosis needs no plugin; it decodes the settings with the
 * plugin's own functions and hands the resulting store configuration to the diagnose steps.
 */
#include "tools/lumo_host_commands.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "grafana/arrow/reader.h"
#include "json/writer.h"
#include "pluginv2/backend.grpc.pb.h"
#include "plugin/connection_cache.h"
#include "plugin/settings.h"
#include "tools/diagnose.h"
#include "tools/lumo_host_request.h"

namespace lumo::tools::host {
namespace {

// Prints a frame's name, its fields with their labels and config, and then at most max_rows rows.
// With 25 rows and a limit of 20, it ends with "... 5 more rows"; a limit of 0 leaves just the
// heading, the fields and that count.
void print_frame_table(const lumo::grafana::ReadFrame& f, std::size_t max_rows) {
  // A missing key reads as empty text, which is how the optional meta line below is left out.
  auto meta = [&](const char* k) {
    auto it = f.metadata.find(k);
    return it == f.metadata.end() ? std::string() : it->second;
  };
  std::cout << "  frame \"" << meta("name") << "\" (" << f.rows << " rows)\n";
  if (!meta("meta").empty()) std::cout << "    meta: " << meta("meta") << "\n";
  for (const auto& field : f.fields) {
    std::cout << "    field \"" << field.name << "\" " << field.type
              << (field.nullable ? " nullable" : "");
    if (auto it = field.metadata.find("labels"); it != field.metadata.end()) {
      std::cout << " labels " << it->second;
    }
    if (auto it = field.metadata.find("config"); it != field.metadata.end()) {
      std::cout << " config " << it->second;
    }
    std::cout << "\n";
  }
  std::size_t rows = std::min(f.rows, max_rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::cout << "    |";
    for (const auto& field : f.fields) {
      // A field shorter than the frame's row count gives empty cells instead of a read past its
      // end.
      std::string v = r < field.size() ? field.value(r) : "";
      // Cells longer than 60 bytes are cut to 57 plus three dots, so the result is 60 again.
      if (v.size() > 60) v = v.substr(0, 57) + "...";
      std::cout << " " << v << " |";
    }
    std::cout << "\n";
  }
  if (f.rows > rows) std::cout << "    ... " << (f.rows - rows) << " more rows\n";
}

// Unlike the table, this writes every value of each field, whatever the row limit. Values are laid
// out by field, not by row.
void frame_json(lumo::json::Writer& w, const lumo::grafana::ReadFrame& f) {
  w.begin_object();
  w.key("metadata");
  w.begin_object();
  for (const auto& [k, v] : f.metadata) w.member(k, v);
  w.end_object();
  w.key("rows");
  w.uint64(f.rows);
  w.key("fields");
  w.begin_array();
  for (const auto& field : f.fields) {
    w.begin_object();
    w.member("name", field.name);
    w.member("type", field.type);
    w.key("nullable");
    w.boolean(field.nullable);
    w.key("metadata");
    w.begin_object();
    for (const auto& [k, v] : field.metadata) w.member(k, v);
    w.end_object();
    w.key("values");
    w.begin_array();
    for (std::size_t i = 0; i < field.size(); ++i) {
      // Nulls are told apart by the validity flags, so an empty string stays a string. Other
      // values are written as JSON strings, numbers included.
      if (!field.valid[i]) {
        w.null();
      } else {
        w.string(field.value(i));
      }
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

}  // namespace

int run_query(const Options& o, const pluginv2::QueryDataRequest& req, lumo::tools::PluginProcess& p) {
  pluginv2::Data::Stub stub(p.channel());
  grpc::ClientContext ctx;
  // Without a deadline a gRPC call may wait for ever on a plugin that hangs.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(300));
  pluginv2::QueryDataResponse resp;
  grpc::Status st = stub.QueryData(&ctx, req, &resp);
  std::string out;
  lumo::json::Writer w(out);
  if (!st.ok()) {
    if (o.json) {
      w.begin_object();
      w.key("grpcCode");
      w.int64(st.error_code());
      w.member("grpcMessage", st.error_message());
      w.end_object();
      std::cout << out << "\n";
    } else {
      std::cout << "QueryData refused: gRPC code " << st.error_code() << ": " << st.error_message()
                << "\n";
    }
    return 1;
  }
  if (o.json) {
    w.begin_object();
    w.key("responses");
    w.begin_array();
  }
  // Print in request order: the protocol map has none of its own.
  int rc = 0;
  for (const auto& q : req.queries()) {
    // The lookup goes by refId, so two queries with the same refId would both print the same
    // answer.
    auto it = resp.responses().find(q.refid());
    if (it == resp.responses().end()) {
      rc = 1;  // a target without an answer failed as surely as one with an error
      continue;
    }
    const auto& dr = it->second;
    // Status 0 is what an unset protobuf field reads as, so it counts as success like 200. An
    // error text fails the target whatever its status: 200 with an error still gives 1.
    if (!dr.error().empty() || (dr.status() != 0 && dr.status() != 200)) rc = 1;
    if (o.json) {
      w.begin_object();
      w.member("refId", q.refid());
      w.key("status");
      w.int64(dr.status());
      if (!dr.error().empty()) w.member("error", dr.error());
      w.key("frames");
      w.begin_array();
    } else {
      std::cout << "== " << q.refid() << " (status " << dr.status() << ")";
      if (!dr.error().empty()) std::cout << " error: " << dr.error();
      std::cout << "\n";
    }
    for (const auto& bytes : dr.frames()) {
      // A frame that cannot be decoded ends the command at once with status 1. The JSON text is
      // still unprinted at that point, so standard output gets no half-finished object.
      auto frame = lumo::grafana::read_arrow_file(bytes);
      if (!frame) {
        std::cerr << "cannot read frame: " << frame.error() << "\n";
        return 1;
      }
      if (o.json) {
        frame_json(w, *frame);
      } else {
        print_frame_table(*frame, o.max_rows);
      }
    }
    if (o.json) {
      w.end_array();
      w.end_object();
    }
  }
  if (o.json) {
    w.end_array();
    w.end_object();
    std::cout << out << "\n";
  }
  return rc;
}

int run_health(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CheckHealthRequest req;
  fill_context(o, req.mutable_plugincontext());
  pluginv2::Diagnostics::Stub stub(p.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  pluginv2::CheckHealthResponse resp;
  grpc::Status st = stub.CheckHealth(&ctx, req, &resp);
  if (!st.ok()) {
    std::cout << "CheckHealth refused: gRPC code " << st.error_code() << ": " << st.error_message()
              << "\n";
    return 1;
  }
  static const char* names[] = {"UNKNOWN", "OK", "ERROR"};
  // The range test keeps a status number that the table does not know from indexing past its end;
  // such a status prints as "?".
  const char* status = resp.status() >= 0 && resp.status() <= 2 ? names[resp.status()] : "?";
  if (o.json) {
    std::string out;
    lumo::json::Writer w(out);
    w.begin_object();
    w.member("status", status);
    w.member("message", resp.message());
    w.member("jsonDetails", resp.jsondetails());
    w.end_object();
    std::cout << out << "\n";
  } else {
    std::cout << "health: " << status << ": " << resp.message() << "\n";
  }
  // UNKNOWN fails just as ERROR does; only OK gives 0.
  return resp.status() == pluginv2::CheckHealthResponse::OK ? 0 : 1;
}

// Shows the size of the metrics payload, not its content, and takes the exit status from the gRPC
// status alone.
int run_collect_metrics(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CollectMetricsRequest req;
  fill_context(o, req.mutable_plugincontext());
  pluginv2::Diagnostics::Stub stub(p.channel());
  grpc::ClientContext ctx;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status st = stub.CollectMetrics(&ctx, req, &resp);
  std::cout << "collect-metrics: " << (st.ok() ? "ok" : st.error_message())
            << ", payload bytes " << resp.metrics().prometheus().size() << "\n";
  return st.ok() ? 0 : 1;
}

int run_resource(const Options& o, lumo::tools::PluginProcess& p) {
  pluginv2::CallResourceRequest req;
  fill_context(o, req.mutable_plugincontext());
  req.set_path(o.path);
  req.set_method(o.method);
  // The plugin receives both a path and a URL; without --url the path serves as both.
  req.set_url(o.url.empty() ? o.path : o.url);
  pluginv2::Resource::Stub stub(p.channel());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
  auto reader = stub.CallResource(&ctx, req);
  pluginv2::CallResourceResponse msg;
  int code = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool first = true;
  // The answer is a stream. Code and headers are taken from the first message only, while the body
  // is joined from all of them in order. A header with several values becomes several pairs.
  while (reader->Read(&msg)) {
    if (first) {
      code = msg.code();
      for (const auto& [k, v] : msg.headers()) {
        for (const auto& value : v.values()) headers.emplace_back(k, value);
      }
      first = false;
    }
    body += msg.body();
  }
  // Read returns false both at the normal end and on a failure, so only Finish tells whether the
  // body is complete. It has to be called after the loop has drained the stream.
  grpc::Status st = reader->Finish();
  if (!st.ok()) {
    std::cout << "CallResource refused: gRPC code " << st.error_code() << ": "
              << st.error_message() << "\n";
    return 1;
  }
  // A protobuf map has no fixed order; sorting by name and then value makes the output repeatable.
  std::sort(headers.begin(), headers.end());
  if (o.json) {
    std::string out;
    lumo::json::Writer w(out);
    w.begin_object();
    w.key("code");
    w.int64(code);
    w.key("headers");
    w.begin_object();
    for (const auto& [k, v] : headers) w.member(k, v);
    w.end_object();
    w.member("body", body);
    w.end_object();
    std::cout << out << "\n";
  } else {
    std::cout << "resource " << o.method << " " << req.url() << ": " << code << "\n";
    for (const auto& [k, v] : headers) std::cout << "  " << k << ": " << v << "\n";
    std::cout << "  " << body << "\n";
  }
  // The exit status tells whether the call got through: an answer with code 404 still returns 0,
  // and the code is in the output.
  return 0;
}

int run_diagnose(const Options& o) {
  const lumo::tools::Datasource ds = datasource_of(o);
  auto settings = lumo::plugin::decode_settings(ds.json_data);
  // usage() does not return, so settings holds a value from here on.
  if (!settings) usage(settings.error());
  const auto secrets = lumo::plugin::decode_secrets(ds.secure);
  // The members are filled by position, so this order has to follow the declaration of
  // StoreConfig; swapping two strings would still compile.
  lumo::zemtra::StoreConfig config{settings->endpoint,  settings->tenant,
                                   settings->bucket,    secrets.client_id,
                                   secrets.client_secret, lumo::plugin::tls_settings(*settings, secrets)};
  // std::endl flushes, so the heading is visible while the steps are still running.
  std::cout << "diagnose " << (config.endpoint.empty() ? "(no endpoint)" : config.endpoint)
            << std::endl;
  lumo::tools::DiagnoseOptions options;
  options.on_step = [](const lumo::tools::DiagnoseStep& step) {
    lumo::tools::print_step(std::cout, step);
  };
  const auto steps = lumo::tools::diagnose(config, options);
  lumo::tools::print_summary(std::cout, steps);
  return lumo::tools::diagnosis_failed(steps) ? 1 : 0;
}

}  // namespace lumo::tools::host
