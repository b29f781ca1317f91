/*
 * Serves the emulator over gRPC: credential, index, object and control services share one
 * EmulatorState holding the record store, tokens, faults and statistics. A call to one of the
 * first three opens a CallScope, which takes the faults set for its method and records the call
 * when it ends. The call then passes through injected delays and failure, and index and object
 * calls go on to the token check, owner check, store read and response-altering faults. Control
 * calls skip all that and change the shared state directly. Emulator::start validates the options
 * before binding, and shutdown must come before the services are destroyed.
 */
#include "emulator/server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "emulator/engine.h"
#include "emulator/fnv.h"
#include "lumo/emulator/v1/control.grpc.pb.h"
#include "zemtra/v1/credentials.grpc.pb.h"
#include "zemtra/v1/index.grpc.pb.h"
#include "zemtra/v1/objects.grpc.pb.h"

namespace lumo::emulator {
namespace {

namespace zv1 = zemtra::v1;
namespace ev1 = lumo::emulator::v1;

// The limit is inclusive: 1000 items are served, 1001 fail the whole call before anything is read.
constexpr std::uint32_t kMaxBatchItems = 1000;
// Total size in bytes given to a record when an oversize fault leaves record_size at 0.
constexpr std::uint64_t kDefaultOversize = 262145;

// Bookkeeping for one call: counted when it ends, whatever the outcome.
class CallScope {
 public:
  // Faults are taken once, here, so before() and the later response changes work from the same
  // list. The request is passed by value because the scope keeps it until the destructor hands it
  // to the statistics.
  CallScope(EmulatorState& st, std::string_view method, grpc::ServerContext* ctx, std::string request)
      : st_(st), method_(method), ctx_(ctx), request_(std::move(request)) {
    auto it = ctx->client_metadata().find("authorization");
    // Metadata values are not null-terminated, so the copy needs both pointer and size.
    if (it != ctx->client_metadata().end()) authorization_ = std::string(it->second.data(), it->second.size());
    // Kept apart from the value so that an empty header still counts as present.
    had_authorization_ = it != ctx->client_metadata().end();
    faults_ = st.faults.take(method);
  }
  ~CallScope() { st_.stats.record(method_, std::move(request_), had_authorization_, status_, batch_); }

  const std::vector<FaultSpec>& faults() const { return faults_; }
  const std::string& authorization() const { return authorization_; }
  void set_batch(int n) { batch_ = n; }

  // The first fault of the kind wins. The pointer leads into faults_, which does not change after
  // construction, so it is good for the life of the scope.
  const FaultSpec* find(ev1::FaultKind kind) const {
    for (const auto& f : faults_)
      if (f.kind() == kind) return &f;
    return nullptr;
  }

