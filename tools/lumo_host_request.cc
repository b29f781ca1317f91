/*
 * Builds the protobuf messages sent to the plugin from the parsed flags or from a JSON request
 * file. datasource_of gathers the identity, the settings JSON and the secrets in one value, and
 * fill_context puts it into a request, or just the organisation when no datasource is wanted.
 * build_query adds the targets, one per query. Values in a request file take precedence over the
 * flags, which fill the gaps.
 */
#include "tools/lumo_host_request.h"

#include <cmath>
#include <map>
#include <string>
#include <utility>

#include "json/value.h"
#include "json/writer.h"

namespace lumo::tools::host {
namespace {

using lumo::json::Value;

// Text given with --settings is used whole, and the single flags for endpoint, tenant, bucket and
// TLS then add nothing to it.
std::string settings_json(const Options& o) {
  if (!o.settings_json.empty()) return o.settings_json;
  std::string out;
  lumo::json::Writer w(out);
  w.begin_object();
  if (!o.endpoint.empty()) w.member("endpoint", o.endpoint);
  if (!o.tenant.empty()) w.member("tenant", o.tenant);
  // Tested by its own flag so that --bucket "" can send an empty bucket, which differs from
  // sending none.
  if (o.bucket_set) w.member("bucket", o.bucket);
  if (!o.server_name.empty()) w.member("serverName", o.server_name);
  // Only the switch goes into the settings; the PEM texts travel among the secrets, filled in by
  // datasource_of.
  if (o.tls_client_cert) {
    w.key("tlsAuth");
    w.boolean(true);
  }
  if (o.tls_ca_cert) {
    w.key("tlsAuthWithCACert");
    w.boolean(true);
  }
  w.end_object();
  return out;
}

// A whole number from a request file; anything else (text, a fraction, a value beyond 64 bits)
// is refused like a bad flag instead of being cast into some other number.
std::int64_t whole_number(const Value& v, const std::string& what) {
  if (v.is_int64()) return v.as_int64();
  double d = v.is_number() ? v.to_double() : std::nan("");
  // Something that is not a number became NaN, which fails both comparisons and is refused by the
  // negation. The limits lie just inside the 64-bit range, so the cast below is defined. 1.5 is
  // refused because trunc gives 1.
  if (!(d >= -9.2e18 && d <= 9.2e18) || d != std::trunc(d)) {
    usage("request file: " + what + " is not a whole number: " + lumo::json::to_json(v));
  }
  return static_cast<std::int64_t>(d);
}

// A request file: {"datasource": {...}, "queries": [{"refId", "from", "to", "maxDataPoints",
// "intervalMs", "query": {...}}]}; datasource members: orgId, uid, lastUpdatedMs, jsonData,
// secure (a map of names to values).
void load_request_file(Options& o, pluginv2::QueryDataRequest* req) {
  auto doc = lumo::json::parse_document(read_file(o.request_file), 256);
  if (!doc || !doc->is_object()) usage("request file is not a JSON object");
  // A query without its own time takes the flag's text, a string is read like a time flag, and
  // anything else has to be a whole number of milliseconds.
  auto time_of = [](const Value* v, const std::string& dflt) {
    if (!v) return time_flag("--from/--to", dflt);
    if (v->is_string()) return time_flag("a request file time", v->as_string());
    return whole_number(*v, "a query time");
  };
  std::map<std::string, std::string> secure;
  if (const Value* ds = doc->find("datasource"); ds && ds->is_object()) {
    if (const Value* v = ds->find("orgId")) o.org_id = whole_number(*v, "orgId");
    if (const Value* v = ds->find("uid"); v && v->is_string()) o.uid = v->as_string();
    if (const Value* v = ds->find("lastUpdatedMs")) {
      o.last_updated_ms = whole_number(*v, "lastUpdatedMs");
    }
    // Replaces the whole settings text, so settings_json returns exactly this object.
    if (const Value* v = ds->find("jsonData")) o.settings_json = lumo::json::to_json(*v);
    if (const Value* v = ds->find("secure"); v && v->is_object()) {
      for (const auto& m : v->as_object()) {
        if (m.value.is_string()) secure[m.name] = m.value.as_string();
      }
    }
  }
  if (o.no_datasource) {
    lumo::tools::fill_context(req->mutable_plugincontext(), o.org_id);
  } else {
    lumo::tools::Datasource datasource = datasource_of(o);
    // Applied after datasource_of, so a secret in the file replaces one of the same name from the
    // flags.
    for (auto& [name, value] : secure) datasource.secure[name] = std::move(value);
    lumo::tools::fill_context(req->mutable_plugincontext(), datasource);
  }
  const Value* qs = doc->find("queries");
  if (!qs || !qs->is_array()) usage("request file has no queries array");
  int n = 0;
  for (const auto& q : qs->as_array()) {
    lumo::tools::Target t;
    const Value* ref = q.find("refId");
    // n counts every query, named or not: a third query without a refId becomes "C" even if the
    // first two have their own.
    t.ref_id = ref && ref->is_string() ? ref->as_string() : std::string(1, char('A' + n % 26));
    t.from_ms = time_of(q.find("from"), o.from);
    t.to_ms = time_of(q.find("to"), o.to);
    const Value* mdp = q.find("maxDataPoints");
    t.max_data_points = mdp ? whole_number(*mdp, "maxDataPoints") : o.max_data_points;
    const Value* iv = q.find("intervalMs");
    t.interval_ms = iv ? whole_number(*iv, "intervalMs") : o.interval_ms;
    if (const Value* body = q.find("query")) {
      // A string is passed on as it stands, which lets a file send text that is not valid JSON.
      t.json = body->is_string() ? body->as_string() : lumo::json::to_json(*body);
    }
    lumo::tools::add_target(req, t);
    ++n;
  }
}

}  // namespace

lumo::tools::Datasource datasource_of(const Options& o) {
  lumo::tools::Datasource ds;
  ds.org_id = o.org_id;
  ds.uid = o.uid;
  ds.last_updated_ms = o.last_updated_ms;
  ds.json_data = settings_json(o);
  // Empty values are left out, so the plugin sees a missing secret and not an empty one.
  if (!o.client_id.empty()) ds.secure["clientId"] = o.client_id;
  if (!o.client_secret.empty()) ds.secure["clientSecret"] = o.client_secret;
  if (o.tls_ca_cert) ds.secure["tlsCACert"] = *o.tls_ca_cert;
  if (o.tls_client_cert) ds.secure["tlsClientCert"] = *o.tls_client_cert;
  if (o.tls_client_key) ds.secure["tlsClientKey"] = *o.tls_client_key;
  return ds;
}

void fill_context(const Options& o, pluginv2::PluginContext* ctx) {
  if (o.no_datasource) return lumo::tools::fill_context(ctx, o.org_id);
  lumo::tools::fill_context(ctx, datasource_of(o));
}

pluginv2::QueryDataRequest build_query(const Options& o0) {
  // Works on a copy because a request file overwrites members of it.
  Options o = o0;
  pluginv2::QueryDataRequest req;
  if (!o.request_file.empty()) {
    load_request_file(o, &req);
  } else {
    fill_context(o, req.mutable_plugincontext());
    // Without --query one empty query is sent, so the request has a target.
    if (o.queries.empty()) o.queries.push_back("{}");
    int n = 0;
    for (const auto& q : o.queries) {
      lumo::tools::Target t;
      t.ref_id = std::string(1, char('A' + n++ % 26));
      // "now" is resolved here, not when the flags were read, and once for each target.
      t.from_ms = time_flag("--from", o.from);
      t.to_ms = time_flag("--to", o.to);
      t.max_data_points = o.max_data_points;
      t.interval_ms = o.interval_ms;
      t.json = q;
      lumo::tools::add_target(&req, t);
    }
  }
  return req;
}

}  // namespace lumo::tools::host
