/*
 * Finds a packet's channel and window counts from its byte length, and reads its window region
 * into an event sink. LengthTable::choose solves the length equation once per channel count
 * through solve and inverse_odd. read_region cuts off the event header and trailing words and
 * hands the rest to read_blocks. read_blocks walks every block twice: first to check channels and
 * count values, then, after the sink places the fields, to write them in the same order.
 */
#include "parsing/length_layout.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "parsing/samples.h"
#include "parsing/util.h"

namespace tavroacq::length_layout {
namespace {

using u128 = unsigned __int128;

// Halving the byte-length equation modulo 2^64 leaves an equation modulo 2^63.
constexpr std::uint64_t MOD63 = (std::uint64_t{1} << 63) - 1;

// The inverse of an odd number modulo 2^64 (Newton's iteration, each step doubles the bits).
std::uint64_t inverse_odd(std::uint64_t a) {
  std::uint64_t x = a;  // right to 3 bits
  // Five steps take the 3 correct bits to 96, past the 64 needed; this only holds when a is odd.
  for (int i = 0; i < 5; ++i) x *= 2 - a * x;
  return x;
}

// The window counts u in [1, last] with u·a ≡ d (mod 2^63): how many (capped at 2), and the
// smallest.
struct Solutions {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
};

Solutions solve(std::uint64_t a, std::uint64_t d, std::uint64_t last) {
  a &= MOD63;
  d &= MOD63;
  if (last == 0) return {};
  if (a == 0) return d == 0 ? Solutions{std::min<std::uint64_t>(last, 2), 1} : Solutions{};
  // u·a is always a multiple of 2^t, so d must be one too.
  const int t = std::countr_zero(a);  // < 63
  if ((d & ((std::uint64_t{1} << t) - 1)) != 0) return {};
  const std::uint64_t period = std::uint64_t{1} << (63 - t);
  // Solutions repeat every 2^(63−t). Example: a = 4, d = 8 gives t = 2 and u0 = 2·1 = 2.
  const std::uint64_t u0 = ((d >> t) * inverse_odd(a >> t)) & (period - 1);
  // u = 0 lies outside [1, last], so a zero residue is first solved one full period later.
  const std::uint64_t first = u0 == 0 ? period : u0;
  if (first > last) return {};
  return {std::min<std::uint64_t>((last - first) / period + 1, 2), first};
}

}  // namespace

std::optional<Layout> LengthTable::choose(std::uint64_t length, std::uint64_t event_headers,
                                          std::uint64_t window_pad) const {
  if (windows < 2 || channels == 0 || channels > UINT64_MAX - 1) return std::nullopt;
  // 2·(u·A + overhead) ≡ length (mod 2^64)  ⇔  u·A ≡ length/2 − overhead (mod 2^63).
  const std::uint64_t target = length / 2 - overhead;
  // Lengths are in bytes and windows in words, hence the factor 2; this test does not depend on u.
  const auto fits = [&](std::uint64_t n) {
    const u128 window = u128{n} * block + window_pad;
    return window > 0 && u128{length} >= 2 * (u128{event_headers} + window);
  };
  std::uint64_t total = 0;
  std::optional<Layout> any, fitting;
  // Candidates in the table's order: most channels first, then fewest windows.
  for (std::uint64_t n = channels; n >= 1; --n) {
    // Example: block 3, window_extra 1, overhead 4, channels 2, windows 4. Length 22 gives target
    // 7. n = 2 solves 7u ≡ 7 at u = 1, while n = 1 cannot solve 4u ≡ 7, so (2, 1) is the only
    // candidate.
    const Solutions s = solve(n * block + window_extra, target, windows - 1);
    if (s.count == 0) continue;
    total += s.count;
    if (!any) any = Layout{n, s.first};
    if (!fitting && fits(n)) fitting = Layout{n, s.first};
    // Later n have fewer channels, so once two candidates exist and one of them fits, the result
    // is settled.
    if (total >= 2 && fitting) break;
  }
  if (total == 0) return std::nullopt;
  // A lone candidate is taken even when its window would not fit the packet.
  if (total == 1) return any;
  if (u128{length} < 2 * u128{event_headers}) return std::nullopt;
  return fitting;
}

std::optional<std::uint64_t> BlockSettings::block_size() const {
  std::uint64_t block = 0;
  if (channels > MAX_CHANNELS || __builtin_add_overflow(samples, n_channel_headers, &block) || block == 0)
    return std::nullopt;
  return block;
}

std::expected<void, ParsingError> read_region(Packet packet, const BlockSettings& settings, std::uint64_t block,
                                              std::uint64_t trailing_words, std::uint64_t n, EventSink& sink) {
  WordCursor cursor(packet);
  const std::uint64_t n_words = cursor.words_left();
  const std::uint64_t h = settings.n_event_headers;
  // Written this way so that neither subtraction can wrap.
  if (h > n_words || trailing_words > n_words - h) return std::unexpected(ParsingError::Kind::UnexpectedLength);
  const auto headers = cursor.take(h);
  const auto region = cursor.take(n_words - h - trailing_words);
  if (!headers || !region) return std::unexpected(ParsingError::Kind::UnexpectedLength);
  const BlockFormat format{
      .block = block,
      .window_pad = settings.n_window_headers,
      .chanmask = settings.chanmask,
      .chan_shift = settings.chan_shift,
      .windmask = settings.windmask,
      .datamask = settings.datamask,
      .last_bits = static_cast<std::uint16_t>(settings.n_last_bits),
  };
  return read_blocks(*region, n, format, sink);
}

std::expected<void, ParsingError> read_blocks(WordRange region, std::uint64_t n, const BlockFormat& format,
                                              EventSink& sink) {
  const std::uint64_t b = format.block;
  if (b == 0) return std::unexpected(ParsingError::Kind::InvalidParameters);
  const u128 window_size = u128{n} * b + format.window_pad;
  if (window_size == 0) return std::unexpected(ParsingError::Kind::InvalidParameters);
  // Success with nothing placed; complete() then places the fields empty.
  if (window_size > region.size()) return {};  // not one window fits
  const auto m = static_cast<std::uint64_t>(window_size);
  const std::uint64_t n_windows = region.size() / m;
  // Each window holds floor((n·B + X)/B) whole blocks, and the rest of the window is skipped.
  // Example: B = 3, n = 2, X = 1 gives m = 7, so two blocks and one skipped word.
  const std::uint64_t per_window = m / b;
  const std::uint64_t limit = sink.entries();
  const std::uint64_t per_block = b - 1;
  const auto channel_of = [&](WordRange block) -> std::uint64_t {
    return static_cast<std::uint16_t>(block.be(0) & format.chanmask) >> format.chan_shift;
  };

  // First pass over the block headers: check every channel in packet order and count the
  // blocks per channel. Window w holds per_window whole blocks: per_window · B ≤ m.
  for (std::uint64_t w = 0; w < n_windows; ++w) {
    // Every channel is checked before anything is placed, so a bad one fails before any room is
    // made.
    const WordRange window = region.record(w, m);
    for (std::uint64_t k = 0; k < per_window; ++k) {
      const std::uint64_t c = channel_of(window.record(k, b));
      if (c >= limit) return std::unexpected(ParsingError::Kind::InvalidChannel);
      sink.data.counts[c] += per_block;
      ++sink.window_labels.counts[c];
    }
  }

  // The room now matches the counts exactly, so the second pass must visit the same blocks in the
  // same order.
  sink.place(EventSink::Field::Data);
  sink.place(EventSink::Field::WindowLabels);
  const std::uint16_t dmask = format.datamask;
  const unsigned shift = format.last_bits;
  for (std::uint64_t w = 0; w < n_windows; ++w) {
    const WordRange window = region.record(w, m);
    for (std::uint64_t k = 0; k < per_window; ++k) {
      const WordRange block = window.record(k, b);
      const std::uint64_t c = channel_of(block);
      sink.window_labels.put(c, static_cast<std::uint16_t>(static_cast<std::uint16_t>(block.be(0) & format.windmask) >> shift));
      samples::write_masked_be(block.at(1), per_block, dmask, shift, sink.data.next[c]);
      sink.data.next[c] += per_block;
    }
  }
  return {};
}

}  // namespace tavroacq::length_layout
