// telkv3s packets: window-major blocks (a channel header word, then the channel's samples) whose
// channel and window counts are found from the packet length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "parsing/length_layout.h"
#include "parsing/util.h"

namespace tavroacq {
namespace telkv3s {

// The parsing constants of one call: the block settings, n_window_footers, and the length table.
struct ParamsCache : length_layout::BlockSettings {
  std::uint64_t n_window_footers = 0;  // Y: extra words per window in the length table
  length_layout::LengthTable lengths;

  using BlockSettings::BlockSettings;
  // InvalidParameters for settings that leave no layout: too many channels, or a block size
  // S + n_channel_headers that is zero or beyond 64 bits.
  void derive();
  std::expected<void, ParsingError> check() const;
};

// H = n_event_headers, T = n_footer_words; n_window_headers (X) is the number of extra words per
// window when cutting the packet.
inline constexpr std::array<Setting<ParamsCache>, 10> SETTINGS{{
    {"n_channel_headers", 1, &ParamsCache::n_channel_headers},
    {"chanmask", 0x03FF, &ParamsCache::chanmask},
    {"chan_shift", 8, &ParamsCache::chan_shift, 16},
    {"windmask", 0x00FF, &ParamsCache::windmask},
    {"datamask", 0x1FFF, &ParamsCache::datamask},
    {"n_event_headers", 3, &ParamsCache::n_event_headers},
    {"n_footer_words", 1, &ParamsCache::n_footer_words},
    {"n_window_headers", 0, &ParamsCache::n_window_headers},
    {"n_window_footers", 0, &ParamsCache::n_window_footers},
    {"n_last_bits", 0, &ParamsCache::n_last_bits, 16},
}};

}  // namespace telkv3s

extern template struct ParseInto<Telkv3SEvent>;

}  // namespace tavroacq
