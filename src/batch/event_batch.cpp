#include "batch/event_batch.h"

#include <algorithm>

namespace tavroacq {
namespace {

// The most values a field reserves from its first event's size before growing as it must: a
// sparse index file may claim millions of events of which the second already fails.
constexpr std::uint64_t MAX_RESERVED_BYTES = std::uint64_t{256} << 20;

template <class T>
void reserve_for(BatchField<T>& field, std::uint64_t per_event_values, std::uint64_t per_event_channels,
                 std::uint64_t events) {
  auto capped = [&](std::uint64_t per_event, std::uint64_t size) {
    const std::uint64_t limit = MAX_RESERVED_BYTES / size;
    return static_cast<std::size_t>(per_event != 0 && events > limit / per_event ? limit : per_event * events);
  };
  field.values.reserve(capped(per_event_values, sizeof(T)));
  field.counts.reserve(capped(per_event_channels, sizeof(std::int64_t)));
}

template <class T>
std::uint64_t total_size(const std::vector<std::vector<T>>& channels) {
  std::uint64_t n = 0;
  for (const auto& c : channels) n += c.size();
  return n;
}

// The channel sequences of a record, channel entries 0 to `entries` - 1 (an entry the record
// lacks counts as empty).
template <class T>
void append_channels(BatchField<T>& field, const std::vector<std::vector<T>>& channels, std::size_t entries) {
  for (std::size_t c = 0; c < entries; ++c) {
    if (c >= channels.size()) {
      field.counts.push_back(0);
      continue;
    }
    field.values.append(channels[c].data(), channels[c].size());
    field.counts.push_back(static_cast<std::int64_t>(channels[c].size()));
  }
}

template <class T>
void shrink(BatchField<T>& field) {
  field.values.shrink_to_fit();
  field.counts.shrink_to_fit();
}

}  // namespace

BatchBuilder::BatchBuilder(const Params& params, const Pedestals* pedestals, std::uint64_t expected_events)
    : params_(&params), pedestals_(pedestals), family_(family_for_model(params.model)), expected_(expected_events) {
  batch_.has_timing = family_ == Family::Brisav1;
}

std::expected<void, BatchError> BatchBuilder::add(const EventPlace& place, Packet packet) {
  if (!family_) return std::unexpected(BatchError{BatchError::Kind::Parse, place, AcquisitionError::Kind::Unknown,
                                                  ParsingError::Kind::UnsupportedBoardModel});
  auto record = parse_with(*family_, packet, *params_);
  if (!record)
    return std::unexpected(BatchError{BatchError::Kind::Parse, place, AcquisitionError::Kind::Unknown, record.error()});
  if (pedestals_ != nullptr && !correct(*pedestals_, *record, *params_))
    return std::unexpected(BatchError{BatchError::Kind::Correction, place});

  const std::size_t entries = record->data.size();
  if (batch_.events.empty()) {
    // Sized from the first event: exact when every event has its shape, as full readouts do.
    const std::uint64_t n = std::max<std::uint64_t>(expected_, 1);
    batch_.events.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_RESERVED_BYTES / 8)));
    batch_.channels.reserve(batch_.events.capacity());
    reserve_for(batch_.data, total_size(record->data), entries, n);
    reserve_for(batch_.window_labels, total_size(record->window_labels), entries, n);
    reserve_for(batch_.time, total_size(record->time), entries, n);
    if (batch_.has_timing && record->timing) reserve_for(batch_.timing, total_size(*record->timing), entries, n);
  }
  batch_.events.push_back(static_cast<std::int64_t>(place.index));
  batch_.channels.push_back(static_cast<std::int64_t>(entries));
  append_channels(batch_.data, record->data, entries);
  append_channels(batch_.window_labels, record->window_labels, entries);
  append_channels(batch_.time, record->time, entries);
  if (batch_.has_timing) {
    static const std::vector<std::vector<std::uint32_t>> NO_TIMING;
    append_channels(batch_.timing, record->timing ? *record->timing : NO_TIMING, entries);
  }
  return {};
}

EventBatch BatchBuilder::finish() && {
  batch_.events.shrink_to_fit();
  batch_.channels.shrink_to_fit();
  shrink(batch_.data);
  shrink(batch_.window_labels);
  shrink(batch_.time);
  shrink(batch_.timing);
  return std::move(batch_);
}

std::expected<EventBatch, BatchError> read_batch(const Acquisition& acquisition, const Params& params,
                                                 std::vector<std::uint64_t> counts, std::uint64_t start,
                                                 std::uint64_t stop, const Pedestals* pedestals) {
  // One read buffer per thread, kept between batches (unless an event larger than a span grew it).
  thread_local FlatBuffer<std::uint8_t> buffer;
  const RangeLimits limits;
  if (buffer.capacity() > 2 * limits.max_span_bytes) buffer = FlatBuffer<std::uint8_t>();
  BatchBuilder builder(params, pedestals, stop > start ? stop - start : 0);
  RangeReader reader(acquisition, std::move(counts), start, stop, buffer, limits);
  for (;;) {
    auto event = reader.next();
    if (!event) return std::unexpected(BatchError{BatchError::Kind::Read, event.error().place, event.error().error});
    if (!*event) break;
    if (auto added = builder.add((*event)->place, (*event)->packet); !added) return std::unexpected(added.error());
  }
  return std::move(builder).finish();
}

}  // namespace tavroacq
