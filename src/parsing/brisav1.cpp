#include "parsing/families.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "common/saturating.h"
#include "parsing/samples.h"
#include "parsing/skeleton.h"

namespace tavroacq {

namespace brisav1 {

namespace {

// Header words 0 to 3 of a sub-packet: channel, high and low timing parts, window label.
constexpr std::uint64_t HEADER_WORDS = 4;

// The segments of the packet, each running up to and including the next stop word; only those
// of exactly P words are sub-packets.
class Subpackets {
 public:
  Subpackets(Packet packet, const ParamsCache& cache)
      : packet_(packet.data(), packet.size() / 2),
        words_(packet_.size()),
        stop_(cache.stop_word),
        size_(cache.subpacket_words) {}

  // The next sub-packet, or nullopt after the last.
  std::optional<WordRange> next() {
    while (start_ < words_) {
      // The common case first: the segment from here is a sub-packet, its last word the first
      // stop word. This test runs over blocks of words and vectorises.
      if (size_ <= words_ - start_ && word(start_ + size_ - 1) == stop_ && !has_stop(start_, size_ - 1)) {
        const std::size_t start = start_;
        start_ += size_;
        return packet_.sub(start, size_);
      }
      // Otherwise the segment is dropped: go on after its stop word.
      std::size_t k = start_;
      while (k < words_ && word(k) != stop_) ++k;
      start_ = k + 1;
    }
    return std::nullopt;
  }

 private:
  std::uint16_t word(std::size_t k) const { return packet_.be(k); }

  // Whether words [from, from + count) hold the stop word.
  bool has_stop(std::size_t from, std::uint64_t count) const {
    constexpr std::size_t BLOCK = 16;
    std::uint64_t i = 0;
    for (; i + BLOCK <= count; i += BLOCK) {
      unsigned found = 0;
#pragma GCC unroll 1  // left whole, the block loop is vectorised at -O3 too
      for (std::size_t k = 0; k < BLOCK; ++k) found |= static_cast<unsigned>(word(from + i + k) == stop_);
      if (found != 0) return true;
    }
    for (; i < count; ++i)
      if (word(from + i) == stop_) return true;
    return false;
  }

  WordRange packet_;
  std::size_t words_;
  std::uint16_t stop_;
  std::uint64_t size_;
  std::size_t start_ = 0;  // first word of the current segment
};

// Which sub-packets are kept, and the appending of a kept one's window to its channel.
class Windows {
 public:
  explicit Windows(const ParamsCache& cache)
      : cache_(cache),
        look_begin_(std::min(cache.headers, cache.subpacket_words)),
        look_end_(std::min(saturating::add(cache.headers, cache.samples), cache.subpacket_words)),
        readable_(cache.subpacket_words >= HEADER_WORDS &&
                  saturating::add(cache.headers, cache.samples) <= cache.subpacket_words) {}

  // True for a sub-packet whose window is kept, false for one skipped (all-zero samples).
  std::expected<bool, ParsingError> keep(WordRange sub) const {
    if (cache_.samples == 0) return false;
    std::uint16_t any = 0;
    for (std::uint64_t i = look_begin_; i < look_end_; ++i) any |= sub.be(i);
    if (any == 0) return false;
    // A sub-packet too short for its header words or its samples cannot be read.
    if (!readable_) return std::unexpected(ParsingError::Kind::InvalidParameters);
    if (channel(sub) >= cache_.channels) return std::unexpected(ParsingError::Kind::InvalidChannel);
    return true;
  }

  std::uint16_t channel(WordRange sub) const { return sub.be(0) & cache_.chanmask; }

