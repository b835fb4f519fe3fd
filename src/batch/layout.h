// The three layouts a batch is handed to Python in, computed from its flat buffers without
// Python: padded rectangular arrays (numpy), offsets for nested lists (awkward), and one row per
// sample (pandas). Each takes the batch over and reuses its buffers where the layout allows.
#pragma once

#include <cstdint>
#include <expected>

#include "batch/event_batch.h"

namespace tavroacq {

// Largest counts of the batch: channel entries of an event (C), samples (S), time values (T)
// and window labels (W, timing values included) of one channel.
struct BatchShape {
  std::uint64_t events = 0;
  std::uint64_t channels = 0;
  std::uint64_t samples = 0;
  std::uint64_t times = 0;
  std::uint64_t labels = 0;
};
BatchShape shape_of(const EventBatch& batch);

// Arrays of shape (events, channels, S/T/W) in C order; cells past a channel's own count hold
// NaN in data and 0 elsewhere; the counts are (events, channels), 0 for missing entries.
struct PaddedBatch {
  BatchShape shape;
  FlatBuffer<std::int64_t> events;
  FlatBuffer<float> data;
  FlatBuffer<std::uint16_t> time;
  FlatBuffer<std::uint16_t> window_labels;
  bool has_timing = false;
  FlatBuffer<std::uint32_t> timing;
  FlatBuffer<std::int64_t> sample_counts;
  FlatBuffer<std::int64_t> time_counts;
  FlatBuffer<std::int64_t> label_counts;
};
// When every channel entry of every event has the largest counts, the buffers are taken as they
// are: nothing is copied.
PaddedBatch pad(EventBatch batch);

// Offsets for nested lists: events[k] has channel entries channel_offsets[k] to
// channel_offsets[k + 1]; channel entry j of the batch has values offsets[j] to offsets[j + 1].
template <class T>
struct JaggedField {
  FlatBuffer<T> values;
  FlatBuffer<std::int64_t> offsets;
};
struct JaggedBatch {
  FlatBuffer<std::int64_t> events;
  FlatBuffer<std::int64_t> channel_offsets;
  JaggedField<float> data;
  JaggedField<std::uint16_t> window_labels;
  JaggedField<std::uint16_t> time;
  bool has_timing = false;
  JaggedField<std::uint32_t> timing;
};
JaggedBatch jagged(EventBatch batch);

// One row per sample, in event, channel, sample order. Sample j of a channel lies in the window
// of its label j / samples, so the channel must hold exactly samples values per label, one time
// value per sample and one timing value per label.
struct LongForm {
  FlatBuffer<std::int64_t> event;
  FlatBuffer<std::int64_t> channel;
  FlatBuffer<std::uint16_t> window;
  FlatBuffer<std::uint16_t> time;
  FlatBuffer<float> data;
  bool has_timing = false;
  FlatBuffer<std::uint32_t> timing;
};
// The first channel whose samples do not fit its labels that way.
struct Misplaced {
  std::int64_t event;  // global index
  std::uint64_t channel;
  std::int64_t samples, labels, times;
};
std::expected<LongForm, Misplaced> long_form(EventBatch batch, std::uint64_t samples_per_window);

}  // namespace tavroacq
