/*
 * Reshapes a finished batch's flat per-field buffers into three forms for Python: rectangular
 * arrays padded with NaN or zero, prefix-sum offsets for nested lists, and one row per sample.
 * Each entry point takes the batch by value and walks its per-entry counts in the same
 * event-then-channel order as the values, so a running index j pairs each count with its run of
 * values. A buffer whose layout already matches is moved into the result; otherwise its values are
 * copied into a newly allocated buffer.
 */
#include "batch/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace tavroacq {
namespace {

// Starts at 0, so an empty buffer gives 0 and negative counts never raise the maximum.
std::uint64_t max_count(const FlatBuffer<std::int64_t>& counts) {
  std::int64_t m = 0;
  for (std::size_t j = 0; j < counts.size(); ++j) m = std::max(m, counts[j]);
  return static_cast<std::uint64_t>(m);
}

// True for an empty buffer, so a batch with no events counts as rectangular.
bool all_equal(const FlatBuffer<std::int64_t>& counts, std::uint64_t v) {
  for (std::size_t j = 0; j < counts.size(); ++j)
    if (static_cast<std::uint64_t>(counts[j]) != v) return false;
  return true;
}

std::size_t checked_product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  // The limit leaves room for elements of up to 16 bytes, so the caller's later multiplication by
  // sizeof(T) cannot overflow; 2 events, 3 channels and width 4 give 24 cells.
  const std::uint64_t limit = std::numeric_limits<std::size_t>::max() / 16;
  if (b != 0 && a > limit / b) throw std::bad_alloc();
  if (c != 0 && a * b > limit / c) throw std::bad_alloc();
  return static_cast<std::size_t>(a * b * c);
}

// The (events, channels) counts with 0 for the entries an event lacks.
FlatBuffer<std::int64_t> padded_counts(FlatBuffer<std::int64_t> counts, const EventBatch& batch,
                                       std::uint64_t channels, bool rectangular) {
  // Every event has exactly `channels` entries here, so the flat counts already lie in (events,
  // channels) order.
  if (rectangular) return counts;
  auto out = FlatBuffer<std::int64_t>::zeroed(checked_product(batch.size(), channels, 1));
  std::size_t j = 0;
  for (std::size_t e = 0; e < batch.size(); ++e)
    for (std::int64_t c = 0; c < batch.channels[e]; ++c) out[e * channels + static_cast<std::size_t>(c)] = counts[j++];
  return out;
}

// Each channel entry's values at the start of its row of `width` cells, the rest `fill`.
template <class T>
FlatBuffer<T> padded_values(const BatchField<T>& field, const EventBatch& batch, std::uint64_t channels,
                            std::uint64_t width, T fill) {
  const std::size_t cells = checked_product(batch.size(), channels, width);
  // A zero fill goes through zeroed, which clears only memory reused from the pool; NaN or any
  // other fill writes every cell.
  auto out = fill == T{} && !std::isnan(static_cast<double>(fill)) ? FlatBuffer<T>::zeroed(cells)
                                                                   : FlatBuffer<T>::filled(cells, fill);
  const T* src = field.values.data();
  std::size_t j = 0;
  for (std::size_t e = 0; e < batch.size(); ++e)
    for (std::int64_t c = 0; c < batch.channels[e]; ++c) {
      const auto n = static_cast<std::size_t>(field.counts[j++]);
      // The row of entry c of event e starts at cell (e * channels + c) * width: with 3 channels
      // and width 4, entry 1 of event 2 starts at cell 28. n never exceeds width, since width is
      // the largest count.
      if (n != 0) std::memcpy(out.data() + (e * channels + static_cast<std::size_t>(c)) * width, src, n * sizeof(T));
      src += n;
    }
  return out;
}

template <class T>
FlatBuffer<T> take_or_pad(BatchField<T>& field, const EventBatch& batch, std::uint64_t channels, std::uint64_t width,
                          bool rectangular, T fill) {
  // Every entry already holds exactly `width` values, so the flat values are the padded array and
  // are moved, not copied.
  if (rectangular && all_equal(field.counts, width)) return std::move(field.values);
  return padded_values(field, batch, channels, width, fill);
}

FlatBuffer<std::int64_t> offsets_of(const FlatBuffer<std::int64_t>& counts) {
  FlatBuffer<std::int64_t> out;
  std::int64_t* o = out.grow_by(counts.size() + 1);
  o[0] = 0;
  // Prefix sums with a leading zero: counts {3, 0, 2} give offsets {0, 3, 3, 5}.
  for (std::size_t j = 0; j < counts.size(); ++j) o[j + 1] = o[j] + counts[j];
  return out;
}

template <class T>
JaggedField<T> jagged_field(BatchField<T>& field) {
  return JaggedField<T>{std::move(field.values), offsets_of(field.counts)};
}

