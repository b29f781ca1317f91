// A scripted stand-in for the store's index service, for tests that must see the exact request
// the plugin sends or answer with something no real store would (a facet result for another
// field, a value that is not JSON). Plaintext on a loopback port; any client id and secret are
// accepted and every QueryIndex answer comes from `answer`.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zemtra/v1/credentials.grpc.pb.h"
#include "zemtra/v1/errors.pb.h"
#include "zemtra/v1/index.grpc.pb.h"

namespace lumo::testing::metrics {

class FakeStore {
 public:
  using Answer = std::function<grpc::Status(const ::zemtra::v1::QueryIndexRequest&,
                                            ::zemtra::v1::QueryIndexResponse*)>;

  FakeStore() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&credentials_);
    builder.RegisterService(&index_);
    server_ = builder.BuildAndStart();
  }
  ~FakeStore() { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2)); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set_answer(Answer a) {
    std::lock_guard lock(index_.mu);
    index_.answer = std::move(a);
  }
  /// \brief Holds every later QueryIndex call for `delay` before answering, or until the
  /// caller gives up on it.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(index_.mu);
    index_.delay = delay;
  }
  /// \brief Every QueryIndex request received so far.
  std::vector<::zemtra::v1::QueryIndexRequest> requests() {
    std::lock_guard lock(index_.mu);
    return index_.requests;
  }

  /// \brief A failed call whose details carry a ZemtraError with `code`.
  static grpc::Status store_error(grpc::StatusCode status, int code) {
    ::zemtra::v1::ZemtraError e;
    e.set_code(static_cast<::zemtra::v1::ZemtraErrorCode>(code));
    e.set_message("refused");
    return grpc::Status(status, "refused", e.SerializeAsString());
  }

 private:
  struct Credentials final : ::zemtra::v1::CredentialService::Service {
    grpc::Status ExchangeClientCredentials(grpc::ServerContext*,
                                           const ::zemtra::v1::ExchangeClientCredentialsRequest*,
                                           ::zemtra::v1::AccessToken* token) override {
      token->set_access_token("fake-token");
      token->set_expires_in_seconds(3600);
      token->set_token_type("Bearer");
      return grpc::Status::OK;
    }
  };
  struct Index final : ::zemtra::v1::IndexService::Service {
    grpc::Status QueryIndex(grpc::ServerContext* context,
                            const ::zemtra::v1::QueryIndexRequest* request,
                            ::zemtra::v1::QueryIndexResponse* response) override {
      Answer a;
      std::chrono::milliseconds wait{0};
      {
        std::lock_guard lock(mu);
        requests.push_back(*request);
        a = answer;
        wait = delay;
      }
      const auto until = std::chrono::steady_clock::now() + wait;
      while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (context->IsCancelled()) return grpc::Status::CANCELLED;
      return a ? a(*request, response) : grpc::Status::OK;
    }
    std::mutex mu;
    Answer answer;
    std::chrono::milliseconds delay{0};
    std::vector<::zemtra::v1::QueryIndexRequest> requests;
  };

  int port_ = 0;
  Credentials credentials_;
  Index index_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace lumo::testing::metrics
