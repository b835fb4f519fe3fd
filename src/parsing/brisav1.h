// brisav1 packets: fixed-size sub-packets, each closed by a stop word, each carrying one window
// of one channel with its two-part timing value; the time axis comes from the timing values.
#pragma once

#include <array>
#include <cstdint>

#include "parsing/util.h"

namespace tavroacq {

namespace brisav1 {

inline constexpr std::uint16_t DEFAULT_STOP_WORD = 0xFA5A;

// The constants of one parse: the geometry of `params`, the settings below, and the sub-packet
// size they give.
struct ParamsCache : Geometry {
  std::uint16_t chanmask = 0;
  std::uint16_t abs_wind_mask = 0;
  std::uint16_t timing_mask = 0;
  std::uint64_t timing_shift = 0;  // < 32
  std::uint64_t packet_size = 0;   // bytes, without the stop word
  std::uint64_t headers = 0;       // words before the samples
  std::uint16_t stop_word = 0;
  std::uint64_t subpacket_words = 0;  // packet_size / 2 + 1, the stop word included

  using Geometry::Geometry;
  // Every setting has a usable value: nothing is refused.
  void derive() { subpacket_words = packet_size / 2 + 1; }
};

// `stop_word` is written as a string of hexadecimal digits (an optional leading "+", no "0x");
// the word is the number modulo 65536. Anything else, or a number of 2^64 or more, gives the
// default.
inline constexpr std::array<Setting<ParamsCache>, 7> SETTINGS{{
    {"chanmask", 0x003F, &ParamsCache::chanmask},
    {"abs_wind_mask", 0x003F, &ParamsCache::abs_wind_mask},
    {"timing_mask", 0x0FFF, &ParamsCache::timing_mask},
    {"timing_shift", 12, &ParamsCache::timing_shift, 32},
    {"packet_size", 72, &ParamsCache::packet_size},
    {"headers", 4, &ParamsCache::headers},
    {"stop_word", DEFAULT_STOP_WORD, &ParamsCache::stop_word, 0, SettingKind::HexText},
}};

}  // namespace brisav1

extern template struct ParseInto<Brisav1Event>;

}  // namespace tavroacq
