#include "parsing/families.h"

#include "parsing/skeleton.h"

namespace tavroacq {
namespace telkv3s {

void ParamsCache::derive() {
  lengths = {.channels = channels,
             .windows = windows,
             .block = block_size().value_or(0),
             .window_extra = n_window_footers,
             .overhead = n_event_headers + n_footer_words};
}

std::expected<void, ParsingError> ParamsCache::check() const {
  if (!block_size()) return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

}  // namespace telkv3s

// The time axis fails with MissingData when the layout holds fewer channels.
template <>
struct FamilyParser<Telkv3SEvent> : Frame<telkv3s::ParamsCache, telkv3s::SETTINGS> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    const auto layout = cache.lengths.choose(packet.size(), cache.n_event_headers, cache.n_window_headers);
    if (!layout) return std::unexpected(ParsingError::Kind::UnexpectedLength);
    sink.begin(layout->channels);
    // The window region runs from word H to word N − T − 1.
    return length_layout::read_region(packet, cache, cache.lengths.block, cache.n_footer_words, layout->channels,
                                      sink);
  }
};

template struct ParseInto<Telkv3SEvent>;

}  // namespace tavroacq
