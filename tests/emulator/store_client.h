// A thin zemtra.v1 client for the emulator's own tests, plus predicate builders.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/process.h"
#include "zemtra/v1/credentials.grpc.pb.h"
#include "zemtra/v1/errors.pb.h"
#include "zemtra/v1/index.grpc.pb.h"
#include "zemtra/v1/objects.grpc.pb.h"

namespace lumo::emulator::testing {

namespace zv1 = zemtra::v1;

// Tests start a process with start_fixture_emulator, point a StoreClient at its address, build
// requests with the free functions and pick answers apart with hit_paths and find_result. The
// client runs three stubs over one channel and fetches its bearer token the first time a call
// needs it. Failures come back as grpc::Status, from which zemtra_code takes the store's code. The
// id and secret here go both to the started process and to token(), so the two sides agree.
inline constexpr const char* kClientId = "grafana";
inline constexpr const char* kClientSecret = "test-secret";

// A file that cannot be opened reads as an empty string, which StoreClient would take as a request
// for plaintext.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StoreClient {
 public:
  // An empty root_pem means plaintext; anything else means TLS that accepts only those roots.
  // Creating the channel does not connect, so a wrong address shows up in the first call's status.
  explicit StoreClient(const std::string& address, const std::string& root_pem = {}) {
    std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
    grpc::ChannelArguments args;
    // 64 << 20 is 67108864 bytes. gRPC's default receive limit is 4 MiB, and a larger answer would
    // fail with RESOURCE_EXHAUSTED.
    args.SetMaxReceiveMessageSize(64 << 20);
    if (!root_pem.empty()) {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = root_pem;
      creds = grpc::SslCredentials(ssl);
    }
    auto ch = grpc::CreateCustomChannel(address, creds, args);
    credentials_ = zv1::CredentialService::NewStub(ch);
    index_ = zv1::IndexService::NewStub(ch);
    objects_ = zv1::ObjectService::NewStub(ch);
  }

  // Sends no authorization header, as this is the call that yields the token. The status goes to
  // the caller unchecked, so tests can also try wrong credentials.
  grpc::Status exchange(const std::string& id, const std::string& secret, zv1::AccessToken* out) {
    grpc::ClientContext ctx;
    // A server that hangs ends the call with DEADLINE_EXCEEDED instead of blocking the test run. A
    // ClientContext serves one call only, so each method makes its own.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    zv1::ExchangeClientCredentialsRequest req;
    req.set_client_id(id);
    req.set_client_secret(secret);
    return credentials_->ExchangeClientCredentials(&ctx, req, out);
  }

  // Exchanges the test client's credentials once and keeps the token.
  const std::string& token() {
    // Empty means not fetched yet, so a failed exchange is tried again on the next call. There is
    // no lock: make the first call before sharing a client between threads.
    if (token_.empty()) {
      zv1::AccessToken t;
      auto s = exchange(kClientId, kClientSecret, &t);
      // EXPECT, because ASSERT returns void and cannot be used in a function that returns a value.
      EXPECT_TRUE(s.ok()) << s.error_message();
      token_ = t.access_token();
    }
    return token_;
  }

  grpc::Status query(const zv1::QueryIndexRequest& req, zv1::QueryIndexResponse* out,
                     std::optional<std::string> authorization = std::nullopt) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    // A given authorization replaces the whole header value, scheme included, and token() is then
    // not called. Passing "" sends an empty value; only nullopt selects the client's own token.
    ctx.AddMetadata("authorization", authorization ? *authorization : "Bearer " + token());
    return index_->QueryIndex(&ctx, req, out);
  }

  grpc::Status batch_get(const zv1::BatchGetRequest& req, zv1::BatchGetResponse* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("authorization", "Bearer " + token());
    return objects_->BatchGet(&ctx, req, out);
  }

 private:
  std::unique_ptr<zv1::CredentialService::Stub> credentials_;
  std::unique_ptr<zv1::IndexService::Stub> index_;
  std::unique_ptr<zv1::ObjectService::Stub> objects_;
  // Kept for the life of the client, with no check for expiry.
  std::string token_;
};

// The store code carried in a failed status's details, or -1 when there is none.
inline int zemtra_code(const grpc::Status& s) {
  zv1::ZemtraError e;
  // Empty bytes parse as a valid message with default fields, so without the first test a status
  // with no details would give the default code instead of -1.
  if (s.error_details().empty() || !e.ParseFromString(s.error_details())) return -1;
  return static_cast<int>(e.code());
}

// ---- request builders ----