// Each label's value repeated for the `s` samples of its window, over all channel entries.
template <class T>
void per_sample(FlatBuffer<T>& out, const BatchField<T>& field, std::uint64_t s) {
  // `out` must already hold s cells per label; long_form checks this for every entry before
  // calling.
  T* dst = out.data();
  for (std::size_t k = 0; k < field.values.size(); ++k) {
    std::fill(dst, dst + s, field.values[k]);
    dst += s;
  }
}

}  // namespace

BatchShape shape_of(const EventBatch& batch) {
  BatchShape shape;
  shape.events = batch.size();
  shape.channels = max_count(batch.channels);
  shape.samples = max_count(batch.data.counts);
  shape.times = max_count(batch.time.counts);
  // Timing values are padded to the same width as the labels, so one width must cover both.
  shape.labels = std::max(max_count(batch.window_labels.counts), max_count(batch.timing.counts));
  return shape;
}

PaddedBatch pad(EventBatch batch) {
  PaddedBatch out;
  out.shape = shape_of(batch);
  const std::uint64_t c = out.shape.channels;
  const bool rectangular = all_equal(batch.channels, c);
  out.data = take_or_pad(batch.data, batch, c, out.shape.samples, rectangular, std::numeric_limits<float>::quiet_NaN());
  out.time = take_or_pad(batch.time, batch, c, out.shape.times, rectangular, std::uint16_t{0});
  out.window_labels = take_or_pad(batch.window_labels, batch, c, out.shape.labels, rectangular, std::uint16_t{0});
  out.has_timing = batch.has_timing;
  if (batch.has_timing) out.timing = take_or_pad(batch.timing, batch, c, out.shape.labels, rectangular, std::uint32_t{0});
  // The counts are moved only after take_or_pad, which still reads them.
  out.sample_counts = padded_counts(std::move(batch.data.counts), batch, c, rectangular);
  out.time_counts = padded_counts(std::move(batch.time.counts), batch, c, rectangular);
  out.label_counts = padded_counts(std::move(batch.window_labels.counts), batch, c, rectangular);
  // Moved last because every padding step above reads batch.size(), the length of events.
  out.events = std::move(batch.events);
  return out;
}

JaggedBatch jagged(EventBatch batch) {
  JaggedBatch out;
  out.channel_offsets = offsets_of(batch.channels);
  out.data = jagged_field(batch.data);
  out.window_labels = jagged_field(batch.window_labels);
  out.time = jagged_field(batch.time);
  out.has_timing = batch.has_timing;
  if (batch.has_timing) out.timing = jagged_field(batch.timing);
  out.events = std::move(batch.events);
  return out;
}

std::expected<LongForm, Misplaced> long_form(EventBatch batch, std::uint64_t samples_per_window) {
  const std::uint64_t s = samples_per_window;
  // A first pass checks every entry, so a mismatch returns before any output buffer is built.
  std::size_t j = 0;
  for (std::size_t e = 0; e < batch.size(); ++e)
    for (std::int64_t c = 0; c < batch.channels[e]; ++c, ++j) {
      const std::int64_t samples = batch.data.counts[j], labels = batch.window_labels.counts[j];
      const std::int64_t times = batch.time.counts[j];
      // With s = 4, an entry of 8 samples fits only with 2 labels and 8 time values; with s = 0
      // only entries without samples fit.
      const bool fits = (s == 0 ? samples == 0
                                : static_cast<std::uint64_t>(samples) % s == 0 &&
                                      static_cast<std::uint64_t>(samples) / s == static_cast<std::uint64_t>(labels)) &&
                        times == samples && (!batch.has_timing || batch.timing.counts[j] == labels);
      if (!fits) return std::unexpected(Misplaced{batch.events[e], static_cast<std::uint64_t>(c), samples, labels, times});
    }

  LongForm out;
  // One row per sample: the total of all data counts.
  const std::size_t rows = batch.data.values.size();
  out.event.grow_by(rows);
  out.channel.grow_by(rows);
  std::size_t row = 0;
  j = 0;
  for (std::size_t e = 0; e < batch.size(); ++e)
    for (std::int64_t c = 0; c < batch.channels[e]; ++c, ++j) {
      const auto n = static_cast<std::size_t>(batch.data.counts[j]);
      std::fill(out.event.data() + row, out.event.data() + row + n, batch.events[e]);
      std::fill(out.channel.data() + row, out.channel.data() + row + n, c);
      row += n;
    }
  out.window.grow_by(rows);
  per_sample(out.window, batch.window_labels, s);
  out.has_timing = batch.has_timing;
  if (batch.has_timing) {
    out.timing.grow_by(rows);
    per_sample(out.timing, batch.timing, s);
  }
  // Time counts equal sample counts for every entry, so the time and data values already lie in
  // row order and are moved as they are.
  out.time = std::move(batch.time.values);
  out.data = std::move(batch.data.values);
  return out;
}

}  // namespace tavroacq
