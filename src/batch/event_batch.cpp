#include "batch/event_batch.h"

#include <algorithm>

namespace tavroacq {
namespace {

// The most values a field reserves from its first event's size before growing as it must: a
// sparse index file may claim millions of events of which the second already fails.
constexpr std::uint64_t MAX_RESERVED_BYTES = std::uint64_t{256} << 20;

std::size_t capped(std::uint64_t per_event, std::uint64_t events, std::size_t size) {
  const std::uint64_t limit = MAX_RESERVED_BYTES / size;
  return static_cast<std::size_t>(per_event != 0 && events > limit / per_event ? limit : per_event * events);
}

// The sizes of a batch's buffers, to cut them back to when an event fails.
struct Marks {
  std::size_t values[4], counts[4];
};

// f(k, field) for the four fields of a batch (const or not).
template <class Batch, class F>
void for_each_field(Batch& b, F f) {
  f(0, b.data);
  f(1, b.window_labels);
  f(2, b.time);
  f(3, b.timing);
}

}  // namespace

// Writes each field of an event at the end of the batch's buffers for that field: its counts
// (one per channel entry), then room for its values, which the parser fills.
class BatchBuilder::Sink final : public EventSink {
 public:
  Sink(EventBatch& batch, std::uint64_t expected) : batch_(batch), expected_(std::max<std::uint64_t>(expected, 1)) {}

 protected:
  void started(std::size_t) override {}
  void allocate(Field field) override {
    switch (field) {
      case Field::Data: return allocate(batch_.data, data);
      case Field::WindowLabels: return allocate(batch_.window_labels, window_labels);
      case Field::Time: return allocate(batch_.time, time);
      case Field::Timing: return allocate(batch_.timing, timing);
    }
  }

 private:
  template <class T>
  void allocate(BatchField<T>& out, SinkField<T>& field) {
    const std::size_t entries = this->entries();
    std::uint64_t total = 0;
    for (std::uint64_t n : field.counts)
      if (__builtin_add_overflow(total, n, &total)) throw std::bad_alloc();
    if (total > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (batch_.events.empty() && out.counts.capacity() == 0) {
      // Sized from the first event: exact when every event has its shape, as full readouts do.
      out.values.reserve(capped(total, expected_, sizeof(T)));
      out.counts.reserve(capped(entries, expected_, sizeof(std::int64_t)));
    }
    std::int64_t* counts = out.counts.grow_by(entries);
    T* values = out.values.grow_by(static_cast<std::size_t>(total));
    for (std::size_t c = 0; c < entries; ++c) {
      counts[c] = static_cast<std::int64_t>(field.counts[c]);
      field.at[c] = values;
      values += field.counts[c];
    }
  }

  EventBatch& batch_;
  std::uint64_t expected_;
};

BatchBuilder::BatchBuilder(const Params& params, const Pedestals* pedestals, std::uint64_t expected_events)
    : params_(&params),
      pedestals_(pedestals),
      family_(family_for_model(params.model)),
      sink_(std::make_unique<Sink>(batch_, expected_events)) {
  batch_.has_timing = family_ == Family::Brisav1;
  const std::uint64_t n = std::max<std::uint64_t>(expected_events, 1);
  batch_.events.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_RESERVED_BYTES / 8)));
  batch_.channels.reserve(batch_.events.capacity());
}

BatchBuilder::~BatchBuilder() = default;

