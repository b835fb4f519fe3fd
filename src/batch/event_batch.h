// A batch of parsed events as flat typed buffers: every field's values of all events and
// channels back to back, with each channel's own count, built in one pass over a range of events
// read with few large reads. Numpy, awkward and pandas views are laid out from it (batch/layout).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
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

struct EventBatch {
  FlatBuffer<std::int64_t> events;    // global index of each event
  FlatBuffer<std::int64_t> channels;  // channel entries of each event (the length of its data)
  BatchField<float> data;
  BatchField<std::uint16_t> window_labels;
  BatchField<std::uint16_t> time;
  bool has_timing = false;            // brisav1: one timing value per window
  BatchField<std::uint32_t> timing;

  std::size_t size() const { return events.size(); }
};

// Why a batch could not be built, and which event.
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

// Appends parsed events to a batch: each packet is parsed with the acquisition's parser,
// corrected when a pedestal table is given, and its channel sequences are copied into the flat
// buffers, which are sized from the first event for the number of events expected.
class BatchBuilder {
 public:
  BatchBuilder(const Params& params, const Pedestals* pedestals, std::uint64_t expected_events);

  std::expected<void, BatchError> add(const EventPlace& place, Packet packet);
  // The batch, each buffer holding exactly its values.
  EventBatch finish() &&;

 private:
  const Params* params_;
  const Pedestals* pedestals_;
  std::optional<Family> family_;
  std::uint64_t expected_;
  EventBatch batch_;
};

// Events [start, stop) of the acquisition (stop at most the sum of `counts`, the per-chunk event
// counts of one walk), read and built into one batch; the first event that cannot be read,
// parsed or corrected ends it with its error.
std::expected<EventBatch, BatchError> read_batch(const Acquisition& acquisition, const Params& params,
                                                 std::vector<std::uint64_t> counts, std::uint64_t start,
                                                 std::uint64_t stop, const Pedestals* pedestals);

}  // namespace tavroacq
