// Sample words widened to 32-bit floats and written where a channel's values go: the conversion
// loops are plain element-wise arithmetic that the compiler vectorises. Inline: they run once
// per window or record, where a call costs as much as a short loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "parsing/words.h"

namespace tavroacq::samples {

// Writes (w AND mask) >> shift of `count` big-endian words at `words` to `out` (the telkv3
// family, vexoc).
inline void write_masked_be(const std::uint8_t* words, std::size_t count, std::uint16_t mask, unsigned shift,
                            float* out) {
  for (std::size_t j = 0; j < count; ++j)
    out[j] = static_cast<float>(static_cast<std::uint16_t>(be_word(words + 2 * j) & mask) >> shift);
}

// Writes ((NOT w) AND mask) of `count` little-endian words at `words` (skiv16, orra96).
inline void write_inverted_le(const std::uint8_t* words, std::size_t count, std::uint16_t mask, float* out) {
  for (std::size_t j = 0; j < count; ++j)
    out[j] = static_cast<float>(static_cast<std::uint16_t>(~le_word(words + 2 * j) & mask));
}

// Writes `count` big-endian words at `words`, taken whole (brisav1, dunlinv1).
inline void write_be(const std::uint8_t* words, std::size_t count, float* out) {
  for (std::size_t j = 0; j < count; ++j) out[j] = static_cast<float>(be_word(words + 2 * j));
}

}  // namespace tavroacq::samples
