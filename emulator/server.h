// The emulator's gRPC server: zemtra.v1 CredentialService, IndexService and ObjectService over
// the record store, plus the emulator-only ControlService, all on one loopback port.
//
//   Emulator emu(options, store);
//   auto port = emu.start();          // binds, starts serving
//   emu.wait();                       // until shutdown() from another thread
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "emulator/auth.h"
#include "emulator/faults.h"
#include "emulator/records.h"

namespace lumo::emulator {

struct ServerOptions {
  std::string listen = "127.0.0.1:0";
  std::optional<std::string> tls_cert_pem;
  std::optional<std::string> tls_key_pem;
  // With TLS: clients must present a certificate signed by one of these PEM CAs.
  std::optional<std::string> tls_client_ca_pem;
  std::vector<ClientCredential> clients;
  std::chrono::seconds token_lifetime{3600};
  std::vector<std::string> tenants;
  std::vector<std::string> buckets;
  std::vector<FaultSpec> faults;
};

// Everything the services share.
struct EmulatorState {
  EmulatorState(const ServerOptions& o, std::shared_ptr<RecordStore> s)
      : options(o), store(std::move(s)), tokens(o.clients, o.token_lifetime) {}
  ServerOptions options;
  std::shared_ptr<RecordStore> store;
  TokenIssuer tokens;
  FaultPlan faults;
  CallStats stats;
  std::atomic<bool> stopping{false};
};

// Accepts only loopback listen addresses: the emulator and its control service carry no
// access control of their own beyond the store protocol.
lumo::expected<void, std::string> check_loopback_listen(const std::string& listen);

class Emulator {
 public:
  Emulator(ServerOptions options, std::shared_ptr<RecordStore> store);
  ~Emulator();
  // Binds and starts serving; returns the bound port.
  lumo::expected<int, std::string> start();
  void shutdown();
  void wait();

 private:
  std::shared_ptr<EmulatorState> state_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace lumo::emulator
