#include "parsing/families.h"

#include "common/saturating.h"
#include "parsing/skeleton.h"

namespace tavroacq {
namespace skiv16 {

void ParamsCache::derive() {
  packet_bytes = saturating::add(saturating::add(n_chip_headers, n_chip_footers),
                                 saturating::mul(2, saturating::mul(channels, record_words)));
}

}  // namespace skiv16

// The header byte makes odd lengths the rule; the exact length is checked below.
template <>
struct FamilyParser<Skiv16Event>
    : Frame<skiv16::ParamsCache, skiv16::SETTINGS, StartChecks{.odd_is_unexpected = false}> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    // The length check also bounds `channels` by the packet: 2 × channels × R bytes lie in it.
    if (packet.size() != cache.packet_bytes) return std::unexpected(ParsingError::Kind::UnexpectedLength);
    // The words start at byte 1 whatever n_chip_headers says; only whole records are read.
    const auto walk = [&](auto visit) -> std::expected<void, ParsingError> {
      WordCursor words(packet);
      words.skip_bytes(1);
      while (const auto record = words.take(cache.record_words)) {
        const std::uint16_t c = cache.channel(record->le(0));
        if (c >= cache.channels) return std::unexpected(ParsingError::Kind::InvalidChannel);
        visit(*record, c);
      }
      return {};
    };
    sink.begin(cache.channels);
    return channel_record::read_records(walk, cache, sink);
  }
};

template struct ParseInto<Skiv16Event>;

}  // namespace tavroacq
