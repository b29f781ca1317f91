#include "plugin/memory.h"

#include <malloc.h>

namespace lumo::plugin {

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
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return pending_ || stopping_; });
    if (stopping_) return;
    // Another idle() while settling moves the trim later: a busy stretch trims once at its end.
    const auto due = idle_since_ + settle_;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, due, [&] { return stopping_; });
      continue;
    }
    pending_ = false;
    lock.unlock();
    malloc_trim(0);
    lock.lock();
  }
}

}  // namespace lumo::plugin
