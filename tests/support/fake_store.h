// A tiny in-test Zemtra store: the three zemtra.v1 services with scripted answers, on a
// loopback port, plaintext or TLS, for tests that must see the exact requests sent or answer
// with something no real store would (a facet result for another field, a value that is not
// JSON). Each test sets the handlers it needs; unset handlers answer UNIMPLEMENTED. Not the
// project's store emulator (emulator/), on purpose.
//
//   FakeStore store;
//   store.on_exchange = FakeStore::grant_token;
//   store.on_query = [](const auto& req, auto* resp) { ...; return grpc::Status::OK; };
//   connect_store(store.endpoint(store.start()), ...);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "zemtra/v1/credentials.grpc.pb.h"
#include "zemtra/v1/errors.pb.h"
#include "zemtra/v1/index.grpc.pb.h"
#include "zemtra/v1/objects.grpc.pb.h"

namespace lumo::testing {

namespace v1 = ::zemtra::v1;

class FakeStore {
 public:
  using ExchangeHandler =
      std::function<grpc::Status(const v1::ExchangeClientCredentialsRequest&, v1::AccessToken*)>;
  using QueryHandler =
      std::function<grpc::Status(const v1::QueryIndexRequest&, v1::QueryIndexResponse*)>;
  using BatchHandler =
      std::function<grpc::Status(const v1::BatchGetRequest&, v1::BatchGetResponse*)>;

  ExchangeHandler on_exchange;
  QueryHandler on_query;
  BatchHandler on_batch;

  std::atomic<int> exchanges{0};
  std::atomic<int> queries{0};
  std::atomic<int> batches{0};

  /// Authorization values seen by QueryIndex / BatchGet ("" when absent), and whether the
  /// exchange carried one.
  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> lk(m_);
    return authorizations_;
  }
  bool exchange_had_authorization() const { return exchange_had_authorization_; }
  std::vector<v1::QueryIndexRequest> query_requests() {
    std::lock_guard<std::mutex> lk(m_);
    return query_requests_;
  }
  std::vector<v1::ExchangeClientCredentialsRequest> exchange_requests() {
    std::lock_guard<std::mutex> lk(m_);
    return exchange_requests_;
  }

  /// \brief An exchange handler that grants every client a token.
  static grpc::Status grant_token(const v1::ExchangeClientCredentialsRequest&,
                                  v1::AccessToken* token) {
    token->set_access_token("fake-token");
    token->set_expires_in_seconds(3600);
    token->set_token_type("Bearer");
    return grpc::Status::OK;
  }

  /// \brief A failed call whose details carry a ZemtraError with `code`.
  static grpc::Status store_error(grpc::StatusCode status, int code) {
    v1::ZemtraError e;
    e.set_code(static_cast<v1::ZemtraErrorCode>(code));
    e.set_message("refused");
    return grpc::Status(status, "refused", e.SerializeAsString());
  }

  /// \brief The endpoint text a data source uses for `port` (plaintext).
  static std::string endpoint(int port) { return "http://127.0.0.1:" + std::to_string(port); }

  /// \brief Holds every later QueryIndex call for `delay` before answering, or until the
  /// caller gives up on it (CANCELLED).
  void set_query_delay(std::chrono::milliseconds delay) { query_delay_ms_ = delay.count(); }

  /// Starts on 127.0.0.1 with an ephemeral port; returns the port.
  int start(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials(),
            int want_port = 0) {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:" + std::to_string(want_port), std::move(creds), &port);
    b.RegisterService(&credentials_);
    b.RegisterService(&index_);
    b.RegisterService(&objects_);
    b.SetMaxReceiveMessageSize(128 << 20);
    b.SetMaxSendMessageSize(128 << 20);
    server_ = b.BuildAndStart();
    return port;
  }