  // Injected delays, then an injected failure if one applies.
  std::optional<grpc::Status> before() {
    // Delays add up: faults of 100 ms and 50 ms hold the call for about 150 ms.
    for (const auto& f : faults_) {
      if (f.kind() != ev1::FAULT_KIND_DELAY) continue;
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(f.delay_ms());
      // Sleep in small steps so a cancelled call or a shutdown does not wait out the delay.
      while (std::chrono::steady_clock::now() < until && !ctx_->IsCancelled() && !st_.stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // The end time is read once, so the test and the recorded value agree. A delay cut short
      // only by a shutdown is not recorded as cancelled.
      const auto ended = std::chrono::steady_clock::now();
      if (ended < until && ctx_->IsCancelled())
        st_.stats.record_delay_cancelled(
            std::chrono::duration_cast<std::chrono::nanoseconds>(ended.time_since_epoch()).count());
    }
    // An engaged result has already gone through finish(), so the handler returns it as it is.
    // Empty means the call carries on, even after a delay that was cut short.
    if (const FaultSpec* f = find(ev1::FAULT_KIND_FAIL)) return finish(injected_status(*f));
    return std::nullopt;
  }

  // Stores the code that the destructor will report. Handlers write `return call.finish(...)`,
  // which runs before the scope is destroyed; a plain return of an error would be counted as OK.
  grpc::Status finish(grpc::Status s) {
    status_ = s.error_code();
    return s;
  }

  // Builds the binary error details by precedence: raw bytes from the fault go out untouched, a
  // fault without a zemtra code sends none, and otherwise a ZemtraError is assembled with defaults
  // for its empty fields.
  static std::string injected_details(const FaultSpec& f, grpc::StatusCode code) {
    if (!f.raw_details().empty()) return f.raw_details();
    if (!f.has_zemtra_code()) return {};
    zv1::ZemtraError e;
    e.set_code(static_cast<zv1::ZemtraErrorCode>(f.zemtra_code()));
    e.set_symbol(f.zemtra_symbol().empty() ? "injected_failure" : f.zemtra_symbol());
    e.set_message(f.status_message().empty() ? "injected failure" : f.status_message());
    // The hint follows the gRPC code and not the zemtra code: only UNAVAILABLE suggests a retry.
    e.set_retry(code == grpc::StatusCode::UNAVAILABLE ? "retry with backoff" : "do not retry");
    return e.SerializeAsString();
  }

  // Status code 0 is OK in gRPC, so here it means "not set" and becomes UNAVAILABLE; an injected
  // failure thus never turns into a success.
  static grpc::Status injected_status(const FaultSpec& f) {
    const auto code =
        f.status_code() ? static_cast<grpc::StatusCode>(f.status_code()) : grpc::StatusCode::UNAVAILABLE;
    std::string message = f.status_message().empty() ? "injected failure" : f.status_message();
    return grpc::Status(code, message, injected_details(f, code));
  }

 private:
  // A reference, not a share of ownership: the service's shared_ptr keeps the state alive while
  // the handler runs.
  EmulatorState& st_;
  std::string method_;
  grpc::ServerContext* ctx_;
  std::string request_;
  std::string authorization_;
  bool had_authorization_ = false;
  std::vector<FaultSpec> faults_;
  grpc::StatusCode status_ = grpc::StatusCode::OK;
  // Stays -1 for methods without batches, which sets them apart from a batch of 0 items.
  int batch_ = -1;
};

// Handlers create their CallScope inside f, so unwinding has already recorded the call by the time
// a catch block runs. The exception text is dropped and the client sees only a generic INTERNAL
// status.
template <class F>
grpc::Status guarded(F&& f) {
  // Nothing thrown inside a handler may take the server down.
  try {
    return f();
  } catch (const std::exception&) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  } catch (...) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "internal error");
  }
}

// Tenant and bucket are looked up independently, so any listed tenant goes with any listed bucket:
// two tenants and two buckets allow four pairs. The error does not tell which of the two was
// refused.
lumo::expected<void, StoreError> check_owner(const EmulatorState& st, const std::string& tenant,
                                             const std::string& bucket) {
  const auto& o = st.options;
  bool ok = std::find(o.tenants.begin(), o.tenants.end(), tenant) != o.tenants.end() &&
            std::find(o.buckets.begin(), o.buckets.end(), bucket) != o.buckets.end();
  if (!ok)
    return lumo::unexpected(StoreError::make(grpc::StatusCode::PERMISSION_DENIED, StoreCode::owner_not_accessible,
                                             "owner_not_accessible", "tenant or bucket not accessible"));
  return {};
}

// Pulls a fault's position back to the last element: position 9 in a list of 3 gives 2. The size
// must not be 0, because size - 1 would wrap around and let the position through, so callers test
// for empty lists first.
std::size_t clamp_position(std::uint32_t position, std::size_t size) { return std::min<std::size_t>(position, size - 1); }

// Trades a client id and secret for a bearer token. It asks for no token itself, since this is
// where callers get one.
class CredentialImpl final : public zv1::CredentialService::Service {
 public:
  explicit CredentialImpl(std::shared_ptr<EmulatorState> st) : st_(std::move(st)) {}
  grpc::Status ExchangeClientCredentials(grpc::ServerContext* ctx, const zv1::ExchangeClientCredentialsRequest* req,
                                         zv1::AccessToken* resp) override {
    return guarded([&] {
      // The request carries the client secret: it is never recorded.
      CallScope call(*st_, kExchangeMethod, ctx, {});
      if (auto s = call.before()) return *s;
      auto token = st_->tokens.exchange(req->client_id(), req->client_secret());
      if (!token) return call.finish(token.error().to_status());
      // Reached only after a successful exchange, so refused and injected failures do not raise
      // the count.
      st_->stats.count_token_issued();
      resp->set_access_token(token->access_token);
      resp->set_expires_in_seconds(token->expires_in_seconds);
      resp->set_token_type("Bearer");
      return call.finish(grpc::Status::OK);
    });
  }

