#include "parsing/families.h"

#include "parsing/skeleton.h"

namespace tavroacq {
namespace morvanev3 {

void ParamsCache::derive() {
  lengths = {.channels = channels, .windows = windows, .block = block_size().value_or(0), .window_extra = 1,
             .overhead = 4};
}

std::expected<void, ParsingError> ParamsCache::check() const {
  if (!block_size() || n_footer_words == 0) return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

std::optional<length_layout::Layout> get_chan_winds(Packet packet, const ParamsCache& cache) {
  return cache.lengths.choose(packet.size(), cache.n_event_headers, cache.n_window_headers);
}

}  // namespace morvanev3

// The time axis: the record has an entry per channel, none is missed.
template <>
struct FamilyParser<Morvanev3Event> : Frame<morvanev3::ParamsCache, morvanev3::SETTINGS> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    const auto layout = morvanev3::get_chan_winds(packet, cache);
    if (!layout) return std::unexpected(ParsingError::Kind::UnexpectedLength);
    sink.begin(cache.channels);
    // The window region runs from word H to word N − T inclusive: T − 1 words follow it.
    return length_layout::read_region(packet, cache, cache.lengths.block, cache.n_footer_words - 1, layout->channels,
                                      sink);
  }
};

template struct ParseInto<Morvanev3Event>;

}  // namespace tavroacq
