// Reading a run of consecutive events with few system calls: the chunks are walked once, each
// chunk's index records are read in blocks, and the packets of neighbouring events are read
// together in one positioned read of the data file span that holds them (capped in size).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "acquisition.h"
#include "acquisition/chunk.h"
#include "batch/flat_buffer.h"
#include "parsing/util.h"

namespace tavroacq {

struct RangeEvent {
  EventPlace place;
  Packet packet;  // valid until the next call of RangeReader::next
};

struct RangeError {
  AcquisitionError error;
  EventPlace place;
};

struct RangeLimits {
  std::size_t records_per_read = 65536;         // 512 KiB of index records
  std::uint64_t max_span_bytes = 4u << 20;      // one read of the data file spans at most this
  std::uint64_t slack_bytes = 64u << 10;        // bytes between packets read rather than skipped
};

// The calling thread's read buffer, kept between readers so that its pages stay in; a buffer that
// an event larger than a span grew is dropped (a fresh one is small again).
FlatBuffer<std::uint8_t>& thread_read_buffer(const RangeLimits& limits = {});

// Yields events start, start + 1, ..., stop - 1 of the acquisition as located by `counts` (the
// per-chunk event counts of one walk; stop at most their sum), in order. An event that cannot be
// read gives its error; the reader yields nothing after it, unless told to go on after failures,
// when the next call goes on with the event after it. Lives within one call. Packets are read
// into `buffer`, which the caller may keep between readers so that its pages stay in.
class RangeReader {
 public:
  RangeReader(const Acquisition& acquisition, std::vector<std::uint64_t> counts, std::uint64_t start,
              std::uint64_t stop, FlatBuffer<std::uint8_t>& buffer, RangeLimits limits = {});

  std::expected<std::optional<RangeEvent>, RangeError> next();
  void go_on_after_failures() { go_on_ = true; }

 private:
  bool enter_chunk();  // moves past exhausted and empty chunks; false when no chunk is left
  std::expected<void, AcquisitionError> load_records();
  std::expected<void, AcquisitionError> load_span();

  const Acquisition* acquisition_;
  std::vector<std::uint64_t> counts_;
  RangeLimits limits_;
  std::uint64_t index_;  // global index of the next event
  std::uint64_t stop_;
  std::uint64_t chunk_ = 0;
  std::uint64_t position_ = 0;  // of the next event within chunk_
  std::optional<ReadChunkFile> file_;
  std::uint64_t data_size_ = 0;
  // Index records of positions records_first_ ... of chunk_.
  std::vector<ReadChunkFile::Record> records_;
  std::uint64_t records_first_ = 0;
  // The data span held in bytes_: file offset span_offset_, covering positions up to span_end_.
  FlatBuffer<std::uint8_t>& bytes_;
  std::uint64_t span_offset_ = 0;
  std::uint64_t span_end_ = 0;
  bool go_on_ = false;
};

}  // namespace tavroacq