 private:
  std::shared_ptr<EmulatorState> st_;
};

// Answers index queries from the store. Faults alter the finished response, so the query
// evaluation itself knows nothing about them.
class IndexImpl final : public zv1::IndexService::Service {
 public:
  explicit IndexImpl(std::shared_ptr<EmulatorState> st) : st_(std::move(st)) {}
  grpc::Status QueryIndex(grpc::ServerContext* ctx, const zv1::QueryIndexRequest* req,
                          zv1::QueryIndexResponse* resp) override {
    return guarded([&] {
      CallScope call(*st_, kQueryIndexMethod, ctx, req->SerializeAsString());
      // Comes before the token check, so an injected failure also hits calls whose token would be
      // refused.
      if (auto s = call.before()) return *s;
      if (auto ok = st_->tokens.check(call.authorization()); !ok) return call.finish(ok.error().to_status());
      if (auto ok = check_owner(*st_, req->tenant(), req->bucket()); !ok) return call.finish(ok.error().to_status());
      // The lambda limits the reader's life to the evaluation: it is released before the response
      // is filled and the faults are applied.
      auto result = [&] {
        auto reader = st_->store->read();
        return evaluate_query(reader, *req);
      }();
      if (!result) return call.finish(result.error().to_status());
      *resp = std::move(*result);
      apply_faults(call, *resp);
      return call.finish(grpc::Status::OK);
    });
  }

 private:
  // Applies the faults in list order, each to the response as the previous one left it. Delay and
  // failure kinds land in the default case because before() has dealt with them.
  static void apply_faults(const CallScope& call, zv1::QueryIndexResponse& resp) {
    for (const auto& f : call.faults()) {
      switch (f.kind()) {
        case ev1::FAULT_KIND_WRONG_OWNER:
          if (resp.hits_size() > 0) {
            auto* a = resp.mutable_hits(static_cast<int>(clamp_position(f.position(), resp.hits_size())))->mutable_address();
            // An empty field in the fault keeps the hit's own value, so a fault can falsify the
            // tenant alone, the bucket alone, or both.
            a->set_tenant(f.tenant().empty() ? a->tenant() : f.tenant());
            a->set_bucket(f.bucket().empty() ? a->bucket() : f.bucket());
          }
          break;
        case ev1::FAULT_KIND_NO_ADDRESS:
          if (resp.hits_size() > 0)
            resp.mutable_hits(static_cast<int>(clamp_position(f.position(), resp.hits_size())))->clear_address();
          break;
        case ev1::FAULT_KIND_NEXT_PAGE_TOKEN:
          resp.set_next_page_token("zpt1.injected");
          break;
        case ev1::FAULT_KIND_BUCKET_PAGE_TOKEN:
          mark_buckets(*resp.mutable_aggregation_results());
          break;
        case ev1::FAULT_KIND_EXTRA_FACET_BUCKETS:
          for (auto& fr : *resp.mutable_facet_results()) {
            // Here record_size is a number of buckets, with 0 meaning one. A value of 3 adds
            // "injected-0" to "injected-2", each with count 1, to every facet result.
            std::uint64_t n = f.record_size() ? f.record_size() : 1;
            for (std::uint64_t i = 0; i < n; ++i) {
              auto* b = fr.add_buckets();
              // The field holds JSON text, so the quotes are part of the value.
              b->set_value_json("\"injected-" + std::to_string(i) + "\"");
              b->set_count(1);
            }
          }
          break;
        default: break;
      }
    }
  }

  // Walks the aggregation tree and sets a page token on each bucket result, including those nested
  // under bucket entries. Other results are skipped first, because mutable_bucket() would create a
  // bucket in them.
  static void mark_buckets(google::protobuf::RepeatedPtrField<zv1::IndexAggregationResult>& results) {
    for (auto& r : results) {
      if (!r.has_bucket()) continue;
      r.mutable_bucket()->set_next_page_token("zbt1.injected");
      for (auto& e : *r.mutable_bucket()->mutable_entries()) mark_buckets(*e.mutable_children());
    }
  }

