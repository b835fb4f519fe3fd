// The pool is one mutex-guarded list of mapped blocks, oldest first, and a thread that empties it
// once no block has been taken for a second. Fork: the child keeps the blocks (its copies), takes
// a new condition variable (the old one may count the parent's waiting thread as a waiter, which
// a signal would wait for) and starts a thread of its own when it pools again.
#include "batch/blocks.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace tavroacq::blocks {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto IDLE = std::chrono::seconds(1);
constexpr std::size_t PAGE = 4096;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;

std::size_t round_pages(std::size_t bytes) {
  if (bytes > SIZE_MAX - (PAGE - 1)) throw std::bad_alloc();
  return (bytes + PAGE - 1) & ~(PAGE - 1);
}

// Huge pages turn the faults of fresh memory into one per 2 MiB; below 4 MiB there is little to
// gain. The whole mapping is advised (the kernel uses huge pages where whole ones fit): advising
// part of it would split it, and a split mapping can no longer be grown by mremap.
void advise_huge_pages(void* p, std::size_t bytes) {
  if (bytes >= 2 * HUGE_PAGE) ::madvise(p, bytes, MADV_HUGEPAGE);  // a hint only
}

void* map(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  advise_huge_pages(p, bytes);
  return p;
}

// Resizes a mapping, moving it when it cannot grow in place: no byte is copied.
void* remap(void* p, std::size_t from, std::size_t to) {
  void* q = ::mremap(p, from, to, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  if (to > from) advise_huge_pages(q, to);
  return q;
}

struct Pooled {
  void* data;
  std::size_t bytes;
};

void unmap_all(const std::vector<Pooled>& blocks) {
  for (const Pooled& b : blocks) ::munmap(b.data, b.bytes);
}

class Pool {
 public:
  // The pooled block that serves `bytes` best: the smallest that holds them, else the largest.
  std::optional<Pooled> take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    last_take_ = Clock::now();
    if (blocks_.empty()) return std::nullopt;
    const auto better = [&](const Pooled& a, const Pooled& b) {
      const bool a_holds = a.bytes >= bytes, b_holds = b.bytes >= bytes;
      if (a_holds != b_holds) return a_holds;
      return a_holds ? a.bytes < b.bytes : a.bytes > b.bytes;
    };
    auto best = blocks_.begin();
    for (auto b = blocks_.begin(); b != blocks_.end(); ++b)
      if (better(*b, *best)) best = b;
    const Pooled out = *best;
    blocks_.erase(best);
    held_ -= out.bytes;
    return out;
  }

  // False when the block is not kept (the caller unmaps it).
  bool put(Pooled block) {
    std::vector<Pooled> evicted;
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      const std::size_t limit = std::min(2 * batch_bytes_, POOL_MAX);
      if (block.bytes > limit) return false;
      while (held_ + block.bytes > limit) {  // the oldest make room
        evicted.push_back(blocks_.front());
        held_ -= blocks_.front().bytes;
        blocks_.erase(blocks_.begin());
      }
      blocks_.push_back(block);
      held_ += block.bytes;
      if (!janitor_) start_janitor();
      wake = sleeping_;  // a janitor already counting down needs no word
    }
    if (wake) wake_->notify_one();
    unmap_all(evicted);
    return true;
  }

  void note_batch(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    batch_bytes_ = bytes;
  }

  void release_all() {
    std::vector<Pooled> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(blocks_);
      held_ = 0;
    }
    unmap_all(all);
  }

  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

  std::mutex& mutex() { return mutex_; }
  // In a forked child, where the janitor did not come along. The old condition variable is left
  // as it is.
  void forget_janitor() {
    janitor_ = sleeping_ = false;
    wake_ = new std::condition_variable();
  }

 private:
  void start_janitor() {
    try {
      std::thread([this] { janitor(); }).detach();
      janitor_ = true;
    } catch (const std::system_error&) {
      // No thread: the blocks are handed back when an iteration ends, or stay pooled.
    }
  }

  void janitor() {
    std::unique_lock lock(mutex_);
    for (;;) {
      std::condition_variable& wake = *wake_;
      if (blocks_.empty()) {
        sleeping_ = true;
        wake.wait(lock, [&] { return !blocks_.empty(); });
        sleeping_ = false;
      }
      const auto due = last_take_ + IDLE;
      if (Clock::now() < due) {
        wake.wait_until(lock, due);
        continue;
      }
      std::vector<Pooled> all;
      all.swap(blocks_);
      held_ = 0;
      lock.unlock();
      unmap_all(all);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable* wake_ = new std::condition_variable();  // never deleted (see fork)
  std::vector<Pooled> blocks_;  // oldest first
  std::size_t held_ = 0;
  std::size_t batch_bytes_ = 0;
  Clock::time_point last_take_{};
  bool janitor_ = false;
  bool sleeping_ = false;  // the janitor waits for blocks, with no time set
};

Pool* POOL = nullptr;  // never deleted: its thread may wait on it until the process ends
std::once_flag POOL_ONCE;

void before_fork() { POOL->mutex().lock(); }
void after_fork_in_parent() { POOL->mutex().unlock(); }
void after_fork_in_child() {
  POOL->forget_janitor();
  POOL->mutex().unlock();
}

Pool& pool() {
  std::call_once(POOL_ONCE, [] {
    POOL = new Pool();
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  });
  return *POOL;
}

// A mapped block of `bytes` (page-rounded), from the pool when it has one.
Block take_mapped(std::size_t bytes) {
  if (auto pooled = pool().take(bytes)) {
    try {
      // Up to twice the size asked for, whole: a buffer that grows then has the room. Larger: the
      // tail goes back to the system. Too small: grown, the new pages fresh.
      if (pooled->bytes > 2 * bytes + MAPPED_MIN || pooled->bytes < bytes) {
        const std::size_t fresh = pooled->bytes < bytes ? bytes - pooled->bytes : 0;
        void* p = remap(pooled->data, pooled->bytes, bytes);
        return Block{p, bytes, true, fresh};
      }
    } catch (const std::bad_alloc&) {
      ::munmap(pooled->data, pooled->bytes);
      throw;
    }
    return Block{pooled->data, pooled->bytes, true, 0};
  }
  return Block{map(bytes), bytes, true, bytes};
}

}  // namespace

