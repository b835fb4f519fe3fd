#include "parsing/families.h"

#include <algorithm>

#include "common/saturating.h"
#include "parsing/samples.h"
#include "parsing/skeleton.h"

namespace tavroacq {
namespace dunlinv1 {

void ParamsCache::derive() {
  record_words = saturating::add(n_window_headers, samples);
  frame_words = saturating::add(
      saturating::add(saturating::add(saturating::mul(4, record_words), n_event_headers), n_footer_words), 1);
}

namespace {

// Walks the frames and their records with every check in packet order, calling
// visit(record, channel) for each record that passes.
template <class Visit>
std::expected<void, ParsingError> walk(Packet packet, const ParamsCache& cache, Visit visit) {
  using Kind = ParsingError::Kind;
  const std::uint64_t frame_bytes = 2 * cache.frame_words;
  // The frame region leaves out the last two words. The channel area runs from the frame's
  // header words to its last two words, so a final piece short of just those still holds it.
  WordCursor frames(packet);
  frames.limit_bytes(packet.size() - 4);
  const std::uint64_t area_words = cache.frame_words - 2 - cache.n_event_headers;
  while (frames.bytes_left() != 0) {
    const std::uint64_t piece = std::min<std::uint64_t>(frame_bytes, frames.bytes_left());
    if (piece < frame_bytes - 4) return std::unexpected(Kind::UnexpectedLength);
    const Packet bytes = *frames.take_bytes(piece);
    // The group number is the frame's first word, a header word or not (a piece holds at least
    // seven words: a frame has four records of two words and one more).
    const std::uint64_t base = 4 * std::uint64_t{be_word(bytes.data())};
    WordCursor frame(bytes);
    const auto headers = frame.take(cache.n_event_headers);
    const auto area = frame.take(area_words);
    if (!headers || !area) return std::unexpected(Kind::UnexpectedLength);
    for (std::uint64_t r = 0; r < area_words; r += cache.record_words) {
      const auto record = area->sub(r, cache.record_words);
      if (!record) return std::unexpected(Kind::UnexpectedLength);
      const std::uint64_t c = record->be(1) + base;
      if (c >= cache.channels) return std::unexpected(Kind::InvalidChannel);
      // The samples start at word 2 whatever n_window_headers says; fewer than two header
      // words leave the record too short for them.
      if (cache.n_window_headers < 2) return std::unexpected(Kind::UnexpectedLength);
      visit(*record, c);
    }
  }
  return {};
}

}  // namespace
}  // namespace dunlinv1

// The settings come first: the length check below needs the frame size.
template <>
struct FamilyParser<Dunlinv1Event>
    : Frame<dunlinv1::ParamsCache, dunlinv1::SETTINGS, StartChecks{.empty_is_missing = false, .odd_is_unexpected = false}> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    const std::size_t n = packet.size();
    if (n % 2 != 0 || n < saturating::mul(2, cache.frame_words))
      return std::unexpected(ParsingError::Kind::UnexpectedLength);
    if (cache.channels > dunlinv1::MAX_CHANNELS) return std::unexpected(ParsingError::Kind::InvalidParameters);

    sink.begin(cache.channels);
    if (auto ok = dunlinv1::walk(packet, cache,
                                 [&](WordRange, std::uint64_t c) {
                                   sink.data.counts[c] += cache.samples;
                                   ++sink.window_labels.counts[c];
                                 });
        !ok)
      return ok;
    sink.place(EventSink::Field::Data);
    sink.place(EventSink::Field::WindowLabels);
    return dunlinv1::walk(packet, cache, [&](WordRange record, std::uint64_t c) {
      samples::write_be(record.at(2), cache.samples, sink.data.next[c]);
      sink.data.next[c] += cache.samples;
      sink.window_labels.put(c, record.be(0));
    });
  }
};

template struct ParseInto<Dunlinv1Event>;

}  // namespace tavroacq
