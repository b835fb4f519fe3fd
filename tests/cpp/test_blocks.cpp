#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "batch/blocks.h"
#include "batch/flat_buffer.h"

namespace tavroacq {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

// Every test starts from an empty pool sized for batches of `batch` bytes.
void fresh_pool(std::size_t batch) {
  blocks::release_pooled();
  blocks::note_batch(batch);
}

TEST(Blocks, FreedBlocksServeTheNextBatchWithoutFreshMemory) {
  fresh_pool(8 * MIB);
  blocks::Block a = blocks::allocate(3 * MIB);
  ASSERT_TRUE(a.mapped);
  EXPECT_EQ(a.fresh, a.bytes);
  std::memset(a.data, 7, a.bytes);
  void* at = a.data;
  blocks::release(a);
  EXPECT_EQ(blocks::pooled_bytes(), 3 * MIB);
  // Taken back whole for a little less, and zeroed when asked.
  blocks::Block b = blocks::allocate_zeroed(3 * MIB - 5000);
  EXPECT_EQ(b.data, at);
  EXPECT_EQ(b.fresh, 0u);
  EXPECT_EQ(blocks::pooled_bytes(), 0u);
  const auto* bytes = static_cast<const unsigned char*>(b.data);
  for (std::size_t k = 0; k < b.bytes; k += 4096) ASSERT_EQ(bytes[k], 0) << k;
  // Grown by remapping: the content stays, only the new pages are fresh.
  std::memset(b.data, 9, b.bytes);
  blocks::Block c = blocks::resize(b, 5 * MIB, b.bytes);
  EXPECT_EQ(c.fresh, 5 * MIB - b.bytes);
  EXPECT_EQ(static_cast<const unsigned char*>(c.data)[b.bytes - 1], 9);
  blocks::release(c);
  // A pooled block up to twice as large as asked is handed out whole; a larger one is cut down; a
  // smaller one grown.
  blocks::Block whole = blocks::allocate(3 * MIB);
  EXPECT_EQ(whole.bytes, 5 * MIB);
  EXPECT_EQ(whole.fresh, 0u);
  blocks::release(whole);
  blocks::Block d = blocks::allocate(MIB);
  EXPECT_EQ(d.bytes, MIB);
  EXPECT_EQ(d.fresh, 0u);
  EXPECT_EQ(blocks::pooled_bytes(), 0u);
  blocks::release(d);
  blocks::Block e = blocks::allocate(3 * MIB);
  EXPECT_EQ(e.fresh, 2 * MIB);
  blocks::release(e);
}

TEST(Blocks, ThePoolHoldsTwoBatchesAndEvictsTheOldest) {
  fresh_pool(3 * MIB);  // room for 6 MiB
  blocks::Block b[4] = {blocks::allocate(2 * MIB), blocks::allocate(2 * MIB), blocks::allocate(2 * MIB),
                        blocks::allocate(2 * MIB)};
  blocks::Block huge = blocks::allocate(7 * MIB);
  void* oldest = b[0].data;
  for (const auto& block : b) blocks::release(block);
  EXPECT_EQ(blocks::pooled_bytes(), 6 * MIB);
  blocks::release(huge);  // larger than the pool: back to the system
  EXPECT_EQ(blocks::pooled_bytes(), 6 * MIB);
  for (auto& block : b) block = blocks::allocate(2 * MIB);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(b[k].fresh, 0u) << k;
    EXPECT_NE(b[k].data, oldest) << k;
  }
  EXPECT_EQ(b[3].fresh, 2 * MIB);
  for (const auto& block : b) blocks::release(block);
  fresh_pool(0);  // a pool for batches of nothing keeps nothing
  blocks::release(blocks::allocate(MIB));
  EXPECT_EQ(blocks::pooled_bytes(), 0u);
}

TEST(Blocks, SmallBlocksAreMallocs) {
  fresh_pool(8 * MIB);
  blocks::Block s = blocks::allocate(1000);
  EXPECT_FALSE(s.mapped);
  std::memset(s.data, 1, 1000);
  s = blocks::resize(s, 2000, 1000);
  EXPECT_EQ(static_cast<const unsigned char*>(s.data)[999], 1);
  s = blocks::resize(s, 2 * MIB, 2000);  // crosses into a mapping, content kept
  EXPECT_TRUE(s.mapped);
  EXPECT_EQ(static_cast<const unsigned char*>(s.data)[999], 1);
  blocks::release(s);
  EXPECT_EQ(blocks::pooled_bytes(), 2 * MIB);
  blocks::release_pooled();
  EXPECT_EQ(blocks::pooled_bytes(), 0u);
}

TEST(Blocks, AnIdlePoolGoesBackToTheSystem) {
  fresh_pool(8 * MIB);
  blocks::release(blocks::allocate(MIB));
  EXPECT_EQ(blocks::pooled_bytes(), MIB);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (blocks::pooled_bytes() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(blocks::pooled_bytes(), 0u);
}

TEST(Blocks, AForkedChildPoolsOnItsOwn) {
  fresh_pool(8 * MIB);
  blocks::release(blocks::allocate(MIB));  // the janitor runs in the parent
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The pool came along with its blocks; its janitor did not, and a new one starts.
    blocks::Block b = blocks::allocate(MIB);
    const bool reused = b.fresh == 0;
    blocks::release(b);
    blocks::release(blocks::allocate(3 * MIB));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (blocks::pooled_bytes() != 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    _exit(reused && blocks::pooled_bytes() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(FlatBuffer, GrowsInPlaceOfCopyingAndHandsItsBlockOver) {
  fresh_pool(64 * MIB);
  FlatBuffer<std::uint32_t> b;
  const std::uint32_t n = 3 << 20;  // 12 MiB: whole pages
  for (std::uint32_t k = 0; k < n; ++k) b.push_back(k);
  for (std::uint32_t k = 0; k < n; k += 999) ASSERT_EQ(b[k], k);
  b.shrink_to_fit();
  EXPECT_EQ(b.capacity(), n);
  EXPECT_EQ(b.fresh_bytes(), 12 * MIB);
  const blocks::Block block = b.release();
  EXPECT_TRUE(b.empty() && b.capacity() == 0);
  blocks::release(block);
  auto z = FlatBuffer<std::uint32_t>::zeroed(2'000'000);  // from the pool: cleared
  for (std::size_t k = 0; k < z.size(); k += 1000) ASSERT_EQ(z[k], 0u) << k;
}

}  // namespace
}  // namespace tavroacq