Block allocate(std::size_t bytes) {
  if (bytes == 0) return {};
  if (bytes < MAPPED_MIN) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return Block{p, bytes, false, bytes};
  }
  return take_mapped(round_pages(bytes));
}

Block allocate_zeroed(std::size_t bytes) {
  if (bytes == 0) return {};
  if (bytes < MAPPED_MIN) {
    void* p = std::calloc(bytes, 1);
    if (p == nullptr) throw std::bad_alloc();
    return Block{p, bytes, false, bytes};
  }
  Block b = take_mapped(round_pages(bytes));
  // Fresh pages are zero already; pooled ones hold an earlier batch.
  if (b.fresh < b.bytes) std::memset(b.data, 0, b.bytes - b.fresh);
  return b;
}

Block resize(Block block, std::size_t bytes, std::size_t keep) {
  if (bytes == 0) {
    release(block);
    return {};
  }
  if (block.data == nullptr) return allocate(bytes);
  if (!block.mapped) {
    if (bytes < MAPPED_MIN) {
      void* p = std::realloc(block.data, bytes);
      if (p == nullptr) throw std::bad_alloc();
      return Block{p, bytes, false, std::max(block.fresh, bytes)};
    }
    Block grown = allocate(bytes);
    std::memcpy(grown.data, block.data, keep);
    std::free(block.data);
    return grown;
  }
  const std::size_t rounded = round_pages(bytes);
  if (rounded == block.bytes) return block;
  void* p = remap(block.data, block.bytes, rounded);
  const std::size_t fresh = rounded > block.bytes ? block.fresh + (rounded - block.bytes) : std::min(block.fresh, rounded);
  return Block{p, rounded, true, fresh};
}

void release(Block block) noexcept {
  if (block.data == nullptr) return;
  if (!block.mapped) {
    std::free(block.data);
    return;
  }
  bool kept = false;
  try {
    kept = pool().put(Pooled{block.data, block.bytes});
  } catch (...) {
    kept = false;
  }
  if (!kept) ::munmap(block.data, block.bytes);
}

void note_batch(std::size_t bytes) noexcept { pool().note_batch(bytes); }

void release_pooled() noexcept { pool().release_all(); }

std::size_t pooled_bytes() noexcept { return pool().held(); }

}  // namespace tavroacq::blocks