  std::shared_ptr<EmulatorState> st_;
};

// Returns the 64-bit FNV-1a hash as 8 raw bytes, most significant first, whatever the host's byte
// order. The loop fills from the end: 0x0102030405060708 puts 08 in the last byte, shifts, then
// puts 07 before it.
std::string content_hash(const std::string& bytes) {
  std::uint64_t h = fnv1a_64(bytes);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, h >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(h & 0xff);
  return out;
}

// Reads objects in batches. A bad token or too many items fails the whole call; trouble with a
// single item goes into that item's outcome and leaves its neighbours alone.
class ObjectImpl final : public zv1::ObjectService::Service {
 public:
  explicit ObjectImpl(std::shared_ptr<EmulatorState> st) : st_(std::move(st)) {}
  grpc::Status BatchGet(grpc::ServerContext* ctx, const zv1::BatchGetRequest* req,
                        zv1::BatchGetResponse* resp) override {
    return guarded([&] {
      CallScope call(*st_, kBatchGetMethod, ctx, req->SerializeAsString());
      // Set before the first possible return, so failed calls are also recorded with their batch
      // size.
      call.set_batch(req->items_size());
      if (auto s = call.before()) return *s;
      if (auto ok = st_->tokens.check(call.authorization()); !ok) return call.finish(ok.error().to_status());
      if (static_cast<std::uint32_t>(req->items_size()) > kMaxBatchItems)
        return call.finish(StoreError::invalid(StoreCode::limit_exceeded, "limit_exceeded",
                                               "too many items in one batch")
                               .with_limit("items", static_cast<std::uint64_t>(req->items_size()), kMaxBatchItems)
                               .to_status());
      {
        // One reader serves the whole batch and is released before the faults run. Outcomes are
        // added in request order, so position and index agree until a fault disturbs them.
        auto reader = st_->store->read();
        for (int i = 0; i < req->items_size(); ++i) read_one(reader, req->items(i), static_cast<std::uint32_t>(i), resp->add_outcomes());
      }
      apply_faults(call, *resp);
      return call.finish(grpc::Status::OK);
    });
  }

 private:
  // Fills one outcome with a failure, or with an object whose head is absent, deleted or present.
  // Bytes are sent only for a present one.
  void read_one(const RecordStore::Reader& reader, const zv1::BatchGetItem& item, std::uint32_t index,
                zv1::BatchGetOutcome* out) {
    out->set_index(index);
    if (!item.has_address()) {
      *out->mutable_failure()->mutable_error() =
          StoreError::invalid(StoreCode::invalid_address, "invalid_address", "item has no address").error;
      return;
    }
    *out->mutable_address() = item.address();
    // The address was echoed above, before the owner check, so a refused item still shows which
    // address it was for.
    const auto& a = item.address();
    if (auto ok = check_owner(*st_, a.tenant(), a.bucket()); !ok) {
      *out->mutable_failure()->mutable_error() = ok.error().error;
      return;
    }
    const auto* versions = reader.versions(Address{a.tenant(), a.bucket(), a.path()});
    // An unknown path is a normal answer, not a failure.
    if (!versions || versions->empty()) {
      out->mutable_object()->mutable_head()->mutable_absent();
      return;
    }
    // The last entry is the current version. With versions 3, 5 and 7, a request without a version
    // gets 7, a request for 5 gets 5, and a request for 4 fails with version_not_found, naming 7
    // as current.
    const ObjectVersion* v = &versions->back();
    if (item.has_version()) {
      auto it = std::find_if(versions->begin(), versions->end(),
                             [&](const ObjectVersion& ov) { return ov.version == item.version(); });
      // The current version is left out of the error when the newest entry is a deletion, since
      // there is then no live version to offer.
      if (it == versions->end()) {
        *out->mutable_failure()->mutable_error() =
            StoreError::make(grpc::StatusCode::FAILED_PRECONDITION, StoreCode::version_not_found, "version_not_found",
                             "requested version is not available")
                .with_current_version(versions->back().deleted ? std::nullopt
                                                               : std::optional<std::uint64_t>(versions->back().version))
                .with_resource(a.path())
                .error;
        return;
      }
      v = &*it;
    }
    auto* obj = out->mutable_object();
    // Must come before the code below, which dereferences bytes. A deletion reports only its
    // version number.
    if (v->deleted) {
      obj->mutable_head()->mutable_deleted()->set_version(v->version);
      return;
    }
    auto* present = obj->mutable_head()->mutable_present();
    present->set_version(v->version);
    // Hash and length describe the stored bytes. Oversize and replace faults later change only the
    // bytes, so the head then no longer matches them.
    present->set_content_hash(content_hash(*v->bytes));
    present->set_content_length(v->bytes->size());
    present->set_content_type(v->content_type);
    obj->set_bytes(*v->bytes);
  }

