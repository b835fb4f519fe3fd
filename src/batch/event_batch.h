// A batch of parsed events as flat typed buffers: every field's values of all events and
// channels back to back, with each channel's own count, built in one pass over a range of events
// read with few large reads. The parsers write into these buffers directly (through an
// EventSink), and numpy, awkward and pandas views are laid out from them (batch/layout).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "acquisition.h"
#include "acquisition/range_reader.h"
#include "batch/flat_buffer.h"
#include "calibration/pedestals.h"
#include "parsing/dispatch.h"

namespace tavroacq {

// One field of the batch: its values, and per (event, channel entry) how many of them.
template <class T>
struct BatchField {
  FlatBuffer<T> values;
  FlatBuffer<std::int64_t> counts;
};

// Why an event could not be had, and which event.
struct BatchError {
  enum class Kind : std::uint8_t {
    Read,        // the event could not be read (`read`)
    Parse,       // the event did not parse (`parse`)
    Correction,  // the event does not fit the pedestal table
  };
  Kind kind;
  EventPlace place;
  AcquisitionError read{AcquisitionError::Kind::Unknown};
  ParsingError parse{ParsingError::Kind::Unknown};
};

struct EventBatch {
  FlatBuffer<std::int64_t> events;    // global index of each event
  FlatBuffer<std::int64_t> channels;  // channel entries of each event (the length of its data)
  BatchField<float> data;
  BatchField<std::uint16_t> window_labels;
  BatchField<std::uint16_t> time;
  bool has_timing = false;            // brisav1: one timing value per window
  BatchField<std::uint32_t> timing;
  // Events of the range left out because they could not be had (when the batch skips them), in
  // index order.
  std::vector<BatchError> skipped;
  // One past the last event of the range the batch read: the range's stop, or the event of the
  // last chunk that could not be read yet when the batch stops there (BatchOptions).
  std::uint64_t end = 0;

  std::size_t size() const { return events.size(); }
  // The bytes its buffers hold.
  std::size_t bytes() const;
};

// Appends parsed events to a batch: each packet is parsed with the acquisition's parser straight
// into the batch's buffers, corrected there when a pedestal table is given; an event that fails
// leaves nothing behind. The buffers are sized from the first event for the number of events
// expected.
class BatchBuilder {
 public:
  BatchBuilder(const Params& params, const Pedestals* pedestals, std::uint64_t expected_events);
  ~BatchBuilder();
  BatchBuilder(const BatchBuilder&) = delete;
  BatchBuilder& operator=(const BatchBuilder&) = delete;

  std::expected<void, BatchError> add(const EventPlace& place, Packet packet);
  // The batch, each buffer holding exactly its values.
  EventBatch finish() &&;
  EventBatch& batch() { return batch_; }

 private:
  class Sink;

  const Params* params_;
  const Pedestals* pedestals_;
  std::optional<Family> family_;
  EventBatch batch_;
  std::unique_ptr<Sink> sink_;
};

// How read_batch treats events that cannot be had.
struct BatchOptions {
  const Pedestals* pedestals = nullptr;  // subtracted from the samples when given
  // Leave out events that cannot be read, parsed or corrected, listed in EventBatch::skipped,
  // instead of failing with the first.
  bool skip_failures = false;
  // An event of the last chunk that cannot be read (perhaps not all written yet) ends the batch
  // before it, whatever skip_failures says: EventBatch::end names it.
  bool stop_at_unwritten = false;
  // Global indices (ascending) left out without a word: events already reported.
  std::span<const std::uint64_t> leave_out;
};

// Events [start, stop) of the acquisition (stop at most the sum of `counts`, the per-chunk event
// counts of one walk), read and built into one batch; unless the options say otherwise, the
// first event that cannot be read, parsed or corrected ends it with its error.
std::expected<EventBatch, BatchError> read_batch(const Acquisition& acquisition, const Params& params,
                                                 std::vector<std::uint64_t> counts, std::uint64_t start,
                                                 std::uint64_t stop, const BatchOptions& options = {});

}  // namespace tavroacq
