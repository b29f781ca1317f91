// Start-up time from exec to the handshake line, as Grafana waits for it: median of N runs.
// Usage: lumo-startup-bench <plugin executable> [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tools/plugin_process.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <plugin executable> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = lumo::tools::PluginProcess::start(argv[1], {});
    auto t1 = std::chrono::steady_clock::now();
    if (!p) {
      std::fprintf(stderr, "start failed: %s\n", p.error().c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    (*p)->stop();
  }
  std::sort(ms.begin(), ms.end());
  double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
  std::printf("startup_to_handshake_ms: %.2f\n", median);
  return 0;
}
