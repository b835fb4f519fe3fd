/*
 * Builds one ChunkSummary per chunk by opening chunks 0, 1, 2, ... until one fails to open, sizing
 * both of its files, then reading its index file in blocks of at most 65536 records. Each record's
 * length is folded into the smallest, largest and total, and records reaching past the data file's
 * size are counted as past the end.
 */
#include "acquisition/chunk_summary.h"

#include <algorithm>

#include "acquisition/chunk.h"
#include "common/interruption.h"

namespace tavroacq {

std::expected<std::vector<ChunkSummary>, AcquisitionError> summarize_chunks(const Acquisition& acquisition) {
  constexpr std::size_t RECORDS_PER_READ = 65536;  // 512 KiB of index records
  std::vector<ChunkSummary> table;
  std::vector<ReadChunkFile::Record> records;
  for (std::uint64_t n = 0;; ++n) {
    interruption_point();
    auto chunk = ReadChunkFile::open_with_index(acquisition, n);
    if (!chunk) return table;
    ChunkSummary s;
    auto index_bytes = chunk->index_size();
    if (!index_bytes) return std::unexpected(index_bytes.error());
    auto data_bytes = chunk->data_size();
    if (!data_bytes) return std::unexpected(data_bytes.error());
    s.index_bytes = *index_bytes;
    s.data_bytes = *data_bytes;
    s.events = s.index_bytes / 8;
    // UINT64_MAX lets the first std::min take the first record's length; a chunk with no whole
    // record keeps 0.
    s.smallest_event = s.events > 0 ? UINT64_MAX : 0;
    for (std::uint64_t first = 0; first < s.events;) {
      records.resize(static_cast<std::size_t>(std::min<std::uint64_t>(s.events - first, RECORDS_PER_READ)));
      auto got = chunk->read_records(first, records);
      if (!got) return std::unexpected(got.error());
      // The index file shrank since it was sized: the summary holds the records that were there.
      if (*got == 0) {
        s.events = first;
        // With no record read, smallest_event would still hold UINT64_MAX, so it goes back to the
        // 0 an empty chunk shows.
        if (first == 0) s.smallest_event = 0;
        break;
      }
      for (std::size_t k = 0; k < *got; ++k) {
        s.smallest_event = std::min(s.smallest_event, records[k].length);
        s.largest_event = std::max(s.largest_event, records[k].length);
        s.event_bytes += records[k].length;
        // Both fields are below 2^32: the sum cannot wrap.
        if (records[k].offset + records[k].length > s.data_bytes) {
          // Only the first past-end record sets first_past_end; for example, past-end records 5
          // and 9 give past_end 2, first_past_end 5 and last_past_end 9.
          if (s.past_end++ == 0) s.first_past_end = first + k;
          s.last_past_end = first + k;
        }
      }
      first += *got;
    }
    table.push_back(s);
  }
}

}  // namespace tavroacq
