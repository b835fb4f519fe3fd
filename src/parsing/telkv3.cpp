#include "parsing/families.h"

#include <algorithm>
#include <vector>

#include "parsing/samples.h"
#include "parsing/skeleton.h"

namespace tavroacq {
namespace telkv3 {

std::expected<void, ParsingError> ParamsCache::check() const {
  std::uint64_t window = 0;
  if (channels > MAX_CHANNELS || samples == UINT64_MAX || __builtin_add_overflow(samples, n_window_headers, &window) ||
      window == 0 || n_footers == 0)
    return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

namespace {

std::expected<void, ParsingError> read_windows(Packet packet, const ParamsCache& p, EventSink& sink) {
  using Kind = ParsingError::Kind;
  const std::uint64_t n_words = packet.size() / 2;
  const std::uint64_t h = p.n_event_headers;
  const std::uint64_t t = p.n_footers;

  // A first, coarser length check that assumes one header word per window and one trailing word.
  if (n_words <= h || (n_words - h - 1) % (p.samples + 1) != 0) return std::unexpected(Kind::UnexpectedLength);
  if (packet.size() < 3) return std::unexpected(Kind::UnexpectedLength);

  // The window region runs from word H to word N − T inclusive.
  const std::uint64_t window = p.samples + p.n_window_headers;
  if (t > n_words + 1 || n_words + 1 - t < h) return std::unexpected(Kind::UnexpectedLength);
  const std::uint64_t region_words = n_words + 1 - t - h;
  if (region_words % window != 0) return std::unexpected(Kind::UnexpectedLength);
  const std::uint64_t n_windows = region_words / window;
  WordCursor cursor(packet);
  const auto headers = cursor.take(h);
  const auto region = cursor.take(region_words);
  if (!headers || !region) return std::unexpected(Kind::UnexpectedLength);

  const unsigned last_bits = static_cast<unsigned>(p.n_last_bits);
  auto channel_of = [&](std::uint16_t header) {
    return static_cast<std::uint16_t>((header & p.chanmask) >> p.chan_shift);
  };

  // The channels present are the distinct channel fields of the first min(C, F) window headers;
  // the windows then belong to them round-robin, in ascending channel order.
  std::vector<std::uint16_t> found;
  const std::uint64_t probed = std::min(p.channels, n_windows);
  found.reserve(probed);
  for (std::uint64_t f = 0; f < probed; ++f) found.push_back(channel_of(region->record(f, window).be(0)));
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (!found.empty() && found.back() >= p.channels) return std::unexpected(Kind::InvalidChannel);

  sink.begin(p.channels);
  const std::uint64_t n = found.size();
  const std::uint64_t per_window = window - 1;  // samples taken from each window (its words 1 to W − 1)
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t count = (n_windows - i + n - 1) / n;
    sink.data.counts[found[i]] = count * per_window;
    sink.window_labels.counts[found[i]] = count;
  }
  sink.place(EventSink::Field::Data);
  sink.place(EventSink::Field::WindowLabels);
  const std::uint16_t dmask = p.databitmask;
  for (std::uint64_t i = 0; i < n; ++i) {
    float* out = sink.data.at[found[i]];
    std::uint16_t* label = sink.window_labels.at[found[i]];
    for (std::uint64_t f = i; f < n_windows; f += n) {
      const WordRange w = region->record(f, window);
      *label++ = static_cast<std::uint16_t>((w.be(0) & p.windmask) >> last_bits);
      samples::write_masked_be(w.at(1), per_window, dmask, last_bits, out);
      out += per_window;
    }
  }
  return {};
}

}  // namespace
}  // namespace telkv3

namespace telkv3 {

// Both record types read alike.
struct Parser : Frame<ParamsCache, SETTINGS> {
  static std::expected<void, ParsingError> body(Packet packet, const Cache& cache, EventSink& sink) {
    return read_windows(packet, cache, sink);
  }
};

}  // namespace telkv3

template <>
struct FamilyParser<Telkv3Event> : telkv3::Parser {};
template <>
struct FamilyParser<Vexv2Event> : telkv3::Parser {};

template struct ParseInto<Telkv3Event>;
template struct ParseInto<Vexv2Event>;

}  // namespace tavroacq