  // Applies the faults in list order, so the order in which they were added matters: removing and
  // then reversing can give another result than the opposite order.
  static void apply_faults(const CallScope& call, zv1::BatchGetResponse& resp) {
    auto* outcomes = resp.mutable_outcomes();
    for (const auto& f : call.faults()) {
      // Earlier faults of the same call may have changed the outcome count.
      const int n = outcomes->size();
      auto at = [&](const FaultSpec& fs) { return static_cast<int>(clamp_position(fs.position(), static_cast<std::size_t>(n))); };
      // Protects at(), which needs at least one outcome. Adding an extra outcome is the only kind
      // that makes sense on an empty list.
      if (n == 0 && f.kind() != ev1::FAULT_KIND_EXTRA_OUTCOME) continue;
      switch (f.kind()) {
        case ev1::FAULT_KIND_OVERSIZE_RECORD: {
          // record_size is the final size, not the amount of padding: a 10-byte record with
          // record_size 64 gets 54 spaces.
          auto* obj = outcomes->Mutable(at(f))->mutable_object();
          std::string bytes = obj->bytes();
          // Trailing white space keeps the record valid JSON: only its size is wrong.
          bytes.resize(f.record_size() ? f.record_size() : kDefaultOversize, ' ');
          obj->set_bytes(std::move(bytes));
          break;
        }
        case ev1::FAULT_KIND_REPLACE_RECORD:
          outcomes->Mutable(at(f))->mutable_object()->set_bytes(f.record_bytes());
          break;
        case ev1::FAULT_KIND_DUPLICATE_OUTCOME:
          // Needs two outcomes to have an index to copy. The chosen one takes the index of the
          // first, or of the second if it is itself the first: indexes 0, 1, 2 become 0, 1, 0 for
          // position 2 and 1, 1, 2 for position 0.
          if (n >= 2) {
            int p = at(f);
            outcomes->Mutable(p)->set_index(outcomes->Get(p == 0 ? 1 : 0).index());
          }
          break;
        // The remaining outcomes keep their indexes: dropping position 1 from 0, 1, 2 leaves 0, 2.
        case ev1::FAULT_KIND_MISSING_OUTCOME: outcomes->DeleteSubrange(at(f), 1); break;
        case ev1::FAULT_KIND_EXTRA_OUTCOME: {
          // Copies the last outcome, or starts from an empty one, and numbers it n: a full batch
          // of 3 gains a fourth outcome with index 3.
          zv1::BatchGetOutcome extra = n > 0 ? outcomes->Get(n - 1) : zv1::BatchGetOutcome();
          extra.set_index(static_cast<std::uint32_t>(n));
          *outcomes->Add() = std::move(extra);
          break;
        }
        // Each outcome keeps its own index, so a client that matches by index still finds the
        // right record.
        case ev1::FAULT_KIND_REVERSE_OUTCOMES: std::reverse(outcomes->begin(), outcomes->end()); break;
        case ev1::FAULT_KIND_OUTCOME_INDEX_OUT_OF_RANGE:
          // With n outcomes still numbered from 0, the highest index is n - 1, so n is the first
          // one outside the range.
          outcomes->Mutable(at(f))->set_index(static_cast<std::uint32_t>(n));
          break;
        // Fails a single item while the call itself still returns OK, unlike the failure kind
        // handled in before().
        case ev1::FAULT_KIND_READ_FAILURE: {
          auto* o = outcomes->Mutable(at(f));
          zv1::ZemtraError e;
          e.set_code(f.has_zemtra_code() ? static_cast<zv1::ZemtraErrorCode>(f.zemtra_code())
                                         : wire_code(StoreCode::internal));
          e.set_symbol(f.zemtra_symbol().empty() ? "injected_failure" : f.zemtra_symbol());
          e.set_message(f.status_message().empty() ? "injected read failure" : f.status_message());
          *o->mutable_failure()->mutable_error() = std::move(e);
          break;
        }
        // Leaves index and address in place but neither an object nor a failure.
        case ev1::FAULT_KIND_EMPTY_OUTCOME: {
          auto* o = outcomes->Mutable(at(f));
          o->clear_object();
          o->clear_failure();
          break;
        }
        default: break;
      }
    }
  }

