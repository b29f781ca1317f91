// What the tests that run the real plugin executable, or read a store emulator, share: the
// plugin started as Grafana starts it, the emulator with its control service, and the data
// source that points one at the other. Requests are built with tools/query_request.h.
//
//   auto store = lumo::testing::Store::start({"--seed"});
//   auto plugin = lumo::testing::start_plugin();
//   auto req = lumo::tools::query_request(store->datasource(), {target});
//   EXPECT_EQ(store->exchanges(), 1u);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/store_calls.h"
#include "emulator/control.h"
#include "emulator/process.h"
#include "pluginv2/backend.grpc.pb.h"
#include "tools/plugin_process.h"
#include "tools/query_request.h"

namespace lumo::testing {

inline constexpr const char* kClientId = "grafana";
inline constexpr const char* kClientSecret = "signals-test-secret";
inline constexpr const char* kTenant = "demo";
inline constexpr const char* kBucket = "telemetry";

/// \brief The plugin executable under test.
std::string plugin_path();

/// \brief The plugin started as Grafana starts it; null, with a test failure, when it does
/// not come up.
std::unique_ptr<tools::PluginProcess> start_plugin(tools::StartOptions options = {});

/// \brief A data source as Grafana passes it for one configured instance; an empty client id
/// or secret is left out.
tools::Datasource datasource(const std::string& json_data, const std::string& client_id = "id",
                             const std::string& client_secret = "secret", std::int64_t org = 1,
                             const std::string& uid = "ds", std::int64_t last_updated = 1);

/// \brief A store emulator and its control service. Client `kClientId` reads it with
/// `client_secret`.
class Store {
 public:
  /// Null, with a test failure, when the emulator does not come up.
  static std::unique_ptr<Store> start(std::vector<std::string> extra_args = {},
                                      const std::string& client_secret = kClientSecret);

  /// \brief jsonData of a data source reading this store as `tenant`.
  std::string settings(const std::string& tenant = kTenant) const;
  /// \brief A data source reading this store with the client's credentials.
  tools::Datasource datasource(const std::string& uid = "ds") const;
  /// \brief A store connection of our own, for tests below the plugin.
  lumo::expected<access::StoreConnection, access::Error> connect() const;

  /// \brief Loads records given as JSON lines; `file` names the index (logs*, spans*).
  void load(const std::string& file, const std::vector<std::string>& records) const;
  /// \brief Credential exchanges the store has seen since its stats were last reset.
  std::uint64_t exchanges() const;

  std::string client_secret;
  std::unique_ptr<emulator::EmulatorProcess> process;
  std::unique_ptr<emulator::Control> control;
};

/// \brief Tests that start a store and the plugin of their own.
class WithStore : public ::testing::Test {
 protected:
  std::uint64_t exchanges() const { return store_->exchanges(); }

  std::unique_ptr<Store> store_;
  std::unique_ptr<tools::PluginProcess> plugin_;
};

}  // namespace lumo::testing
