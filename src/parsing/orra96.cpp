#include "parsing/families.h"

#include "common/saturating.h"
#include "parsing/skeleton.h"

namespace tavroacq {
namespace orra96 {

void ParamsCache::derive() {
  channels_per_chip = num_chips == 0 ? 0 : channels / num_chips;
  block_bytes = saturating::add(saturating::add(n_chip_headers, n_chip_footers),
                                saturating::mul(2, saturating::mul(channels_per_chip, record_words)));
}

std::expected<void, ParsingError> ParamsCache::check() const {
  if (num_chips == 0 || block_bytes == 0) return std::unexpected(ParsingError::Kind::InvalidParameters);
  return Rules::check();
}

}  // namespace orra96

// The time axis is over Params.channels: a count above 96 runs out of entries and fails with
// MissingData.
template <>
struct FamilyParser<Orra96Event> : Frame<orra96::ParamsCache, orra96::SETTINGS> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    using orra96::CHANNELS;
    using Kind = ParsingError::Kind;
    // A saturated block length matches only a packet that holds nothing but the event footer.
    if (packet.size() < cache.n_event_footers || (packet.size() - cache.n_event_footers) % cache.block_bytes != 0)
      return std::unexpected(Kind::UnexpectedLength);
    const std::uint64_t blocks = (packet.size() - cache.n_event_footers) / cache.block_bytes;

    // The records of every block, with the channel each names. With a block and a record in it,
    // P × R did not saturate: the P records fill the block.
    const auto walk = [&](auto visit) -> std::expected<void, ParsingError> {
      WordCursor packet_words(packet);
      for (std::uint64_t k = 0; k < blocks; ++k) {
        const auto block = packet_words.take_bytes(cache.block_bytes);
        if (!block) return std::unexpected(Kind::UnexpectedLength);
        // Byte 0 carries the chip number even when there are no chip header bytes.
        const auto base = static_cast<std::uint16_t>(((*block)[0] & 0x3F) * cache.channels_per_chip);
        WordCursor records(*block);
        records.skip_bytes(cache.n_chip_headers);
        for (std::uint64_t m = 0; m < cache.channels_per_chip; ++m) {
          const auto record = records.take(cache.record_words);
          if (!record) return std::unexpected(Kind::UnexpectedLength);
          const auto c = static_cast<std::uint16_t>(cache.channel(record->le(0)) + base);
          if (c >= CHANNELS) return std::unexpected(Kind::InvalidChannel);
          visit(*record, c);
        }
      }
      return {};
    };
    sink.begin(CHANNELS);
    return channel_record::read_records(walk, cache, sink);
  }
};

template struct ParseInto<Orra96Event>;

}  // namespace tavroacq
