// Pulse features of every channel of a padded batch: baseline and noise, amplitude and peak time,
// charge, constant-fraction time, rise time and time over threshold. One kernel serves
// Acquisition.features, its iterator and tavroacq_tools.pulse_features; it reads only the arrays
// it is given, within their padded widths whatever the counts say, and never divides by zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tavroacq::features {

enum class Polarity : std::uint8_t { Positive, Negative };

// Bounds of a range of sample positions, as a Python slice takes them: absent is the start or
// the end, a negative bound counts from the end of the channel's samples.
struct SliceBounds {
  std::optional<std::int64_t> start, stop;
};

struct Settings {
  Polarity polarity = Polarity::Positive;
  SliceBounds baseline{0, 16};
  double fraction = 0.5;               // of the amplitude, for cfd_time
  std::optional<double> threshold;     // ADC counts above the baseline; absent: 5 × the noise
  struct Window {
    std::uint64_t before = 0, after = 0;
  };
  std::optional<Window> integral;      // samples around the peak sample; absent: all after the baseline
  std::optional<double> max_value;     // a sample at or above it is saturated; absent: none is
};

// A setting that cannot be used: its name and why, as the exception's message says it.
struct SettingError {
  std::string setting;
  std::string message;
};

// Every reason a setting is refused, found before anything is computed: a fraction outside
// (0, 1), an empty or reversed baseline range (one that is so for every channel length), a
// negative or non-finite threshold, a non-finite max_value.
std::expected<void, SettingError> check(const Settings& settings);

// A batch as Acquisition.arrays(library="np") gives it, all C order: samples (events, channels,
// samples), time axis (events, channels, times), and the two count arrays (events, channels).
template <class Sample>
struct BatchView {
  const Sample* data = nullptr;
  const std::uint16_t* time = nullptr;
  const std::int64_t* sample_counts = nullptr;
  const std::int64_t* time_counts = nullptr;
  std::uint64_t events = 0, channels = 0, samples = 0, times = 0;
};

// A channel's count of values within the padded width of its row: a count the row cannot hold
// is clipped to the width, a negative one taken as 0.
inline std::size_t count_within(std::int64_t count, std::uint64_t width) {
  if (count <= 0) return 0;
  return static_cast<std::size_t>(static_cast<std::uint64_t>(count) < width ? static_cast<std::uint64_t>(count) : width);
}

// Where the features go: arrays of events × channels, C order.
struct Columns {
  double* baseline = nullptr;
  double* noise = nullptr;
  double* amplitude = nullptr;
  double* peak_time = nullptr;
  double* cfd_time = nullptr;
  double* rise_time = nullptr;
  double* integral = nullptr;
  double* tot = nullptr;
  bool* saturated = nullptr;
};

// The feature names, in the order of the columns (saturated last).
inline constexpr std::string_view NAMES[] = {"baseline", "noise",     "amplitude", "peak_time", "cfd_time",
                                             "rise_time", "integral", "tot",       "saturated"};

// Fills every column for events [first, last) of the batch. Settings must have passed check().
template <class Sample>
void compute(const BatchView<Sample>& batch, const Settings& settings, const Columns& out, std::uint64_t first,
             std::uint64_t last);

extern template void compute<float>(const BatchView<float>&, const Settings&, const Columns&, std::uint64_t,
                                     std::uint64_t);
extern template void compute<double>(const BatchView<double>&, const Settings&, const Columns&, std::uint64_t,
                                     std::uint64_t);

}  // namespace tavroacq::features
