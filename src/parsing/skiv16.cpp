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
    sink.begin(cache.channels);
    // The words start at byte 1 whatever n_chip_headers says; only whole records are read. The
    // records are walked twice: checked and counted, then written.
    const auto walk = [&](auto visit) {
      WordCursor words(packet);
      words.skip_bytes(1);
      while (const auto record = words.take(cache.record_words)) visit(*record, cache.channel(record->le(0)));
    };
    bool bad_channel = false;
    walk([&](WordRange record, std::uint16_t c) {
      if (bad_channel || c >= cache.channels) {
        bad_channel = true;
        return;
      }
      channel_record::count_record(record, cache, sink, c);
    });
    if (bad_channel) return std::unexpected(ParsingError::Kind::InvalidChannel);
    sink.place(EventSink::Field::Data);
    sink.place(EventSink::Field::WindowLabels);
    walk([&](WordRange record, std::uint16_t c) { channel_record::write_record(record, cache, sink, c); });
    return {};
  }
};

template struct ParseInto<Skiv16Event>;

}  // namespace tavroacq
