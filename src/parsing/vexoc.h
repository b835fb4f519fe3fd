// vexoc packets: one segment per chip, separated by a stop word; a segment is chip header words
// followed by window records (a header word naming channel and label, then the samples).
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "parsing/util.h"

namespace tavroacq {
namespace vexoc {

// The parsing constants of one call: the geometry of `params`, the settings below, and the
// record geometry they give.
struct ParamsCache : Geometry {
  std::uint64_t num_chips = 0;
  std::uint16_t databitmask = 0;
  std::uint16_t chanmask = 0;
  std::uint16_t chan_shift = 0;  // < 16
  std::uint16_t windmask = 0;
  std::uint16_t chip_stop_word = 0;
  std::uint64_t n_chip_headers = 0;
  std::uint64_t n_window_headers = 0;
  std::uint64_t channels_per_chip = 0;  // P = C div num_chips
  std::uint64_t record_words = 0;       // E = n_window_headers + S

  using Geometry::Geometry;
  void derive();
  // InvalidParameters for settings outside the model: too many channels, no chips, or a window
  // record n_window_headers + S that is empty or beyond 64 bits.
  std::expected<void, ParsingError> check() const;
};

inline constexpr std::array<Setting<ParamsCache>, 8> SETTINGS{{
    {"num_chips", 2, &ParamsCache::num_chips},
    {"databitmask", 0x0FFF, &ParamsCache::databitmask},
    {"chanmask", 0x0300, &ParamsCache::chanmask},
    {"chan_shift", 8, &ParamsCache::chan_shift, 16},
    {"windmask", 0x00FF, &ParamsCache::windmask},
    {"chip_stop_word", 0xFFFF, &ParamsCache::chip_stop_word},
    {"n_chip_headers", 3, &ParamsCache::n_chip_headers},
    {"n_window_headers", 1, &ParamsCache::n_window_headers},
}};

}  // namespace vexoc

extern template struct ParseInto<VexocEvent>;

}  // namespace tavroacq
