// Reading a packet's 16-bit words: the word decoders, and a read cursor with an end pointer that
// hands out records only after checking that they lie in the packet. A record's words are then
// read without further checks, so the sample loops inside it stay plain loops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavroacq {

using Packet = std::span<const std::uint8_t>;

inline std::uint16_t be_word(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint16_t le_word(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Consecutive big-endian 16-bit words from offset 0; a final odd byte is ignored.
inline std::vector<std::uint16_t> be_words(Packet packet) {
  std::vector<std::uint16_t> words(packet.size() / 2);
  for (std::size_t k = 0; k < words.size(); ++k) words[k] = be_word(packet.data() + 2 * k);
  return words;
}

// `count` words known to lie in the packet (a cursor checked them when it handed them out).
class WordRange {
 public:
  WordRange() = default;
  WordRange(const std::uint8_t* bytes, std::uint64_t count) : bytes_(bytes), count_(count) {}

  std::uint64_t size() const { return count_; }
  // Word `i` (< size()), big- or little-endian.
  std::uint16_t be(std::uint64_t i) const { return be_word(bytes_ + 2 * i); }
  std::uint16_t le(std::uint64_t i) const { return le_word(bytes_ + 2 * i); }
  // The bytes from word `i` on, for the sample loops that run to the record's end.
  const std::uint8_t* at(std::uint64_t i) const { return bytes_ + 2 * i; }
  // Record `i` when these words were taken as whole records of `record` words (i < size() / record).
  WordRange record(std::uint64_t i, std::uint64_t record) const { return WordRange(bytes_ + 2 * i * record, record); }
  // Words [from, from + count), or nullopt when they do not all lie in these words.
  std::optional<WordRange> sub(std::uint64_t from, std::uint64_t count) const {
    if (from > count_ || count > count_ - from) return std::nullopt;
    return WordRange(bytes_ + 2 * from, count);
  }

 private:
  const std::uint8_t* bytes_ = nullptr;
  std::uint64_t count_ = 0;
};

// A read position in a packet and its end. Each take checks its length against what is left
// before anything is read; a refused take leaves the cursor where it was.
class WordCursor {
 public:
  explicit WordCursor(Packet bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t bytes_left() const { return static_cast<std::size_t>(end_ - at_); }
  std::uint64_t words_left() const { return bytes_left() / 2; }

  // The next `n` words, or nullopt when fewer are left.
  std::optional<WordRange> take(std::uint64_t n) {
    if (n > words_left()) return std::nullopt;
    WordRange out(at_, n);
    at_ += 2 * n;
    return out;
  }
  // The next `n` bytes, or nullopt when fewer are left.
  std::optional<Packet> take_bytes(std::uint64_t n) {
    if (n > bytes_left()) return std::nullopt;
    Packet out(at_, n);
    at_ += n;
    return out;
  }
  // Moves past `n` bytes; false (unmoved) when fewer are left.
  bool skip_bytes(std::uint64_t n) { return take_bytes(n).has_value(); }
  // Keeps the first `n` bytes of what is left (the rest is a trailer not read here); false when
  // fewer are left.
  bool limit_bytes(std::uint64_t n) {
    if (n > bytes_left()) return false;
    end_ = at_ + n;
    return true;
  }

 private:
  const std::uint8_t* at_;
  const std::uint8_t* end_;
};

}  // namespace tavroacq
