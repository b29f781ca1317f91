/*
 * Copies calls between protobuf messages and the plugin's own records, one way for requests and
 * the other for answers. The call path in serve.cc first has the request walked for invalid UTF-8,
 * then converts it inside the call body, hands the record to the backend and converts the result
 * into the response. Only the text walk can reject a request; the request conversions copy fields
 * without checking them. Nothing is kept between calls, so concurrent calls need no lock here.
 */
#include "grafana/convert.h"

#include <vector>

#include <google/protobuf/descriptor.h>

#include "base/utf8.h"
#include "grafana/arrow/writer.h"

namespace lumo::grafana {
namespace {

using google::protobuf::FieldDescriptor;

// A singular field is walked as a list of one, so both shapes share one path.
std::optional<std::string> first_invalid(const google::protobuf::Message& message,
                                         const std::string& prefix) {
  const auto* reflection = message.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields yields only the fields that are set, so absent submessages are not descended into
  // and the recursion ends with the data.
  reflection->ListFields(message, &fields);
  for (const FieldDescriptor* field : fields) {
    // Tests the declared type, because protobuf holds `bytes` in a std::string too: those fields
    // may carry arbitrary bytes and are skipped.
    const bool text = field->type() == FieldDescriptor::TYPE_STRING;
    if (!text && field->type() != FieldDescriptor::TYPE_MESSAGE) continue;
    // The path has no index or map key. A map is walked as repeated entries with fields `key` and
    // `value`, so a bad name in `headers` gives "headers.key", whichever entry holds it.
    const std::string path = prefix.empty() ? field->name() : prefix + "." + field->name();
    const int n = field->is_repeated() ? reflection->FieldSize(message, field) : 1;
    for (int i = 0; i < n; ++i) {
      if (text) {
        const std::string value = field->is_repeated()
                                      ? reflection->GetRepeatedString(message, field, i)
                                      : reflection->GetString(message, field);
        if (!utf8::is_valid(value)) return path;
      } else if (auto bad = first_invalid(field->is_repeated()
                                              ? reflection->GetRepeatedMessage(message, field, i)
                                              : reflection->GetMessage(message, field),
                                          path)) {
        return bad;
      }
    }
  }
  return std::nullopt;
}

Headers headers_from(const google::protobuf::Map<std::string, pluginv2::StringList>& in) {
  Headers out;
  for (const auto& [k, v] : in) out[k].assign(v.values().begin(), v.values().end());
  return out;
}

void headers_to(const Headers& in, google::protobuf::Map<std::string, pluginv2::StringList>* out) {
  for (const auto& [k, values] : in) {
    // Indexing creates the entry even for a name without values, so that name still reaches the
    // caller.
    auto& list = (*out)[k];
    for (const auto& v : values) list.add_values(v);
  }
}

}  // namespace

std::string_view error_source_name(ErrorSource source) {
  return source == ErrorSource::downstream ? "downstream" : "plugin";
}

std::optional<std::string> invalid_text_field(const google::protobuf::Message& message) {
  return first_invalid(message, "");
}

// Gives the path only, since quoting the value would put the invalid bytes into the status text.
std::string invalid_text_message(const std::string& field) {
  return "request field `" + field + "` is not valid UTF-8";
}

PluginContext from_proto(const pluginv2::PluginContext& in) {
  PluginContext ctx;
  ctx.org_id = in.orgid();
  ctx.plugin_id = in.pluginid();
  // A call without data source settings leaves `ctx.datasource` as constructed, which keeps it
  // distinct from settings whose members are all empty.
  if (in.has_datasourceinstancesettings()) {
    const auto& s = in.datasourceinstancesettings();
    DataSourceInstanceSettings ds;
    ds.id = s.id();
    ds.name = s.name();
    ds.url = s.url();
    ds.uid = s.uid();
    ds.json_data = s.jsondata();
    ds.decrypted_secure_json_data.insert(s.decryptedsecurejsondata().begin(),
                                         s.decryptedsecurejsondata().end());
    ds.last_updated_ms = s.lastupdatedms();
    ctx.datasource = std::move(ds);
  }
  return ctx;
}

QueryDataRequest from_proto(const pluginv2::QueryDataRequest& in) {
  QueryDataRequest req;
  req.plugin_context = from_proto(in.plugincontext());
  req.headers.insert(in.headers().begin(), in.headers().end());
  req.queries.reserve(in.queries_size());
  for (const auto& q : in.queries()) {
    DataQuery d;
    d.ref_id = q.refid();
    d.max_data_points = q.maxdatapoints();
    d.interval_ms = q.intervalms();
    d.time_range.from_ms = q.timerange().fromepochms();
    d.time_range.to_ms = q.timerange().toepochms();
    d.json = q.json();
    d.query_type = q.querytype();
    req.queries.push_back(std::move(d));
  }
  return req;
}

CheckHealthRequest from_proto(const pluginv2::CheckHealthRequest& in) {
  CheckHealthRequest req;
  req.plugin_context = from_proto(in.plugincontext());
  req.headers.insert(in.headers().begin(), in.headers().end());
  return req;
}

CallResourceRequest from_proto(const pluginv2::CallResourceRequest& in) {
  CallResourceRequest req;
  req.plugin_context = from_proto(in.plugincontext());
  req.path = in.path();
  req.method = in.method();
  req.url = in.url();
  // Resource headers carry a list of values per name, so they need the helper; the other requests'
  // headers are copied entry by entry.
  req.headers = headers_from(in.headers());
  req.body = in.body();
  return req;
}

void to_proto(const QueryDataResponse& in, pluginv2::QueryDataResponse* out) {
  auto& map = *out->mutable_responses();
  for (const auto& [ref_id, response] : in.responses) {
    pluginv2::DataResponse& dr = map[ref_id];
    // Clears whatever the map already held under this refId, so old frames or errors cannot mix
    // with the new answer.
    dr.Clear();
    dr.set_status(response.status);
    // A non-empty error decides that the target failed: it keeps its own status, and its frames
    // are not sent.
    if (!response.error.empty()) {
      dr.set_error(response.error);
      dr.set_errorsource(std::string(error_source_name(response.error_source)));
      continue;
    }
    for (const auto& frame : response.frames) {
      // For a target "A", a frame without refId is written as "A", while one marked "B" stays "B".
      auto bytes = write_arrow_file(frame, frame.ref_id.empty() ? ref_id : frame.ref_id);
      if (!bytes) {
        // Drops the frames already added, so the target never shows part of its data as if whole.
        // If the second of three frames fails, the first is removed, the third is not encoded, and
        // the loop goes on to the next target.
        dr.clear_frames();
        dr.set_error("cannot encode data frame: " + bytes.error());
        dr.set_errorsource(std::string(error_source_name(ErrorSource::plugin)));
        dr.set_status(500);
        break;
      }
      dr.add_frames(std::move(*bytes));
    }
  }
}

void to_proto(const CheckHealthResult& in, pluginv2::CheckHealthResponse* out) {
  // The cast carries the number across unchanged, so both enums must number their values alike.
  out->set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(in.status));
  out->set_message(in.message);
  out->set_jsondetails(in.json_details);
}

void to_proto(const CallResourceResponse& in, pluginv2::CallResourceResponse* out) {
  out->set_code(in.code);
  headers_to(in.headers, out->mutable_headers());
  out->set_body(in.body);
}

}  // namespace lumo::grafana
