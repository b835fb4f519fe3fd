// Where a parser writes one event: it counts, per channel entry, the values each field receives,
// has the sink place them (room made, left unwritten), then writes every value in place. Two
// sinks exist: RecordSink (parsing/skeleton.h) builds the EventRecord that parse_into returns,
// and the batch builder (batch/event_batch) writes straight into a batch's flat buffers, so that
// no parsed value is copied after the parser wrote it. A parse that fails may leave its event
// partly written: the sink's owner drops it (the batch builder cuts its buffers back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "error.h"

namespace tavroacq {

// One field of the event being written.
template <class T>
struct SinkField {
  std::vector<std::uint64_t> counts;  // per channel entry, set by the parser before the field is placed
  std::vector<T*> at;                 // per channel entry, where its values start, once placed
  std::vector<T*> next;               // per channel entry, where the parser writes its next value
  bool placed = false;

  std::span<T> values(std::size_t entry) const { return {at[entry], static_cast<std::size_t>(counts[entry])}; }
  // Writes `v` as the next value of `entry`.
  void put(std::size_t entry, T v) { *next[entry]++ = v; }

  void reset(std::size_t entries) {
    counts.assign(entries, 0);
    at.assign(entries, nullptr);
    next.assign(entries, nullptr);
    placed = false;
  }
};

class EventSink {
 public:
  enum class Field : std::uint8_t { Data, WindowLabels, Time, Timing };

  EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;
  virtual ~EventSink() = default;

  SinkField<float> data;
  SinkField<std::uint16_t> window_labels;
  SinkField<std::uint16_t> time;
  SinkField<std::uint32_t> timing;  // brisav1 only

  // Starts an event of `entries` channel entries (the length of each field's outer sequence),
  // every count zero and no field placed.
  void begin(std::size_t entries) {
    entries_ = entries;
    data.reset(entries);
    window_labels.reset(entries);
    time.reset(entries);
    timing.reset(entries);
    open_ = true;
    started(entries);
  }
  std::size_t entries() const { return entries_; }

  // Makes room for each entry's counted values of the field: `at` and `next` then point at it.
  // Once per field and event; every value placed must then be written.
  void place(Field field) {
    switch (field) {
      case Field::Data: return place(data, field);
      case Field::WindowLabels: return place(window_labels, field);
      case Field::Time: return place(time, field);
      case Field::Timing: return place(timing, field);
    }
  }
  // Ends an event that parsed: data, window_labels and time are placed empty where the parser
  // placed nothing (timing stays as the parser left it).
  void complete() {
    if (!std::exchange(open_, false)) throw InternalFailure("an event was completed without being begun");
    for (Field f : {Field::Data, Field::WindowLabels, Field::Time})
      if (!placed(f)) place(f);
  }

  bool placed(Field field) const {
    switch (field) {
      case Field::Data: return data.placed;
      case Field::WindowLabels: return window_labels.placed;
      case Field::Time: return time.placed;
      case Field::Timing: return timing.placed;
    }
    return false;
  }

 protected:
  virtual void started(std::size_t entries) = 0;
  // Makes room for the counted values of `field` and sets its `at` pointers.
  virtual void allocate(Field field) = 0;

 private:
  template <class T>
  void place(SinkField<T>& f, Field field) {
    allocate(field);
    f.next = f.at;
    f.placed = true;
  }

  std::size_t entries_ = 0;
  bool open_ = false;  // begun and not yet completed
};

}  // namespace tavroacq
