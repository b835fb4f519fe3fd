// What every board-family parser shares: the parsing interface, the packet words and settings
// (words.h, settings.h), the channel-count limit, and the time-axis builder.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "error.h"
#include "metadata/metadata.h"
#include "parsing/event.h"
#include "parsing/settings.h"
#include "parsing/sink.h"
#include "parsing/words.h"

namespace tavroacq {

// Implemented once per record type E: a pure function of the packet and the parameters. Every
// family's runs in the frame of parsing/skeleton.h.
template <class E>
struct ParseInto {
  static std::expected<E, ParsingError> parse_into(Packet packet, const Params& params);
  // The same parse written into `sink` as one event (EventSink::begin to complete). On failure
  // the event may be partly written; its owner drops it.
  static std::expected<void, ParsingError> parse_to(Packet packet, const Params& params, EventSink& sink);
};

// The most channels a parser accepts in `channels`. Records hold one entry per channel whatever
// the packet holds, so an absurd count must be refused (InvalidParameters) before anything is
// allocated; 65536 is every number a 16-bit channel field can name, far beyond any board.
inline constexpr std::uint64_t MAX_CHANNELS = 65536;

// Appends, per channel, `samples` time values per window label, counted from the channel's first
// label (the window ring wraps once). Fails with MissingData when a channel has no entry.
std::expected<void, ParsingError> set_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                                const std::vector<std::vector<std::uint16_t>>& window_labels,
                                                const Params& params);
// The same for the event being written into `sink`, whose labels are written: places its time
// field (empty so far) and fills it.
std::expected<void, ParsingError> set_time_axis(EventSink& sink, const Params& params);

}  // namespace tavroacq
