// Runs the pulse-feature kernel on any batch with any settings: padded widths from 0 up, counts of
// any value (negative, beyond the rows, huge), samples that are small whole numbers (pulses,
// plateaus, ties) or any float bits (NaN, infinities, denormals), any time values, and every
// setting check() accepts; then the saturation through a pedestal table of any shape. Every
// buffer is sized exactly, so any read past a row is a finding, as is undefined behaviour, a
// float and a double copy of the same samples giving different features, or a channel without
// samples getting anything but NaN.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "features/pulse_features.h"
#include "features/saturation.h"

namespace {

using namespace tavroacq;
using namespace tavroacq::features;

void require(bool ok) {
  if (!ok) std::abort();
}

std::int64_t any_count(FuzzedDataProvider& in, std::uint64_t width) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return static_cast<std::int64_t>(width);
    case 1: return in.ConsumeIntegralInRange<std::int64_t>(0, static_cast<std::int64_t>(width) + 2);
    case 2: return in.ConsumeIntegralInRange<std::int64_t>(-3, 3);
    default: return in.ConsumeIntegral<std::int64_t>();
  }
}

std::optional<std::int64_t> any_bound(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return std::nullopt;
    case 1: return in.ConsumeIntegralInRange<std::int64_t>(-20, 20);
    default: return in.ConsumeIntegral<std::int64_t>();
  }
}

Settings any_settings(FuzzedDataProvider& in) {
  Settings s;
  s.polarity = in.ConsumeBool() ? Polarity::Positive : Polarity::Negative;
  s.baseline = {any_bound(in), any_bound(in)};
  s.fraction = in.ConsumeBool() ? in.ConsumeProbability<double>() : in.ConsumeFloatingPoint<double>();
  if (in.ConsumeBool()) s.threshold = in.ConsumeBool() ? in.ConsumeFloatingPointInRange(0.0, 100.0) : in.ConsumeFloatingPoint<double>();
  if (in.ConsumeBool()) s.integral = Settings::Window{in.ConsumeIntegral<std::uint64_t>() % (in.ConsumeBool() ? 8 : ~0ull),
                                                      in.ConsumeIntegral<std::uint64_t>() % (in.ConsumeBool() ? 8 : ~0ull)};
  if (in.ConsumeBool()) s.max_value = in.ConsumeFloatingPoint<double>();
  return s;
}

struct Output {
  std::vector<double> columns[8];
  std::unique_ptr<bool[]> saturated;
  explicit Output(std::size_t n) : saturated(new bool[n]()) {
    for (auto& c : columns) c.assign(n, -7.0);
  }
  Columns view() {
    return {columns[0].data(), columns[1].data(), columns[2].data(), columns[3].data(), columns[4].data(),
            columns[5].data(), columns[6].data(), columns[7].data(), saturated.get()};
  }
};

bool same(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  FuzzedDataProvider in(bytes, size);
  const std::uint64_t events = in.ConsumeIntegralInRange(0, 3), channels = in.ConsumeIntegralInRange(0, 4);
  const std::uint64_t samples = in.ConsumeIntegralInRange(0, 40), times = in.ConsumeIntegralInRange(0, 40);
  const std::size_t cells = events * channels;
  const Settings settings = any_settings(in);
  const bool small = in.ConsumeBool();

  std::vector<float> data(cells * samples);
  for (float& x : data) {
    if (small) x = static_cast<float>(in.ConsumeIntegralInRange(0, 63));
    else x = std::bit_cast<float>(in.ConsumeIntegral<std::uint32_t>());
  }
  std::vector<std::uint16_t> time(cells * times);
  const std::uint16_t first = in.ConsumeIntegral<std::uint16_t>();
  for (std::size_t i = 0; i < time.size(); ++i)
    time[i] = in.ConsumeBool() ? static_cast<std::uint16_t>(first + i % (times ? times : 1)) : in.ConsumeIntegral<std::uint16_t>();
  std::vector<std::int64_t> sample_counts(cells), time_counts(cells);
  for (std::size_t j = 0; j < cells; ++j) {
    sample_counts[j] = any_count(in, samples);
    time_counts[j] = any_count(in, times);
  }

  if (!check(settings)) return 0;
  const std::vector<double> wide(data.begin(), data.end());
  Output a(cells), b(cells);
  compute(BatchView<float>{data.data(), time.data(), sample_counts.data(), time_counts.data(), events, channels,
                           samples, times},
          settings, a.view(), 0, events);
  compute(BatchView<double>{wide.data(), time.data(), sample_counts.data(), time_counts.data(), events, channels,
                            samples, times},
          settings, b.view(), 0, events);
  for (std::size_t j = 0; j < cells; ++j) {
    for (int k = 0; k < 8; ++k) {
      require(same(a.columns[k][j], b.columns[k][j]));
      if (sample_counts[j] <= 0) require(std::isnan(a.columns[k][j]));
    }
    require(a.saturated[j] == b.saturated[j]);
    if (sample_counts[j] <= 0) require(!a.saturated[j]);
  }

  // Saturation through a pedestal table of any shape, with any labels.
  Params params;
  params.channels = in.ConsumeIntegralInRange(0, 5);
  params.samples = in.ConsumeIntegralInRange(0, 9);
  Pedestals table;
  table.data.resize(in.ConsumeIntegralInRange(0, 5));
  for (auto& windows : table.data) {
    windows.resize(in.ConsumeIntegralInRange(0, 5));
    for (auto& offsets : windows) offsets.assign(in.ConsumeIntegralInRange(0, 9), in.ConsumeFloatingPoint<float>());
  }
  const std::uint64_t width = in.ConsumeIntegralInRange(0, 6);
  std::vector<std::uint16_t> labels(cells * width);
  for (auto& l : labels) l = in.ConsumeIntegralInRange<std::uint16_t>(0, 6);
  std::vector<std::int64_t> label_counts(cells);
  for (auto& c : label_counts) c = any_count(in, width);
  saturated_before_pedestals(data.data(), sample_counts.data(), channels, samples,
                             {labels.data(), label_counts.data(), width}, table, params,
                             in.ConsumeFloatingPoint<double>(), a.saturated.get(), 0, events);
  return 0;
}
