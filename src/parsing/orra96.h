// orra96 packets: one block per digitizer chip (a chip byte, one channel record per channel of
// the chip, footer bytes), then an event footer; always 96 channel entries.
#pragma once

#include <array>
#include <cstdint>

#include "parsing/channel_record.h"
#include "parsing/util.h"

namespace tavroacq {
namespace orra96 {

// The board's fixed number of channel entries, whatever Params.channels says.
inline constexpr std::size_t CHANNELS = 96;
// Room reserved in every inner sequence: a full event carries 4096 samples per channel.
inline constexpr std::size_t RESERVED = 4096;

// The constants of one parse: the record settings (channel_record::SETTINGS), the settings
// below, and the block geometry they give.
struct ParamsCache : channel_record::Rules {
  std::uint64_t num_chips = 0;
  std::uint64_t n_chip_headers = 0;   // bytes
  std::uint64_t n_chip_footers = 0;   // bytes
  std::uint64_t n_event_footers = 0;  // bytes
  std::uint64_t channels_per_chip = 0;  // 0 when num_chips is 0 (refused)
  std::uint64_t block_bytes = 0;        // saturated

  using Rules::Rules;
  void derive();
  // InvalidParameters without chips, for an empty block, or for records that cannot be walked.
  std::expected<void, ParsingError> check() const;
};

inline constexpr std::array<Setting<ParamsCache>, 4> SETTINGS{{
    {"num_chips", 6, &ParamsCache::num_chips},
    {"n_chip_headers", 1, &ParamsCache::n_chip_headers},
    {"n_chip_footers", 3, &ParamsCache::n_chip_footers},
    {"n_event_footers", 2, &ParamsCache::n_event_footers},
}};

}  // namespace orra96

extern template struct ParseInto<Orra96Event>;

}  // namespace tavroacq
