// The board families' parsers as the rest of the library sees them. For each family: the constant
// table of its settings (key, default, bits kept, modulo), the ParamsCache its parser reads them
// into once per call, with the sizes they give and the check that refuses settings leaving no
// layout, and the declaration of its parse_into. The tables stand side by side here so that the
// whole configuration a board takes reads in one place, as the README's settings tables list it;
// dispatch.cpp maps models to these parsers and a test checks the README against the tables.
// Each family's body is in its own .cpp file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "parsing/channel_record.h"
#include "parsing/length_layout.h"
#include "parsing/util.h"

namespace tavroacq {

// telkv3 packets: event headers, equal windows interleaved round-robin over the channels found
// in the first window headers, and a short footer. vexv2 packets are read the same way.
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

// vexv2 packets: laid out exactly as telkv3 packets, and read by the telkv3 parser (telkv3.cpp)
// into their own record type.
extern template struct ParseInto<Vexv2Event>;

// telkv3s packets: window-major blocks (a channel header word, then the channel's samples) whose
// channel and window counts are found from the packet length.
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

// morvanev3 packets: window-major blocks (a channel header word, then the channel's samples) and
// one further word per window, with channel and window counts found from the packet length.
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

// brisav1 packets: fixed-size sub-packets, each closed by a stop word, each carrying one window
// of one channel with its two-part timing value; the time axis comes from the timing values.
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

// skiv16 packets: one header byte, one channel record per channel (little-endian words from
// byte 1), then footer bytes.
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

// orra96 packets: one block per digitizer chip (a chip byte, one channel record per channel of
// the chip, footer bytes), then an event footer; always 96 channel entries.
namespace orra96 {

// The board's fixed number of channel entries, whatever Params.channels says.
inline constexpr std::size_t CHANNELS = 96;
// Room reserved in every inner sequence of a record: a full event carries 4096 samples per
// channel.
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

// vexoc packets: one segment per chip, separated by a stop word; a segment is chip header words
// followed by window records (a header word naming channel and label, then the samples).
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

// dunlinv1 packets: fixed-size frames (header words with a group number, records of four
// channels, two trailing words) followed by two words; big-endian words taken whole.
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