  void stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    server_.reset();
  }
  ~FakeStore() { stop(); }

 private:
  static std::string authorization(const grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("authorization");
    if (it == ctx->client_metadata().end()) return {};
    return std::string(it->second.data(), it->second.size());
  }

  // The test's handler, or UNIMPLEMENTED when it set none.
  template <class Request, class Response>
  static grpc::Status answer(
      const std::function<grpc::Status(const Request&, Response*)>& handler,
      const Request& req, Response* resp) {
    if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    return handler(req, resp);
  }

  struct Credentials final : v1::CredentialService::Service {
    FakeStore* s;
    explicit Credentials(FakeStore* store) : s(store) {}
    grpc::Status ExchangeClientCredentials(grpc::ServerContext* ctx,
                                           const v1::ExchangeClientCredentialsRequest* req,
                                           v1::AccessToken* resp) override {
      ++s->exchanges;
      if (!authorization(ctx).empty()) s->exchange_had_authorization_ = true;
      {
        std::lock_guard<std::mutex> lk(s->m_);
        s->exchange_requests_.push_back(*req);
      }
      return answer(s->on_exchange, *req, resp);
    }
  };
  struct Index final : v1::IndexService::Service {
    FakeStore* s;
    explicit Index(FakeStore* store) : s(store) {}
    grpc::Status QueryIndex(grpc::ServerContext* ctx, const v1::QueryIndexRequest* req,
                            v1::QueryIndexResponse* resp) override {
      ++s->queries;
      {
        std::lock_guard<std::mutex> lk(s->m_);
        s->authorizations_.push_back(authorization(ctx));
        s->query_requests_.push_back(*req);
      }
      if (const std::int64_t delay_ms = s->query_delay_ms_.load(); delay_ms > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms);
        while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      }
      return answer(s->on_query, *req, resp);
    }
  };
  struct Objects final : v1::ObjectService::Service {
    FakeStore* s;
    explicit Objects(FakeStore* store) : s(store) {}
    grpc::Status BatchGet(grpc::ServerContext* ctx, const v1::BatchGetRequest* req,
                          v1::BatchGetResponse* resp) override {
      ++s->batches;
      {
        std::lock_guard<std::mutex> lk(s->m_);
        s->authorizations_.push_back(authorization(ctx));
      }
      return answer(s->on_batch, *req, resp);
    }
  };

  Credentials credentials_{this};
  Index index_{this};
  Objects objects_{this};
  std::unique_ptr<grpc::Server> server_;
  std::mutex m_;
  std::vector<std::string> authorizations_;
  std::vector<v1::QueryIndexRequest> query_requests_;
  std::vector<v1::ExchangeClientCredentialsRequest> exchange_requests_;
  std::atomic<bool> exchange_had_authorization_{false};
  std::atomic<std::int64_t> query_delay_ms_{0};
};

/// A server whose every method answers `status` with `reply` as raw response bytes, or with
/// no response message at all when `reply` is empty (std::nullopt).
class RawStore {
 public:
  std::optional<std::string> reply;
  grpc::Status status = grpc::Status::OK;

  int start() {
    grpc::ServerBuilder b;
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterCallbackGenericService(&service_);
    server_ = b.BuildAndStart();
    return port;
  }
  ~RawStore() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  }

 private:
  struct Reactor : grpc::ServerGenericBidiReactor {
    explicit Reactor(RawStore* s) : store(s) { StartRead(&request_); }
    void OnReadDone(bool) override {
      if (store->reply) {
        grpc::Slice slice(*store->reply);
        response_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&response_, grpc::WriteOptions(), store->status);
      } else {
        Finish(store->status);
      }
    }
    void OnDone() override { delete this; }
    RawStore* store;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer response_;
  };
  struct Service : grpc::CallbackGenericService {
    RawStore* store;
    explicit Service(RawStore* s) : store(s) {}
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
      return new Reactor(store);
    }
  };
  Service service_{this};
  std::unique_ptr<grpc::Server> server_;
};

/// A server whose every method ends OK without sending a response message.
class SilentStore : public RawStore {};

}  // namespace lumo::testing