  std::shared_ptr<EmulatorState> st_;
};

// Lets tests steer the emulator while it runs. These methods open no CallScope, so they need no
// token, use up no faults and do not show up in the statistics they report.
class ControlImpl final : public ev1::ControlService::Service {
 public:
  explicit ControlImpl(std::shared_ptr<EmulatorState> st) : st_(std::move(st)) {}

  grpc::Status AddFault(grpc::ServerContext*, const ev1::Fault* req, ev1::AddFaultReply* resp) override {
    return guarded([&] {
      if (req->kind() == ev1::FAULT_KIND_UNSPECIFIED)
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "fault kind is required");
      // gRPC status codes run from 0 to 16; 0 is accepted and later read as "not set".
      if (req->status_code() > 16) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "status code must be 0..16");
      resp->set_id(st_->faults.add(*req));
      return grpc::Status::OK;
    });
  }
  grpc::Status ClearFaults(grpc::ServerContext*, const ev1::ClearFaultsRequest*, ev1::ClearFaultsReply*) override {
    st_->faults.clear();
    return grpc::Status::OK;
  }
  grpc::Status GetStats(grpc::ServerContext*, const ev1::GetStatsRequest*, ev1::Stats* resp) override {
    return guarded([&] {
      *resp = st_->stats.snapshot();
      return grpc::Status::OK;
    });
  }
  grpc::Status ResetStats(grpc::ServerContext*, const ev1::ResetStatsRequest*, ev1::ResetStatsReply*) override {
    st_->stats.reset();
    return grpc::Status::OK;
  }
  grpc::Status ExpireTokens(grpc::ServerContext*, const ev1::ExpireTokensRequest*, ev1::ExpireTokensReply*) override {
    st_->tokens.expire_all();
    return grpc::Status::OK;
  }
  grpc::Status SetTokenLifetime(grpc::ServerContext*, const ev1::SetTokenLifetimeRequest* req,
                                ev1::SetTokenLifetimeReply*) override {
    // Ten years of 365 days, 315360000 seconds, is the longest lifetime accepted. The check runs
    // before the value is turned into a chrono duration.
    if (req->seconds() > 10 * 365 * 86400ULL)
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "lifetime too long");
    st_->tokens.set_lifetime(std::chrono::seconds(req->seconds()));
    return grpc::Status::OK;
  }
  grpc::Status LoadRecords(grpc::ServerContext*, const ev1::LoadRecordsRequest* req, ev1::LoadRecordsReply* resp) override {
    return guarded([&] {
      // Tenant and bucket fall back separately to the first configured one. front() is valid
      // because start() refuses to run with either list empty.
      Owner owner{req->tenant().empty() ? st_->options.tenants.front() : req->tenant(),
                  req->bucket().empty() ? st_->options.buckets.front() : req->bucket()};
      auto n = load_jsonl(*st_->store, owner, req->file_name(), req->jsonl());
      if (!n) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, n.error());
      resp->set_count(*n);
      return grpc::Status::OK;
    });
  }

 private:
  std::shared_ptr<EmulatorState> st_;
};

}  // namespace

