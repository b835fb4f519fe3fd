// The memory of batch buffers. Large blocks are mapped from the system by this unit and, once
// freed, kept in a small process-wide pool for the next batch: a loop over batches then fills
// memory that is already paged in, where fresh memory costs a page fault per page and, under PyPy,
// collector pressure that the loop does not otherwise cause. The pool holds at most two batches'
// worth (the size of the latest batch built) and never more than 256 MiB, and hands its blocks
// back to the system one second after a block was last taken, or at once when told to (an
// iteration over batches ended). Small blocks come from malloc.
#pragma once

#include <cstddef>

namespace tavroacq::blocks {

// Blocks of at least this many bytes are mapped (and pooled); smaller ones are malloc's.
inline constexpr std::size_t MAPPED_MIN = std::size_t{256} << 10;
// The most the pool keeps, whatever the batches' size.
inline constexpr std::size_t POOL_MAX = std::size_t{256} << 20;

struct Block {
  void* data = nullptr;
  std::size_t bytes = 0;  // usable bytes
  bool mapped = false;
  // Bytes of the block newly taken from the system since it was handed out (not from the pool).
  std::size_t fresh = 0;
};

// A block of at least `bytes` bytes (none for 0), its content undefined, from the pool when a
// pooled block serves. Throws std::bad_alloc.
Block allocate(std::size_t bytes);
// The same, every byte zero.
Block allocate_zeroed(std::size_t bytes);
// `block` resized to at least `bytes` bytes (0 frees it), its first `keep` bytes kept (keep <=
// both sizes). Growing a mapped block remaps it: nothing is copied. Throws std::bad_alloc, the
// block then unchanged.
Block resize(Block block, std::size_t bytes, std::size_t keep);
// Gives the block back: into the pool while it has room, else to the system.
void release(Block block) noexcept;

// The bytes of the batch just built: the pool keeps at most two of them.
void note_batch(std::size_t bytes) noexcept;
// Hands every pooled block back to the system.
void release_pooled() noexcept;
// Bytes held in the pool (for tests and benchmarks).
std::size_t pooled_bytes() noexcept;

}  // namespace tavroacq::blocks
