// morvanev3 packets: window-major blocks (a channel header word, then the channel's samples) and
// one further word per window, with channel and window counts found from the packet length.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "parsing/length_layout.h"
#include "parsing/util.h"

namespace tavroacq {
namespace morvanev3 {

// The parsing constants of one call: the block settings and the length table.
struct ParamsCache : length_layout::BlockSettings {
  // Lengths of the board's default layout: one extra word per window and four words of event
  // overhead, whatever the settings say.
  length_layout::LengthTable lengths;

  using BlockSettings::BlockSettings;
  // InvalidParameters for settings that leave no layout: too many channels, a block size
  // S + n_channel_headers that is zero or beyond 64 bits, or T = 0 (the region would end past
  // the packet).
  void derive();
  std::expected<void, ParsingError> check() const;
};

// X = n_window_headers: further words per window after its blocks; T = n_footer_words: T − 1
// words follow the window region.
inline constexpr std::array<Setting<ParamsCache>, 9> SETTINGS{{
    {"n_channel_headers", 1, &ParamsCache::n_channel_headers},
    {"chanmask", 0x0C00, &ParamsCache::chanmask},
    {"chan_shift", 10, &ParamsCache::chan_shift, 16},
    {"windmask", 0x03FE, &ParamsCache::windmask},
    {"datamask", 0x1FFF, &ParamsCache::datamask},
    {"n_event_headers", 3, &ParamsCache::n_event_headers},
    {"n_window_headers", 1, &ParamsCache::n_window_headers},
    {"n_footer_words", 2, &ParamsCache::n_footer_words},
    {"n_last_bits", 1, &ParamsCache::n_last_bits, 16},
}};

// The layout (n, u) a packet is read with, found from its length alone; none when no layout
// of the table has that length or none of several fits.
std::optional<length_layout::Layout> get_chan_winds(Packet packet, const ParamsCache& cache);

}  // namespace morvanev3

extern template struct ParseInto<Morvanev3Event>;

}  // namespace tavroacq
