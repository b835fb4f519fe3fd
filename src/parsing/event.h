// The event record every parser produces: per channel, the samples, the labels of the windows
// they came from and the time axis; plus brisav1's timing values and orra96's ECC findings.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavroacq {

// One erroneous sample word (orra96): two byte offsets, then the word, its corrected value and
// the flipped bit, as the whole-buffer ECC check reports them.
struct EccErrorRecord {
  std::uint64_t first;
  std::uint64_t second;
  std::uint16_t third;
  std::uint16_t fourth;
  std::uint16_t fifth;
  bool operator==(const EccErrorRecord&) const = default;
};

namespace detail {

// Channel sequences of dropped records, kept per thread (up to a few MiB per element type) for
// the records made after them: a stream of events then parses into memory already paged in,
// where fresh allocations would be returned to the system and faulted in again for every event.
template <class T>
class ChannelPool {
 public:
  // `n` empty sequences, with the room of dropped ones where there are any.
  static std::vector<std::vector<T>> take(std::size_t n) {
    std::vector<std::vector<T>> out(n);
    if (ChannelPool* pool = of_thread()) {
      for (std::size_t i = 0; i < n && !pool->spare_.empty(); ++i) {
        out[i] = std::move(pool->spare_.back());
        pool->spare_.pop_back();
        pool->bytes_ -= out[i].capacity() * sizeof(T);
        out[i].clear();
      }
    }
    return out;
  }
  static void give(std::vector<std::vector<T>>& channels) {
    ChannelPool* pool = of_thread();
    if (pool == nullptr) return;
    for (auto& v : channels) {
      const std::size_t b = v.capacity() * sizeof(T);
      if (b == 0 || pool->bytes_ + b > MAX_BYTES) continue;
      pool->bytes_ += b;
      pool->spare_.push_back(std::move(v));
    }
  }

 private:
  explicit ChannelPool(bool* gone) : gone_(gone) {}
  ~ChannelPool() { *gone_ = true; }
  // The thread's pool; none once the thread has destroyed it (records dropped later in the
  // thread's exit simply free their storage).
  static ChannelPool* of_thread() {
    thread_local bool gone = false;  // trivially destructible: readable to the thread's very end
    if (gone) return nullptr;
    thread_local ChannelPool pool(&gone);
    return &pool;
  }

  static constexpr std::size_t MAX_BYTES = std::size_t{4} << 20;
  bool* gone_;
  std::vector<std::vector<T>> spare_;
  std::size_t bytes_ = 0;
};

}  // namespace detail

struct EventRecord {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> window_labels;
  std::vector<std::vector<std::uint16_t>> time;
  std::optional<std::vector<std::vector<std::uint32_t>>> timing;          // brisav1 only
  std::optional<std::vector<std::vector<EccErrorRecord>>> ecc_errors;     // orra96 only

  // One empty entry per channel in data, window_labels and time.
  explicit EventRecord(std::size_t channels = 0)
      : data(detail::ChannelPool<float>::take(channels)),
        window_labels(detail::ChannelPool<std::uint16_t>::take(channels)),
        time(detail::ChannelPool<std::uint16_t>::take(channels)) {}
  EventRecord(const EventRecord&) = default;
  EventRecord(EventRecord&&) noexcept = default;
  EventRecord& operator=(const EventRecord&) = default;
  EventRecord& operator=(EventRecord&&) noexcept = default;
  ~EventRecord() {
    detail::ChannelPool<float>::give(data);
    detail::ChannelPool<std::uint16_t>::give(window_labels);
    detail::ChannelPool<std::uint16_t>::give(time);
  }
};

// The record type of each family: the common shape under the family's own name.
struct Telkv3Event : EventRecord { using EventRecord::EventRecord; };
struct Telkv3SEvent : EventRecord { using EventRecord::EventRecord; };
struct Morvanev3Event : EventRecord { using EventRecord::EventRecord; };
struct Brisav1Event : EventRecord { using EventRecord::EventRecord; };
struct Skiv16Event : EventRecord { using EventRecord::EventRecord; };
struct Orra96Event : EventRecord { using EventRecord::EventRecord; };
struct VexocEvent : EventRecord { using EventRecord::EventRecord; };
struct Vexv2Event : EventRecord { using EventRecord::EventRecord; };
struct Dunlinv1Event : EventRecord { using EventRecord::EventRecord; };

}  // namespace tavroacq