  // Counts a kept sub-packet's samples, label and timing value for its channel.
  void count(EventSink& sink, WordRange sub) const {
    const std::uint16_t c = channel(sub);
    sink.data.counts[c] += cache_.samples;
    ++sink.window_labels.counts[c];
    ++sink.timing.counts[c];
  }
  // Writes them, once the three fields are placed.
  void write(EventSink& sink, WordRange sub) const {
    const std::uint16_t c = channel(sub);
    samples::write_be(sub.at(cache_.headers), cache_.samples, sink.data.next[c]);
    sink.data.next[c] += cache_.samples;
    sink.window_labels.put(c, sub.be(3) & cache_.abs_wind_mask);
    const std::uint32_t high = std::uint32_t{static_cast<std::uint16_t>(sub.be(1) & cache_.timing_mask)}
                               << cache_.timing_shift;
    sink.timing.put(c, high | (sub.be(2) & cache_.timing_mask));
  }

 private:
  const ParamsCache& cache_;
  std::uint64_t look_begin_;  // the words looked at to skip an all-zero sub-packet
  std::uint64_t look_end_;
  bool readable_;  // the sub-packet holds the header words and all samples
};

// One contiguous run per channel, in samples from the earliest first window of all channels.
void fill_time(EventSink& sink, std::uint64_t samples) {
  const std::size_t entries = sink.entries();
  std::uint32_t earliest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t c = 0; c < entries; ++c)
    if (sink.timing.counts[c] != 0) earliest = std::min(earliest, sink.timing.at[c][0]);
  const auto s = static_cast<std::uint32_t>(samples);
  // The run of channel c: [start, end) in 16 bits, none when it wraps to nothing.
  const auto run = [&](std::size_t c) -> std::pair<std::uint16_t, std::uint16_t> {
    if (sink.timing.counts[c] == 0) return {0, 0};
    const std::uint32_t t = sink.timing.at[c][0] - earliest;
    const auto u = static_cast<std::uint32_t>(sink.timing.counts[c]);
    const auto start = static_cast<std::uint16_t>(t * s);
    const auto end = static_cast<std::uint16_t>((t + u) * s);
    return end <= start ? std::pair<std::uint16_t, std::uint16_t>{0, 0} : std::pair{start, end};
  };
  for (std::size_t c = 0; c < entries; ++c) {
    const auto [start, end] = run(c);
    sink.time.counts[c] = end - start;
  }
  sink.place(EventSink::Field::Time);
  for (std::size_t c = 0; c < entries; ++c) {
    const auto [start, end] = run(c);
    std::uint16_t* out = sink.time.at[c];
    for (std::uint32_t i = 0; i < static_cast<std::uint32_t>(end - start); ++i)
      out[i] = static_cast<std::uint16_t>(start + i);
  }
}

}  // namespace
}  // namespace brisav1

// An empty packet holds no sub-packet (EmptyPackage below); the time axis comes from the timing
// values (fill_time).
template <>
struct FamilyParser<Brisav1Event>
    : Frame<brisav1::ParamsCache, brisav1::SETTINGS, StartChecks{.empty_is_missing = false}, false> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    brisav1::Subpackets subpackets(packet, cache);
    auto sub = subpackets.next();
    if (!sub) return std::unexpected(ParsingError::Kind::EmptyPackage);
    if (cache.channels > MAX_CHANNELS) return std::unexpected(ParsingError::Kind::InvalidParameters);

    // First the sub-packets to keep, with every check in packet order, counted per channel; then,
    // with each channel's fields sized once, they are written.
    const brisav1::Windows windows(cache);
    std::vector<WordRange> kept;
    sink.begin(cache.channels);
    for (; sub; sub = subpackets.next()) {
      auto keep = windows.keep(*sub);
      if (!keep) return std::unexpected(keep.error());
      if (!*keep) continue;
      kept.push_back(*sub);
      windows.count(sink, *sub);
    }
    if (kept.empty()) return std::unexpected(ParsingError::Kind::MissingData);

    sink.place(EventSink::Field::Data);
    sink.place(EventSink::Field::WindowLabels);
    sink.place(EventSink::Field::Timing);
    for (const WordRange& k : kept) windows.write(sink, k);
    brisav1::fill_time(sink, cache.samples);
    return {};
  }
};

template struct ParseInto<Brisav1Event>;

}  // namespace tavroacq
