/*
 * Checks summarize_chunks against hand-worked rows. Each case writes a temporary directory with an
 * empty metadata.yml and, for each present chunk n, an n.bin of the given size and an n.idx made
 * of index_bytes records followed by stray tail bytes, then opens it with Acquisition::open. A
 * nullopt slot writes no files, and the summary table stops before it. Every ChunkSummary field is
 * compared row by row, and the table length must equal the acquisition's chunk_count.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/chunk_summary.h"
#include "test_support.h"

namespace tavroacq {
namespace {

using testing::Bytes;
using testing::index_bytes;
using testing::TempDir;
using testing::write_file;
using Records = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One chunk as written: its data file's size and its index file (records, then stray bytes).
struct ChunkFiles {
  std::size_t data_size;
  // Each pair is a record's offset and length; the expected index_bytes values show 8 bytes per
  // record (3 records give 24; 2 records plus a 5-byte tail give 21).
  Records records;
  std::string tail;
};

struct Row {
  std::uint64_t events, data_bytes, index_bytes, smallest, largest, event_bytes;
  // A record counts as past the end when offset plus length exceeds the data size: in the third
  // case, with 4 data bytes, {0, 100} at index 0 and {3, 2} at index 3 do, while {4, 0} ends
  // exactly at 4 and does not.
  std::uint64_t past_end = 0, first_past_end = 0, last_past_end = 0;
};

// More records than one read of the index takes, of lengths 0 to 96.
Records many_records() {
  Records r;
  // Record k has offset k and length k % 97, so it ends at k + k % 97; with a 10-byte data file,
  // record 5 ends at 10 and record 6 at 12, which is why 69,994 records lie past the end.
  for (std::uint32_t k = 0; k < 70'000; ++k) r.push_back({k, k % 97});
  return r;
}

std::uint64_t many_records_bytes() {
  std::uint64_t sum = 0;
  for (const auto& r : many_records()) sum += r.second;
  return sum;
}

TEST(ChunkSummary, Table) {
  struct Case {
    const char* name;
    std::vector<std::optional<ChunkFiles>> chunks;  // nullopt: the chunk's files are missing
    std::vector<Row> expected;
  };
  const Case cases[] = {
      {"sizes per chunk; an empty index; a gap ends the table",
       {ChunkFiles{18, {{0, 3}, {3, 10}, {13, 5}}, ""}, ChunkFiles{0, {}, ""}, ChunkFiles{7, {{0, 7}}, ""},
        std::nullopt, ChunkFiles{4, {{0, 4}}, ""}},
       {{3, 18, 24, 3, 10, 18}, {0, 0, 0, 0, 0, 0}, {1, 7, 8, 7, 7, 7}}},
      {"a trailing partial record counts in the file's bytes only",
       {ChunkFiles{4, {{0, 1}, {1, 3}}, "12345"}}, {{2, 4, 21, 1, 3, 4}}},
      {"records past the end of the data file are counted, the first and last named",
       {ChunkFiles{4, {{0, 100}, {2, 0}, {4, 0}, {3, 2}, {0, 4}}, ""}}, {{5, 4, 40, 0, 100, 106, 2, 0, 3}}},
      {"an index read in several blocks (records 6 and on reach past the data file)",
       {ChunkFiles{10, many_records(), ""}}, {{70'000, 10, 560'000, 0, 96, many_records_bytes(), 69'994, 6, 69'999}}},
      {"no chunk", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp.path() / "metadata.yml", "");
    for (unsigned n = 0; n < c.chunks.size(); ++n) {
      if (!c.chunks[n]) continue;
      // Only the size of the data file matters; the contents are filler bytes.
      write_file(tmp.path() / (std::to_string(n) + ".bin"), Bytes(c.chunks[n]->data_size, 0xAB));
      Bytes index = index_bytes(c.chunks[n]->records);
      index.insert(index.end(), c.chunks[n]->tail.begin(), c.chunks[n]->tail.end());
      write_file(tmp.path() / (std::to_string(n) + ".idx"), index);
    }
    auto acq = Acquisition::open(tmp.path());
    ASSERT_TRUE(acq);
    auto table = summarize_chunks(*acq);
    ASSERT_TRUE(table);
    ASSERT_EQ(table->size(), c.expected.size());
    for (std::size_t k = 0; k < table->size(); ++k) {
      const ChunkSummary& got = (*table)[k];
      const Row& want = c.expected[k];
      EXPECT_EQ(got.events, want.events) << "chunk " << k;
      EXPECT_EQ(got.data_bytes, want.data_bytes) << "chunk " << k;
      EXPECT_EQ(got.index_bytes, want.index_bytes) << "chunk " << k;
      EXPECT_EQ(got.smallest_event, want.smallest) << "chunk " << k;
      EXPECT_EQ(got.largest_event, want.largest) << "chunk " << k;
      EXPECT_EQ(got.event_bytes, want.event_bytes) << "chunk " << k;
      EXPECT_EQ(got.past_end, want.past_end) << "chunk " << k;
      EXPECT_EQ(got.first_past_end, want.first_past_end) << "chunk " << k;
      EXPECT_EQ(got.last_past_end, want.last_past_end) << "chunk " << k;
    }
    EXPECT_EQ(table->size(), acq->chunk_count());
  }
}

}  // namespace
}  // namespace tavroacq
