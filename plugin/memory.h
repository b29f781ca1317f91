// Handing memory back to the system once the plugin falls idle.
//
// A large answer (a 32 MiB log page, its frame, the gRPC message around it) leaves its memory
// in the allocator's per-thread arenas when it is freed; with many server threads those arenas
// keep hundreds of megabytes that the plugin no longer uses. When the last call finishes, a
// background thread waits a moment (the answer is still being written out) and trims every
// arena, so resident memory falls back near its idle level within about a second.
//
//   MemoryReturner returner;
//   serve_plugin(plugin, {.on_idle = [&] { returner.idle(); }});
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo::plugin {

class MemoryReturner {
 public:
  /// `settle`: how long the process must stay idle before the trim.
  explicit MemoryReturner(std::chrono::milliseconds settle = std::chrono::milliseconds(200));
  ~MemoryReturner();
  MemoryReturner(const MemoryReturner&) = delete;
  MemoryReturner& operator=(const MemoryReturner&) = delete;

  /// \brief No call is running any more; cheap, never blocks on the trim.
  void idle();

 private:
  void run();

  std::chrono::milliseconds settle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point idle_since_{};
  bool pending_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace lumo::plugin
