// What the integration tests that talk to a store share: the emulator, its control service,
// the plugin, and the count of credential exchanges the store saw.
#pragma once

#include <cstdint>
#include <memory>

#include "emulator/control.h"
#include "emulator/process.h"
#include "tests/integration/plugin_fixture.h"

namespace lumo::testing {

class WithStore : public ::testing::Test {
 protected:
  std::uint64_t exchanges() {
    auto s = control_->stats();
    EXPECT_TRUE(s) << (s ? "" : s.error());
    return s ? s->exchanges : 0;
  }

  std::unique_ptr<emulator::EmulatorProcess> emulator_;
  std::unique_ptr<emulator::Control> control_;
  std::unique_ptr<tools::PluginProcess> plugin_;
};

}  // namespace lumo::testing
