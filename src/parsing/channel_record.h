// The channel records that skiv16 and orra96 share: a little-endian header word naming the
// channel and the first window, then inverted sample words whose masked bits form the sample.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <vector>

#include "error.h"
#include "metadata/metadata.h"
#include "parsing/settings.h"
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

// Appends the record's samples to `data` and its window labels to `labels`; `record` holds its
// record_words words. The caller has already checked the channel.
void append_record(WordRange record, const Rules& rules, std::vector<float>& data, std::vector<std::uint16_t>& labels);

}  // namespace tavroacq::channel_record
