#include "access/record_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace lumo::access {
namespace {

// Small blocks that records have let go of, kept (a few MiB at most) for the next records:
// a page of records then reuses memory that is already mapped instead of faulting fresh
// pages in, which costs a query of small records about as much as parsing them.
class Pool {
 public:
  char* take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return nullptr;
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  bool give(char* b) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kMaxBlocks) return false;
    free_.push_back(b);
    return true;
  }

 private:
  static constexpr std::size_t kMaxBlocks = 96;  // 6 MiB
  std::mutex mutex_;
  std::vector<char*> free_;
};

Pool& pool() {
  // Never destroyed, so that blocks still in use at exit can come back to it.
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

RecordBlock::RecordBlock(std::size_t n, bool large) : size(n) {
  if (large) {
    // Large records fill blocks mapped on their own and backed by huge pages where the
    // system allows it: tens of megabytes come in a few page faults rather than thousands,
    // and go back to the system as soon as the block's last record is gone.
    mapped_size = n + kHugePage;
    void* m =
        mmap(nullptr, mapped_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) {
      mapped = static_cast<char*>(m);
      const auto at = reinterpret_cast<std::uintptr_t>(mapped);
      bytes = mapped + ((kHugePage - at % kHugePage) % kHugePage);
      madvise(bytes, n, MADV_HUGEPAGE);
      return;
    }
    mapped_size = 0;
  }
  if (n == kPooledBytes) bytes = pool().take();
  if (!bytes) bytes = static_cast<char*>(std::malloc(n));
  if (!bytes) throw std::bad_alloc();
}

RecordBlock::~RecordBlock() {
  if (mapped) {
    munmap(mapped, mapped_size);
  } else if (size != kPooledBytes || !pool().give(bytes)) {
    std::free(bytes);
  }
}

}  // namespace lumo::access
