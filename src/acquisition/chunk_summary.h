// What each chunk of an acquisition holds, as its files stand: the table that tools show for a
// run (events and bytes per chunk, the sizes of its events), read with one walk of the chunks and
// a few large reads of each index file, so that a run of a thousand chunks is summed up at once.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "acquisition.h"
#include "error.h"

namespace tavroacq {

struct ChunkSummary {
  std::uint64_t events = 0;       // whole 8-byte records of the index file
  std::uint64_t data_bytes = 0;   // size of the data file
  std::uint64_t index_bytes = 0;  // size of the index file (a trailing partial record included)
  // Lengths the records give: the smallest, the largest (both 0 for a chunk with no events) and
  // their sum.
  std::uint64_t smallest_event = 0;
  std::uint64_t largest_event = 0;
  std::uint64_t event_bytes = 0;
  // Records whose bytes reach past the end of the data file (such events cannot be read): how
  // many, and the first and last of them (both 0 when there are none).
  std::uint64_t past_end = 0;
  std::uint64_t first_past_end = 0;
  std::uint64_t last_past_end = 0;
};

// One summary per chunk that opens, in chunk order (the chunks that len() counts). Fails as len()
// does when a file cannot be sized, and with the read error when an index file cannot be read.
std::expected<std::vector<ChunkSummary>, AcquisitionError> summarize_chunks(const Acquisition& acquisition);

}  // namespace tavroacq
