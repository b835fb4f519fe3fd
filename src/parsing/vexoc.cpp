#include "parsing/families.h"

#include <cstring>
#include <vector>

#include "common/saturating.h"
#include "parsing/samples.h"
#include "parsing/skeleton.h"

namespace tavroacq {
namespace vexoc {

void ParamsCache::derive() {
  record_words = saturating::add(n_window_headers, samples);
  channels_per_chip = num_chips == 0 ? 0 : channels / num_chips;
}

std::expected<void, ParsingError> ParamsCache::check() const {
  std::uint64_t record = 0;
  if (channels > MAX_CHANNELS || num_chips == 0 || __builtin_add_overflow(n_window_headers, samples, &record) ||
      record == 0)
    return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

}  // namespace vexoc

namespace {

// A chip segment's window records (whole records of E words), and the channel number of the
// chip's channel 0.
struct Segment {
  WordRange records;
  std::uint64_t base;
};

// The first word equal to `stop` in [p, end), or end. Blocks without the stop word (nearly all
// of them) are skipped by a comparison loop the compiler vectorizes.
const std::uint8_t* find_stop(const std::uint8_t* p, const std::uint8_t* end, std::uint16_t stop) {
  constexpr std::ptrdiff_t BLOCK_WORDS = 32;
  const std::uint8_t stop_bytes[2] = {static_cast<std::uint8_t>(stop >> 8), static_cast<std::uint8_t>(stop)};
  std::uint16_t stop_raw;  // the stop word as it lies in memory
  std::memcpy(&stop_raw, stop_bytes, 2);
  while (end - p >= 2 * BLOCK_WORDS) {
    unsigned found = 0;
    for (std::ptrdiff_t i = 0; i < BLOCK_WORDS; ++i) {
      std::uint16_t raw;
      std::memcpy(&raw, p + 2 * i, 2);
      found |= raw == stop_raw;
    }
    if (found != 0) break;
    p += 2 * BLOCK_WORDS;
  }
  while (p != end && be_word(p) != stop) p += 2;
  return p;
}

}  // namespace

template <>
struct FamilyParser<VexocEvent> : Frame<vexoc::ParamsCache, vexoc::SETTINGS> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& p, EventSink& sink) {
    using Kind = ParsingError::Kind;
    const std::uint64_t e = p.record_words;
    const std::uint64_t c_max = p.channels;
    const auto channel_in_chip = [&](WordRange record) -> std::uint64_t {
      return static_cast<std::uint16_t>(record.be(0) & p.chanmask) >> p.chan_shift;
    };

    // First pass, in packet order: split the words before the last one at the stop words, check
    // each segment's length and every record's channel, and count the records per channel.
    std::vector<Segment> segments;
    sink.begin(c_max);
    const std::uint8_t* const end = packet.data() + packet.size() - 2;  // the last word is not examined
    const std::uint8_t* start = packet.data();
    for (;;) {
      const std::uint8_t* stop = find_stop(start, end, p.chip_stop_word);
      const WordRange segment(start, static_cast<std::uint64_t>(stop - start) / 2);
      const std::uint64_t m = segment.size();
      // An empty segment is refused even when chips have no header words.
      if (m < p.n_chip_headers || m == 0) return std::unexpected(Kind::UnexpectedLength);
      const std::uint64_t body = m - p.n_chip_headers;
      if (body % e != 0) return std::unexpected(Kind::UnexpectedLength);
      if (body != 0) {
        const std::uint64_t chip = segment.be(0) >> 12;  // top four bits of the first header word
        const Segment seg{*segment.sub(p.n_chip_headers, body), chip * p.channels_per_chip};
        for (std::uint64_t r = 0; r < body / e; ++r) {
          const std::uint64_t c = channel_in_chip(seg.records.record(r, e)) + seg.base;
          if (c >= c_max) return std::unexpected(Kind::InvalidChannel);
          sink.data.counts[c] += p.samples;
          ++sink.window_labels.counts[c];
        }
        segments.push_back(seg);
      }
      if (stop == end) break;
      start = stop + 2;
    }

    sink.place(EventSink::Field::Data);
    sink.place(EventSink::Field::WindowLabels);
    const std::uint64_t s = p.samples;
    const std::uint16_t dmask = p.databitmask;
    for (const Segment& seg : segments) {
      const std::uint64_t records = seg.records.size() / e;
      for (std::uint64_t r = 0; r < records; ++r) {
        const WordRange rec = seg.records.record(r, e);
        const std::uint64_t c = channel_in_chip(rec) + seg.base;
        sink.window_labels.put(c, static_cast<std::uint16_t>(rec.be(0) & p.windmask));
        samples::write_masked_be(rec.at(p.n_window_headers), s, dmask, 0, sink.data.next[c]);
        sink.data.next[c] += s;
      }
    }
    return {};
  }
};

template struct ParseInto<VexocEvent>;

}  // namespace tavroacq
