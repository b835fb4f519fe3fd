// skiv16 packets: one header byte, one channel record per channel (little-endian words from
// byte 1), then footer bytes.
#pragma once

#include <array>
#include <cstdint>

#include "parsing/channel_record.h"
#include "parsing/util.h"

namespace tavroacq {
namespace skiv16 {

// The constants of one parse: the record settings (channel_record::SETTINGS), the settings
// below, and the packet length they give.
struct ParamsCache : channel_record::Rules {
  std::uint64_t n_chip_headers = 0;  // enter only the expected length
  std::uint64_t n_chip_footers = 0;
  std::uint64_t packet_bytes = 0;  // expected packet length, saturated

  using Rules::Rules;
  void derive();  // records that cannot be walked are refused by Rules::check
};

inline constexpr std::array<Setting<ParamsCache>, 2> SETTINGS{{
    {"n_chip_headers", 1, &ParamsCache::n_chip_headers},
    {"n_chip_footers", 2, &ParamsCache::n_chip_footers},
}};

}  // namespace skiv16

extern template struct ParseInto<Skiv16Event>;

}  // namespace tavroacq
