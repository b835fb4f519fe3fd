#include "parsing/telkv3s.h"

#include "parsing/skeleton.h"

namespace tavroacq {
namespace telkv3s {

std::expected<ParamsCache, ParsingError> ParamsCache::from(const Params& params) {
  ParamsCache c(params);
  read_settings(params, SETTINGS, c);
  const auto block = c.block_size();
  if (!block) return std::unexpected(ParsingError::Kind::InvalidParameters);
  c.lengths = {.channels = c.channels,
               .windows = c.windows,
               .block = *block,
               .window_extra = c.n_window_footers,
               .overhead = c.n_event_headers + c.n_footer_words};
  return c;
}

}  // namespace telkv3s

template <>
struct FamilyParser<Telkv3SEvent> {
  using Cache = telkv3s::ParamsCache;
  static constexpr StartChecks START{};
  static constexpr bool TIME_AXIS = true;  // fails with MissingData when the layout holds fewer channels

  static std::expected<Telkv3SEvent, ParsingError> body(Packet packet, const Cache& cache) {
    const auto layout = cache.lengths.choose(packet.size(), cache.n_event_headers, cache.n_window_headers);
    if (!layout) return std::unexpected(ParsingError::Kind::UnexpectedLength);
    Telkv3SEvent record(layout->channels);
    // The window region runs from word H to word N − T − 1.
    auto read = length_layout::read_region(packet, cache, cache.lengths.block, cache.n_footer_words,
                                           layout->channels, record);
    if (!read) return std::unexpected(read.error());
    return record;
  }
};

template struct ParseInto<Telkv3SEvent>;

}  // namespace tavroacq
