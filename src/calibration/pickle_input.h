// The input of the pickle machine: a cursor over the pieces of a byte source that counts what it
// consumed, reads single bytes, fixed-size arguments and text lines, and streams long arguments
// without holding them; and the status every step returns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "calibration/pickle.h"

namespace tavroacq::pickle {

using Status = std::expected<void, Error>;

// Returns the error of a failed step from the enclosing function.
#define PICKLE_TRY(...)                                                    \
  do {                                                                     \
    if (auto s_ = (__VA_ARGS__); !s_) return std::unexpected(s_.error()); \
  } while (0)

inline Status fail(Error e) { return std::unexpected(e); }

// Longest argument line of the text opcodes other than strings (numbers, memo keys, names).
// CPython itself refuses integers of more than 4300 digits.
constexpr std::size_t MAX_LINE = 8192;
// Reads the byte source through its pieces, counting the bytes consumed.
class Input {
 public:
  explicit Input(ByteSource& source) : source_(source) {}

  Status byte(std::uint8_t& out) {
    if (pos_ == piece_.size()) PICKLE_TRY(refill());
    out = piece_[pos_++];
    ++consumed_;
    return {};
  }
  Status bytes(std::uint8_t* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) PICKLE_TRY(byte(out[i]));
    return {};
  }
  // Hands the next `n` bytes to `f` piece by piece, without holding them.
  template <class F>
  Status stream(std::uint64_t n, F&& f) {
    while (n > 0) {
      if (pos_ == piece_.size()) PICKLE_TRY(refill());
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece_.size() - pos_));
      PICKLE_TRY(f(piece_.subspan(pos_, take)));
      pos_ += take;
      consumed_ += take;
      n -= take;
    }
    return {};
  }
  // The next `n` bytes when the current piece holds them all (consumed), else nothing (and
  // nothing consumed): the fast path for the short arguments that make up most streams.
  std::optional<std::span<const std::uint8_t>> whole(std::uint64_t n) {
    if (n > piece_.size() - pos_) return std::nullopt;
    const auto out = piece_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    consumed_ += n;
    return out;
  }
  // Copies the next `n` bytes into `dst`: what the current piece holds, then straight from the
  // source when it can write there, else piece by piece.
  Status read_to(std::uint8_t* dst, std::uint64_t n) {
    const std::size_t here = static_cast<std::size_t>(std::min<std::uint64_t>(n, piece_.size() - pos_));
    std::copy_n(piece_.data() + pos_, here, dst);
    pos_ += here;
    consumed_ += here;
    dst += here;
    n -= here;
    while (n > 0) {
      const auto got = source_.read_into(std::span(dst, static_cast<std::size_t>(n)));
      if (!got) return fail(Error::Source);
      if (*got == ByteSource::NOT_DIRECT)
        return stream(n, [&](std::span<const std::uint8_t> piece) -> Status {
          dst = std::copy(piece.begin(), piece.end(), dst);
          return {};
        });
      if (*got == 0) return fail(Error::Truncated);
      consumed_ += *got;
      dst += *got;
      n -= *got;
    }
    return {};
  }
  // Feeds the bytes of one line to `f`, without the final newline.
  template <class F>
  Status line(F&& f) {
    for (;;) {
      std::uint8_t b;
      PICKLE_TRY(byte(b));
      if (b == '\n') return {};
      PICKLE_TRY(f(b));
    }
  }
  Status short_line(std::string& out) {
    out.clear();
    return line([&out](std::uint8_t b) -> Status {
      if (out.size() == MAX_LINE) return fail(Error::Malformed);
      out.push_back(static_cast<char>(b));
      return {};
    });
  }
  // True when no byte is left; fetches pieces until one is found or the stream ends.
  std::expected<bool, Error> at_end() {
    if (pos_ < piece_.size()) return false;
    const Status s = refill();
    if (s) return false;
    if (s.error() == Error::Truncated) return true;
    return std::unexpected(s.error());
  }
  std::uint64_t consumed() const { return consumed_; }

 private:
  Status refill() {
    const auto piece = source_.next();
    if (!piece) return fail(Error::Source);
    if (piece->empty()) return fail(Error::Truncated);
    piece_ = *piece;
    pos_ = 0;
    return {};
  }

  ByteSource& source_;
  std::span<const std::uint8_t> piece_;
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;
};

// The little-endian number of N bytes.
template <std::size_t N>
std::uint64_t le_uint(const std::uint8_t (&b)[N]) {
  std::uint64_t v = 0;
  for (std::size_t i = N; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

}  // namespace tavroacq::pickle