inline zv1::IndexPredicate cmp(const std::string& field, int op, std::vector<std::string> values_json) {
  zv1::IndexPredicate p;
  auto* c = p.mutable_comparison();
  c->set_field(field);
  // The trailing underscore comes from the protobuf generator, since operator is a C++ keyword.
  c->set_operator_(static_cast<zv1::ComparisonOperator>(op));
  for (auto& v : values_json) c->add_values_json(std::move(v));
  return p;
}
inline zv1::IndexPredicate all_of(std::vector<zv1::IndexPredicate> children) {
  zv1::IndexPredicate p;
  // With no children the loop never runs, so mutable_all() is not called and the predicate stays
  // unset rather than becoming an empty "all". any_of behaves the same way.
  for (auto& c : children) *p.mutable_all()->add_predicates() = std::move(c);
  return p;
}
inline zv1::IndexPredicate any_of(std::vector<zv1::IndexPredicate> children) {
  zv1::IndexPredicate p;
  for (auto& c : children) *p.mutable_any()->add_predicates() = std::move(c);
  return p;
}
inline zv1::IndexPredicate negate(zv1::IndexPredicate child) {
  zv1::IndexPredicate p;
  *p.mutable_negation()->mutable_predicate() = std::move(child);
  return p;
}

inline zv1::QueryIndexRequest search(const std::string& index, std::uint32_t limit = 100,
                                     const std::string& tenant = "acme") {
  zv1::QueryIndexRequest r;
  r.set_tenant(tenant);
  r.set_bucket("telemetry");
  r.set_index(index);
  r.set_limit(limit);
  // The call alone marks the query as a search, even with no field of it set. add_sort later
  // appends to this same message.
  r.mutable_query()->mutable_search();
  return r;
}

inline void add_sort(zv1::QueryIndexRequest& r, const std::string& field, int direction) {
  // Each call appends, so the sort keys stand in the request in call order.
  auto* s = r.mutable_query()->mutable_search()->add_sort();
  s->set_field(field);
  s->set_direction(static_cast<zv1::SortDirection>(direction));
}

inline zv1::IndexAggregation metric(const std::string& name, int function, const std::string& field = {},
                                    std::uint32_t parameter = 0) {
  zv1::IndexAggregation a;
  a.set_name(name);
  auto* m = a.mutable_metric();
  m->set_function(static_cast<zv1::MetricFunction>(function));
  m->set_field(field);
  m->set_parameter(parameter);
  return a;
}
inline zv1::IndexAggregation terms(const std::string& name, std::vector<std::string> fields, std::uint32_t size,
                                   std::vector<zv1::IndexAggregation> subs = {}) {
  zv1::IndexAggregation a;
  a.set_name(name);
  auto* b = a.mutable_bucket();
  for (auto& f : fields) b->mutable_terms()->add_fields(f);
  b->mutable_terms()->set_size(size);
  // Sub-aggregations hang on the bucket, not on terms, so they nest the same way here and in
  // histogram. Two fields make one aggregation over both, not two.
  for (auto& s : subs) *b->add_aggregations() = std::move(s);
  return a;
}
inline zv1::IndexAggregation histogram(const std::string& name, const std::string& field, const std::string& interval,
                                       std::vector<zv1::IndexAggregation> subs = {}, const std::string& offset = "0") {
  zv1::IndexAggregation a;
  a.set_name(name);
  auto* b = a.mutable_bucket();
  b->mutable_histogram()->set_field(field);
  b->mutable_histogram()->set_interval(interval);
  // The offset comes after subs in the parameters, so a caller who sets it must pass subs too, if
  // only as {}.
  b->mutable_histogram()->set_offset(offset);
  for (auto& s : subs) *b->add_aggregations() = std::move(s);
  return a;
}

// Paths of the hits, in order.
inline std::vector<std::string> hit_paths(const zv1::QueryIndexResponse& r) {
  std::vector<std::string> out;
  for (const auto& h : r.hits()) out.push_back(h.address().path());
  return out;
}

// The pointer goes into the given results and is valid only while they live unchanged. With
// duplicate names the first one wins.
inline const zv1::IndexAggregationResult* find_result(
    const google::protobuf::RepeatedPtrField<zv1::IndexAggregationResult>& results, const std::string& name) {
  for (const auto& r : results)
    if (r.name() == name) return &r;
  return nullptr;
}

// An emulator over the fixture files in tests/emulator/data, for tenant acme.
inline std::unique_ptr<EmulatorProcess> start_fixture_emulator(std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--client", std::string(kClientId) + ":" + kClientSecret, "--tenant", "acme",
                                "--bucket", "telemetry", "--data", LUMO_EMULATOR_TEST_DATA};
  // The extra arguments go after the fixture's own.
  args.insert(args.end(), extra.begin(), extra.end());
  auto p = EmulatorProcess::start(args);
  // A failed start is recorded with its error text, but the function still returns, with nullptr,
  // so callers must check before using the process.
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

}  // namespace lumo::emulator::testing
