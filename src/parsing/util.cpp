#include "parsing/util.h"

#include <new>
#include <span>

namespace tavroacq {
namespace {

// The time values of one channel's labels, `samples` per label from the first label's window.
void write_time_axis(std::span<const std::uint16_t> labels, std::uint32_t ring, std::uint64_t samples,
                     std::uint16_t* dst) {
  const std::uint16_t first = labels.front();
  for (std::uint16_t w : labels) {
    const std::uint32_t r = w >= first ? std::uint32_t{w} - first : std::uint32_t{w} + ring - first;
    const auto base = static_cast<std::uint16_t>(static_cast<std::uint64_t>(r) * samples);
    for (std::uint64_t j = 0; j < samples; ++j) dst[j] = static_cast<std::uint16_t>(base + j);
    dst += samples;
  }
}

// The values `labels` labels add, guarded so that sizing the field cannot wrap.
std::uint64_t time_values(std::uint64_t labels, std::uint64_t samples, std::uint64_t room) {
  if (labels != 0 && samples > room / labels) throw std::bad_alloc();
  return labels * samples;
}

}  // namespace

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
    // Every label adds exactly `samples` values; guard the size before growing the vector.
    const std::size_t start = out.size();
    out.resize(start + time_values(labels.size(), samples, out.max_size() - start));
    write_time_axis(labels, ring, samples, out.data() + start);
  }
  return {};
}

std::expected<void, ParsingError> set_time_axis(EventSink& sink, const Params& params) {
  // Every entry below `channels` is filled, so the rule fails exactly when one is missing.
  if (params.channels > sink.entries()) return std::unexpected(ParsingError::Kind::MissingData);
  const auto ring = static_cast<std::uint32_t>(params.windows);
  const std::uint64_t samples = params.samples;
  const auto channels = static_cast<std::size_t>(params.channels);
  for (std::size_t i = 0; i < channels; ++i)
    sink.time.counts[i] = time_values(sink.window_labels.counts[i], samples, UINT64_MAX / 4);
  sink.place(EventSink::Field::Time);
  for (std::size_t i = 0; i < channels; ++i)
    if (sink.window_labels.counts[i] != 0) write_time_axis(sink.window_labels.values(i), ring, samples, sink.time.at[i]);
  return {};
}

}  // namespace tavroacq
