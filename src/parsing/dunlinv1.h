// dunlinv1 packets: fixed-size frames (header words with a group number, records of four
// channels, two trailing words) followed by two words; big-endian words taken whole.
#pragma once

#include <array>
#include <cstdint>

#include "parsing/util.h"

namespace tavroacq {
namespace dunlinv1 {

// The largest channel a record can name is its 16-bit channel word plus four times the 16-bit
// group number: no packet can fill an entry beyond these, so a larger count is refused.
inline constexpr std::uint64_t MAX_CHANNELS = 65535 + 4 * 65535 + 1;

// The constants of one parse: the geometry of `params`, the settings below, and the record and
// frame sizes they give.
struct ParamsCache : Geometry {
  std::uint64_t n_window_headers = 0;  // words of a channel record besides its samples
  std::uint64_t n_event_headers = 0;   // words at the start of a frame
  std::uint64_t n_footer_words = 0;
  std::uint64_t record_words = 0;  // R, saturated
  std::uint64_t frame_words = 0;   // F, saturated

  using Geometry::Geometry;
  void derive();
  // InvalidParameters for records too short for their label and channel words.
  std::expected<void, ParsingError> check() const {
    if (record_words < 2) return std::unexpected(ParsingError::Kind::InvalidParameters);
    return {};
  }
};

inline constexpr std::array<Setting<ParamsCache>, 3> SETTINGS{{
    {"n_window_headers", 2, &ParamsCache::n_window_headers},
    {"n_event_headers", 7, &ParamsCache::n_event_headers},
    {"n_footer_words", 1, &ParamsCache::n_footer_words},
}};

}  // namespace dunlinv1

extern template struct ParseInto<Dunlinv1Event>;

}  // namespace tavroacq
