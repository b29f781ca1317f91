// Handing memory back to the system once the plugin falls idle.
//
// A large answer (a 32 MiB log page, its frame, the gRPC message around it) leaves its memory
// in the allocator's per-thread arenas when it is freed; with many server threads those arenas
// keep hundreds of megabytes that the plugin no longer uses. When the last call finishes, a
// background thread trims every arena a moment later and again after 1 and 3 seconds (the
// answers are still being written out when the calls end), so resident memory falls back near
// its idle level within a few seconds.
//
//   map_large_blocks_separately();            // once, at start-up
//   MemoryReturner returner;
//   serve_plugin(plugin, {.on_idle = [&] { returner.idle(); }});
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace lumo::plugin {

/// \brief Blocks of 128 KiB and more are mapped on their own and unmapped when freed. The
/// allocator's default raises that bound to the largest block freed so far (up to 32 MiB),
/// after which the records and frames of every large answer land in the per-thread arenas and
/// stay there; with a fixed bound they go back to the system as soon as the answer goes. The
/// allocator also keeps a single arena: by default every server thread may end up with one of
/// its own (up to 8 per core), and even with four the idle resident size kept creeping while
/// the live data stayed the same: the long-lived blocks of connections opened under load land
/// between the short-lived blocks of the calls, and each arena's scattered live blocks pin
/// more of its pages as the calls go on, up to the size every arena once reached. One arena
/// is as large as the peak of all calls together, not the sum of four peaks, so that creep
/// stops soon after the warm-up (a heap profile of a long soak found no leak: only those free
/// pages). The price is contention: with 64 calls at once a call costs about 15% more CPU in
/// the plugin, which the store's latency hides in every measured load; bench/soak.run measures
/// both.
void map_large_blocks_separately();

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