// Accepts HOST:PORT only if the host is a loopback form, so the emulator is not exposed to the
// network by a mistyped option. On failure the error text says which part was refused.
lumo::expected<void, std::string> check_loopback_listen(const std::string& listen) {
  // Splits at the last colon because an IPv6 host contains colons itself: "[::1]:8080" gives
  // "[::1]" and "8080".
  std::size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return lumo::unexpected("listen address needs HOST:PORT: " + listen);
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  // The length and digit tests come first so that stoi cannot throw: five digits are at most
  // 99999, which fits an int. Port 0 passes and lets the system choose one.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535)
    return lumo::unexpected("invalid listen port: " + port);
  // The prefix alone would admit names such as "127.example.com", so the host must also consist of
  // digits and dots, with exactly three dots.
  bool v4 = host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos &&
            std::count(host.begin(), host.end(), '.') == 3;
  if (!(v4 || host == "[::1]" || host == "localhost"))
    return lumo::unexpected("the emulator listens on loopback only (127.x.x.x, [::1] or localhost): " + host);
  return {};
}

// Configured faults are queued here, before start(), so even the first call can meet them.
Emulator::Emulator(ServerOptions options, std::shared_ptr<RecordStore> store)
    : state_(std::make_shared<EmulatorState>(options, std::move(store))) {
  for (const auto& f : state_->options.faults) state_->faults.add(f);
}

// Wait() is needed even if shutdown() was called earlier: handlers must be done before the
// services and the state they use are destroyed. server_ is null if the server never started.
Emulator::~Emulator() {
  shutdown();
  if (server_) server_->Wait();
}

// Returns the port actually bound, which matters when the options ask for port 0. All option
// checks come before any service or server is created.
lumo::expected<int, std::string> Emulator::start() {
  if (auto ok = check_loopback_listen(state_->options.listen); !ok) return lumo::unexpected(ok.error());
  if (state_->options.tenants.empty() || state_->options.buckets.empty())
    return lumo::unexpected(std::string("at least one tenant and one bucket are required"));
  std::shared_ptr<grpc::ServerCredentials> creds;
  // Either half of the pair asks for TLS. Having only one is an error and does not fall back to
  // plain text.
  if (state_->options.tls_cert_pem || state_->options.tls_key_pem) {
    if (!state_->options.tls_cert_pem || !state_->options.tls_key_pem)
      return lumo::unexpected(std::string("TLS needs both a certificate and a key"));
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({*state_->options.tls_key_pem, *state_->options.tls_cert_pem});
    // With a client CA the server demands a client certificate and verifies it against that CA;
    // without one, clients need no certificate.
    if (state_->options.tls_client_ca_pem) {
      ssl.pem_root_certs = *state_->options.tls_client_ca_pem;
      ssl.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
    }
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }
  // The builder takes raw pointers, so services_ owns the services and must keep them for as long
  // as the server runs.
  services_.push_back(std::make_unique<CredentialImpl>(state_));
  services_.push_back(std::make_unique<IndexImpl>(state_));
  services_.push_back(std::make_unique<ObjectImpl>(state_));
  services_.push_back(std::make_unique<ControlImpl>(state_));
  grpc::ServerBuilder builder;
  int port = 0;
  // The port is written during BuildAndStart(), not here, so the variable must live until then. It
  // stays 0 if the address cannot be bound, which the check below relies on.
  builder.AddListeningPort(state_->options.listen, creds, &port);
  // Clients are the ones that bound message sizes; the emulator sends whatever a fault asks for.
  builder.SetMaxReceiveMessageSize(75497472);
  builder.SetMaxSendMessageSize(std::numeric_limits<int>::max());
  for (auto& s : services_) builder.RegisterService(s.get());
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) return lumo::unexpected("cannot listen on " + state_->options.listen);
  return port;
}

// Safe to repeat: exchange() lets only the first call through, and a server that never started
// leaves the flag alone. Setting the flag first wakes injected delays within one 5 ms step; calls
// still running after two seconds are cancelled.
void Emulator::shutdown() {
  if (!server_ || state_->stopping.exchange(true)) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

// Blocks until the server has shut down, so another thread has to call shutdown(). Returns at once
// if the server was not started.
void Emulator::wait() {
  if (server_) server_->Wait();
}

}  // namespace lumo::emulator
