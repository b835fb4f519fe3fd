#include "parsing/util.h"

#include <new>

namespace tavroacq {

std::expected<void, ParsingError> set_time_axis(std::vector<std::vector<std::uint16_t>>& time,
                                                const std::vector<std::vector<std::uint16_t>>& window_labels,
                                                const Params& params) {
  const std::uint64_t channels = params.channels;
  const auto ring = static_cast<std::uint32_t>(params.windows);  // W modulo 2^32 in the wrap sum
  const std::uint64_t samples = params.samples;
  for (std::uint64_t i = 0; i < channels; ++i) {
    if (i >= window_labels.size()) return std::unexpected(ParsingError::Kind::MissingData);
    const auto& labels = window_labels[i];
    if (labels.empty()) continue;
    if (i >= time.size()) return std::unexpected(ParsingError::Kind::MissingData);
    auto& out = time[i];
    const std::uint16_t first = labels.front();
    // Every label adds exactly `samples` values; guard the size before growing the vector.
    if (samples > (out.max_size() - out.size()) / labels.size()) throw std::bad_alloc();
    const std::size_t start = out.size();
    out.resize(start + labels.size() * samples);
    std::uint16_t* dst = out.data() + start;
    for (std::uint16_t w : labels) {
      const std::uint32_t r = w >= first ? std::uint32_t{w} - first : std::uint32_t{w} + ring - first;
      const auto base = static_cast<std::uint16_t>(static_cast<std::uint64_t>(r) * samples);
      for (std::uint64_t j = 0; j < samples; ++j) dst[j] = static_cast<std::uint16_t>(base + j);
      dst += samples;
    }
  }
  return {};
}

}  // namespace tavroacq
