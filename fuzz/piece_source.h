// The fuzz input handed to the pickle reader in pieces of 1, 2, ..., `period` bytes, then again, so
// that every opcode and argument is also cut at piece boundaries.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "calibration/pickle.h"

class PieceSource : public tavroacq::pickle::ByteSource {
 public:
  PieceSource(std::span<const std::uint8_t> bytes, std::size_t period) : rest_(bytes), period_(period) {}
  std::optional<std::span<const std::uint8_t>> next() override {
    const std::size_t n = std::min(rest_.size(), 1 + count_++ % period_);
    auto piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }

 private:
  std::span<const std::uint8_t> rest_;
  std::size_t period_;
  std::size_t count_ = 0;
};
