/*
 * Starts the plugin executable and the store emulator for tests, and builds the settings that lead
 * the first to the second. Store::start hands the emulator one client, kClientId with the given
 * secret, and keeps that secret so that datasource() and connect() present the same pair later. A
 * failed start is reported to gtest and comes back as null, so callers must check the pointer
 * before using it.
 */
#include "tests/support/plugin_fixture.h"

namespace lumo::testing {

std::string plugin_path() { return LUMO_PLUGIN_EXECUTABLE; }

std::unique_ptr<tools::PluginProcess> start_plugin(tools::StartOptions options) {
  auto p = tools::PluginProcess::start(plugin_path(), options);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return p ? std::move(*p) : nullptr;
}

tools::Datasource datasource(const std::string& json_data, const std::string& client_id,
                             const std::string& client_secret, std::int64_t org,
                             const std::string& uid, std::int64_t last_updated) {
  tools::Datasource ds;
  ds.org_id = org;
  ds.uid = uid;
  ds.last_updated_ms = last_updated;
  ds.json_data = json_data;
  if (!client_id.empty()) ds.secure["clientId"] = client_id;
  if (!client_secret.empty()) ds.secure["clientSecret"] = client_secret;
  return ds;
}

std::unique_ptr<Store> Store::start(std::vector<std::string> extra_args,
                                    const std::string& client_secret) {
  std::vector<std::string> args{"--client", std::string(kClientId) + ":" + client_secret};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  auto process = emulator::EmulatorProcess::start(args);
  if (!process) {
    ADD_FAILURE() << process.error();
    return nullptr;
  }
  auto store = std::make_unique<Store>();
  store->client_secret = client_secret;
  store->process = std::move(*process);
  store->control = emulator::Control::connect(store->process->address());
  return store;
}

// The texts are pasted in without JSON escaping, so `tenant` must hold no quote or backslash.
std::string Store::settings(const std::string& tenant) const {
  return R"({"endpoint":")" + process->http_endpoint() + R"(","tenant":")" + tenant +
         R"(","bucket":")" + kBucket + R"("})";
}

tools::Datasource Store::datasource(const std::string& uid) const {
  // Qualified because the member of the same name hides the free function here.
  return testing::datasource(settings(), kClientId, client_secret, 1, uid);
}

lumo::expected<access::StoreConnection, access::Error> Store::connect() const {
  return access::connect_store(process->http_endpoint(), kTenant, kBucket, kClientId,
                               client_secret);
}

// Sends whole records in order. The size is tested after a record is appended, so a batch can pass
// 2 MiB by up to one record; the rest goes out after the loop, and an empty list sends nothing.
void Store::load(const std::string& file, const std::vector<std::string>& records) const {
  std::string lines;
  auto send = [&] {
    auto n = control->load_records(file, lines);
    ASSERT_TRUE(n) << n.error();
    lines.clear();
  };
  for (const std::string& r : records) {
    lines += r;
    lines += '\n';
    // Keep each control call well below its message limits.
    if (lines.size() > (2u << 20)) send();
  }
  if (!lines.empty()) send();
}

std::uint64_t Store::exchanges() const {
  auto s = control->stats();
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? s->exchanges : 0;
}

}  // namespace lumo::testing