std::expected<void, BatchError> BatchBuilder::add(const EventPlace& place, Packet packet) {
  if (!family_) return std::unexpected(BatchError{BatchError::Kind::Parse, place, AcquisitionError::Kind::Unknown,
                                                  ParsingError::Kind::UnsupportedBoardModel});
  Marks marks{};
  for_each_field(batch_, [&](int k, auto& field) {
    marks.values[k] = field.values.size();
    marks.counts[k] = field.counts.size();
  });
  // A failed event leaves nothing: every buffer is cut back to where the event began.
  const auto drop = [&](BatchError e) {
    for_each_field(batch_, [&](int k, auto& field) {
      field.values.truncate(marks.values[k]);
      field.counts.truncate(marks.counts[k]);
    });
    return std::unexpected(std::move(e));
  };
  if (auto parsed = parse_with(*family_, packet, *params_, *sink_); !parsed)
    return drop(BatchError{BatchError::Kind::Parse, place, AcquisitionError::Kind::Unknown, parsed.error()});
  if (pedestals_ != nullptr && !correct(*pedestals_, *sink_, *params_))
    return drop(BatchError{BatchError::Kind::Correction, place});
  const std::size_t entries = sink_->entries();
  if (batch_.has_timing && !sink_->placed(EventSink::Field::Timing)) {
    std::int64_t* counts = batch_.timing.counts.grow_by(entries);
    std::fill(counts, counts + entries, 0);
  }
  batch_.events.push_back(static_cast<std::int64_t>(place.index));
  batch_.channels.push_back(static_cast<std::int64_t>(entries));
  return {};
}

EventBatch BatchBuilder::finish() && {
  for_each_field(batch_, [](int, auto& field) {
    field.values.shrink_to_fit();
    field.counts.shrink_to_fit();
  });
  batch_.events.shrink_to_fit();
  batch_.channels.shrink_to_fit();
  return std::move(batch_);
}

std::size_t EventBatch::bytes() const {
  std::size_t n = 0;
  const auto add = [&](const auto& buffer) { n += buffer.capacity() * sizeof(buffer[0]); };
  for_each_field(*this, [&](int, const auto& field) {
    add(field.values);
    add(field.counts);
  });
  add(events);
  add(channels);
  return n;
}

std::expected<EventBatch, BatchError> read_batch(const Acquisition& acquisition, const Params& params,
                                                 std::vector<std::uint64_t> counts, std::uint64_t start,
                                                 std::uint64_t stop, const BatchOptions& options) {
  const RangeLimits limits;
  FlatBuffer<std::uint8_t>& buffer = thread_read_buffer(limits);
  BatchBuilder builder(params, options.pedestals, stop > start ? stop - start : 0);
  RangeReader reader(acquisition, std::move(counts), start, stop, buffer, limits);
  reader.go_on_after_failures();
  auto leave_out = options.leave_out.begin();
  const auto left_out = [&](std::uint64_t index) {
    while (leave_out != options.leave_out.end() && *leave_out < index) ++leave_out;
    return leave_out != options.leave_out.end() && *leave_out == index;
  };
  std::vector<BatchError>& skipped = builder.batch().skipped;
  builder.batch().end = stop;
  for (;;) {
    auto event = reader.next();
    if (!event) {
      const RangeError& e = event.error();
      if (left_out(e.place.index)) continue;
      if (options.stop_at_unwritten && !ReadChunkFile::open_with_index(acquisition, e.place.chunk + 1)) {
        builder.batch().end = e.place.index;  // perhaps still being written: tried again later
        break;
      }
      BatchError failure{BatchError::Kind::Read, e.place, e.error};
      if (!options.skip_failures) return std::unexpected(std::move(failure));
      skipped.push_back(std::move(failure));
      continue;
    }
    if (!*event) break;
    const RangeEvent& got = **event;
    if (left_out(got.place.index)) continue;
    if (auto added = builder.add(got.place, got.packet); !added) {
      if (!options.skip_failures) return std::unexpected(added.error());
      skipped.push_back(std::move(added.error()));
    }
  }
  EventBatch batch = std::move(builder).finish();
  // The pool of freed blocks keeps room for about two batches of this size, read buffer included
  // (a thread's read buffer goes back to the pool when the thread ends).
  blocks::note_batch(batch.bytes() + buffer.capacity());
  return batch;
}

}  // namespace tavroacq
