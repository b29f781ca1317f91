#include "plugin/memory.h"

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace lumo::plugin {

void map_large_blocks_separately() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_ARENA_MAX, 1);
}

MemoryReturner::MemoryReturner(std::chrono::milliseconds settle) : settle_(settle) {}

MemoryReturner::~MemoryReturner() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void MemoryReturner::idle() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    idle_since_ = std::chrono::steady_clock::now();
    // Started on first use, from a serving thread: it inherits the signal mask the serving
    // layer set up (SIGTERM blocked), so the signal still reaches only its own thread.
    if (!worker_.joinable() && !stopping_) worker_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void MemoryReturner::run() {
  // Trims at settle, 1 s and 3 s after the plugin fell idle: the answers of the last calls are
  // still being written out to Grafana when the calls end, and their buffers go only then.
  static constexpr std::chrono::milliseconds kLater[] = {std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(3000)};
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    pending_ = false;
    const auto since = idle_since_;
    std::vector<std::chrono::steady_clock::time_point> due{since + settle_};
    for (auto later : kLater) due.push_back(since + std::max(later, settle_));
    for (const auto at : due) {
      // A newer idle() restarts the schedule from its own moment.
      if (cv_.wait_until(lock, at, [&] { return stopping_ || pending_; })) break;
      lock.unlock();
      malloc_trim(0);
      lock.lock();
    }
  }
}

}  // namespace lumo::plugin
