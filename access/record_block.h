// RecordBlock: the memory decoded records live in.
//
// The record decoder places each record's tape and strings in a shared block of a few dozen
// records; records hold the block by shared_ptr and it goes with the last of them. Small blocks
// (64 KiB) come from a process-wide pool of recently freed ones; large records get blocks mapped
// on their own, backed by huge pages where the system allows it, and returned to the system as
// soon as they are freed.
//
//   auto block = std::make_shared<RecordBlock>(RecordBlock::kPooledBytes, /*large=*/false);
//   char* at = block->bytes + block->used;   // room for a record
//   block->used += n;                        // n rounded up to 8 by the caller
//   record.storage = block;                  // the record keeps the block alive
#pragma once

#include <cstddef>

namespace lumo::access {

/// \brief A block of decoded records' tapes and strings. Records share it; it goes with the
/// last of them. Throws std::bad_alloc when no memory is left, as `new` would.
struct RecordBlock {
  static constexpr std::size_t kHugePage = 2 * 1024 * 1024;
  /// \brief The size of a small block, the only size the pool keeps.
  static constexpr std::size_t kPooledBytes = 64 * 1024;

  /// \brief `n` bytes: mapped on their own when `large`, else malloc'ed (pooled when n is
  /// kPooledBytes).
  RecordBlock(std::size_t n, bool large);
  ~RecordBlock();
  RecordBlock(const RecordBlock&) = delete;
  RecordBlock& operator=(const RecordBlock&) = delete;

  char* bytes = nullptr;
  std::size_t size = 0;
  std::size_t used = 0;
  char* mapped = nullptr;  // the whole mapping of a large block
  std::size_t mapped_size = 0;
};

}  // namespace lumo::access
