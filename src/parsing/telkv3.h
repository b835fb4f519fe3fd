// telkv3 packets: event headers, equal windows interleaved round-robin over the channels found
// in the first window headers, and a short footer. vexv2 packets are read the same way.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "parsing/util.h"

namespace tavroacq {
namespace telkv3 {

// The parsing constants of one call: the geometry of `params` and the settings below.
struct ParamsCache : Geometry {
  std::uint16_t databitmask = 0;
  std::uint16_t chanmask = 0;
  std::uint16_t chan_shift = 0;
  std::uint16_t windmask = 0;
  std::uint64_t n_event_headers = 0;   // H
  std::uint64_t n_window_headers = 0;  // K
  std::uint64_t n_footers = 0;         // T: T − 1 words follow the last window
  std::uint64_t n_last_bits = 0;

  using Geometry::Geometry;
  // InvalidParameters for settings that leave no layout: too many channels, S + 1 or S + K
  // beyond 64 bits, an empty window (S + K = 0), or T = 0 (the windows would end past the packet).
  std::expected<void, ParsingError> check() const;
};

inline constexpr std::array<Setting<ParamsCache>, 8> SETTINGS{{
    {"databitmask", 0x1FFF, &ParamsCache::databitmask},
    {"chanmask", 0x0600, &ParamsCache::chanmask},
    {"chan_shift", 9, &ParamsCache::chan_shift, 16},
    {"windmask", 0x01FE, &ParamsCache::windmask},
    {"n_event_headers", 3, &ParamsCache::n_event_headers},
    {"n_window_headers", 1, &ParamsCache::n_window_headers},
    {"n_footers", 2, &ParamsCache::n_footers},
    {"n_last_bits", 1, &ParamsCache::n_last_bits, 16},
}};

}  // namespace telkv3

extern template struct ParseInto<Telkv3Event>;

}  // namespace tavroacq
