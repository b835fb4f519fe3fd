// The channel records that skiv16 and orra96 share: a little-endian header word naming the
// channel and the first window, then inverted sample words whose masked bits form the sample.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "error.h"
#include "metadata/metadata.h"
#include "parsing/settings.h"
#include "parsing/sink.h"
#include "parsing/words.h"

namespace tavroacq::channel_record {

// The record settings both families read, under the same keys and with the same defaults (the
// table below), and the record geometry they give.
struct Rules : Geometry {
  std::uint64_t n_window_headers = 0;
  std::uint64_t n_window_footers = 0;
  std::uint16_t data_mask = 0;
  std::uint16_t chanmask = 0;
  std::uint16_t chan_shift = 0;  // < 16
  std::uint16_t windmask = 0;
  std::uint64_t record_words = 0;  // headers + windows × samples + footers, saturated

  explicit Rules(const Params& params);

  std::uint16_t channel(std::uint16_t header) const {
    return static_cast<std::uint16_t>((header & chanmask) >> chan_shift);
  }

  // Records of no words cannot be walked, and windows of no samples would let every record
  // append up to 65535 labels without a byte of data behind them: both are refused.
  std::expected<void, ParsingError> check() const;
};

inline constexpr std::array<Setting<Rules>, 6> SETTINGS{{
    {"n_window_headers", 1, &Rules::n_window_headers},
    {"n_window_footers", 1, &Rules::n_window_footers},
    {"data_mask", 0x03FF, &Rules::data_mask},
    {"chanmask", 0xFF00, &Rules::chanmask},
    {"chan_shift", 8, &Rules::chan_shift, 16},
    {"windmask", 0x00FF, &Rules::windmask},
}};

// The window labels a record gives: `windows`, or none when they would run past label 65535.
// `record` holds its record_words words.
std::uint64_t label_count(WordRange record, const Rules& rules);

// Counts the record's samples and labels for channel entry `c` of the event begun in `sink`
// (the caller has checked the channel).
inline void count_record(WordRange record, const Rules& rules, EventSink& sink, std::size_t c) {
  sink.data.counts[c] += rules.windows * rules.samples;
  sink.window_labels.counts[c] += label_count(record, rules);
}

// Writes the record's samples and labels as the next values of channel entry `c`, once the
// event's data and labels are placed.
void write_record(WordRange record, const Rules& rules, EventSink& sink, std::size_t c);

// The records of an event begun in `sink`, walked twice by walk(visit), which calls
// visit(record, channel) for each record in packet order and fails at the first bad one: first
// checked and counted, then, with data and labels placed, written.
template <class Walk>
std::expected<void, ParsingError> read_records(const Walk& walk, const Rules& rules, EventSink& sink) {
  auto counted = walk([&](WordRange record, std::size_t c) { count_record(record, rules, sink, c); });
  if (!counted) return counted;
  sink.place(EventSink::Field::Data);
  sink.place(EventSink::Field::WindowLabels);
  return walk([&](WordRange record, std::size_t c) { write_record(record, rules, sink, c); });
}

}  // namespace tavroacq::channel_record
