#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/pulse_features.h"
#include "features/saturation.h"

namespace tavroacq::features {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// One channel's features, from buffers sized exactly to the padded widths (so that a read past
// them shows under AddressSanitizer).
struct Result {
  double baseline, noise, amplitude, peak_time, cfd_time, rise_time, integral, tot;
  bool saturated;
};

Result run(const std::vector<float>& data, const std::vector<std::uint16_t>& time, std::int64_t samples,
           std::int64_t times, const Settings& settings = {}) {
  const std::vector<std::int64_t> sample_counts{samples}, time_counts{times};
  BatchView<float> view{data.data(), time.data(), sample_counts.data(), time_counts.data(), 1, 1,
                        data.size(), time.size()};
  Result r{};
  Columns out{&r.baseline,  &r.noise,    &r.amplitude, &r.peak_time, &r.cfd_time,
              &r.rise_time, &r.integral, &r.tot,       &r.saturated};
  compute(view, settings, out, 0, 1);
  return r;
}

std::vector<std::uint16_t> positions(std::size_t n, std::uint16_t first = 0) {
  std::vector<std::uint16_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint16_t>(first + i);
  return t;
}

void expect_value(double got, double want, const char* name, const std::string& where) {
  if (std::isnan(want)) EXPECT_TRUE(std::isnan(got)) << where << ": " << name << " = " << got;
  else EXPECT_NEAR(got, want, 1e-9) << where << ": " << name;
}

void expect(const Result& got, const Result& want, const std::string& where) {
  expect_value(got.baseline, want.baseline, "baseline", where);
  expect_value(got.noise, want.noise, "noise", where);
  expect_value(got.amplitude, want.amplitude, "amplitude", where);
  expect_value(got.peak_time, want.peak_time, "peak_time", where);
  expect_value(got.cfd_time, want.cfd_time, "cfd_time", where);
  expect_value(got.rise_time, want.rise_time, "rise_time", where);
  expect_value(got.integral, want.integral, "integral", where);
  expect_value(got.tot, want.tot, "tot", where);
  EXPECT_EQ(got.saturated, want.saturated) << where;
}

// Worked by hand. A pulse 2, 10, 6 on a baseline of 1: its neighbour 1 is below a quarter of the
// peak 9, so the parabola: offset (1 - 5) / (2 * (1 - 18 + 5)) = 1/6, height 9 + 1/6.
const std::vector<float> NARROW{1, 1, 1, 1, 2, 10, 6, 1, 1};
// A pulse 6, 11, 9 on a baseline of 1 (5, 10, 8 above it): both neighbours above a quarter, so the
// Gaussian through them.
const std::vector<float> WIDE{1, 1, 1, 1, 6, 11, 9, 1};
const double LA = std::log(0.5), LC = std::log(0.8), D = 0.5 * (LA - LC) / (LA + LC);
const double WIDE_HEIGHT = 10 * std::exp(-0.25 * (LA - LC) * D);

struct Case {
  const char* name;
  std::vector<float> data;
  std::int64_t samples, times;
  Settings settings;
  Result want;
};

std::vector<Case> cases() {
  const double h = 9 + 1.0 / 6;
  // Where the leading edges cross a level: between samples 3 and 4, or 4 and 5.
  const auto narrow_cross = [](double level) { return level <= 1 ? 3 + level : 4 + (level - 1) / 8; };
  const auto wide_cross = [](double level) { return level <= 5 ? 3 + level / 5 : 4 + (level - 5) / 5; };
  Settings four;
  four.baseline = {0, 4};
  Settings neg = four;
  neg.polarity = Polarity::Negative;
  Settings window = four;
  window.integral = Settings::Window{1, 0};
  Settings high = four;
  high.threshold = 9.2;
  Settings tot = four;
  tot.threshold = 3;
  Settings sat = four;
  sat.max_value = 10;
  Settings from_end = four;
  from_end.baseline = {-2, std::nullopt};
  Settings late = four;
  late.baseline = {2, 6};
  Settings empty_base = four;
  empty_base.baseline = {-3, 2};  // empty for 9 samples
  std::vector<float> dip(NARROW.size());
  for (std::size_t i = 0; i < dip.size(); ++i) dip[i] = 20 - NARROW[i];
  return {
      {"narrow pulse", NARROW, 9, 9, four,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15, NaN, false}},
      {"the same dip, negative", dip, 9, 9, neg,
       {19, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15, NaN, false}},
      {"gaussian top", WIDE, 8, 8, four,
       {1, 0, WIDE_HEIGHT, 5 + D, wide_cross(0.5 * WIDE_HEIGHT), wide_cross(0.9 * WIDE_HEIGHT) - wide_cross(0.1 * WIDE_HEIGHT),
        23, NaN, false}},
      {"integral around the peak", NARROW, 9, 9, window,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 10, NaN, false}},
      {"over threshold", NARROW, 9, 9, tot,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15,
        (6 + 2.0 / 5) - narrow_cross(3), false}},
      {"below the threshold: no times", NARROW, 9, 9, high, {1, 0, h, NaN, NaN, NaN, 15, NaN, false}},
      {"saturated", NARROW, 9, 9, sat,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15, NaN, true}},
      // The baseline from the last two samples; the integral then has no samples after it.
      {"baseline at the end", NARROW, 9, 9, from_end,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), NaN, NaN, false}},
      {"empty baseline range", NARROW, 9, 9, empty_base, {NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, false}},
      {"no samples", NARROW, 0, 9, four, {NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, false}},
      {"negative count", NARROW, -4, 9, sat, {NaN, NaN, NaN, NaN, NaN, NaN, NaN, NaN, false}},
      // Counts past the row are clipped to it.
      {"counts past the row", NARROW, 1000, std::numeric_limits<std::int64_t>::max(), four,
       {1, 0, h, 5 + 1.0 / 6, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15, NaN, false}},
      // A time axis that stops at sample 5: the peak lies between 5 and 6, the crossings before.
      {"time axis too short for the peak", NARROW, 9, 6, four,
       {1, 0, h, NaN, narrow_cross(0.5 * h), narrow_cross(0.9 * h) - narrow_cross(0.1 * h), 15, NaN, false}},
      {"no time axis", NARROW, 9, 0, four, {1, 0, h, NaN, NaN, NaN, 15, NaN, false}},
      {"flat: no pulse, no times", {3, 3, 3, 3, 3, 3}, 6, 6, four, {3, 0, 0, NaN, NaN, NaN, 0, NaN, false}},
      // The peak is the first sample: nothing before it to cross.
      {"peak first", {9, 5, 1, 1, 1, 1}, 6, 6, late,
       {1, 0, 8, 0, NaN, NaN, NaN, NaN, false}},
  };
}

TEST(PulseFeatures, WorkedCases) {
  for (const Case& c : cases())
    expect(run(c.data, positions(c.data.size()), c.samples, c.times, c.settings), c.want, c.name);
}

TEST(PulseFeatures, TimesContinuePastTheSixteenBitWrap) {
  Settings s;
  s.baseline = {0, 4};
  const Result r = run(NARROW, positions(NARROW.size(), 65531), 9, 9, s);
  EXPECT_NEAR(r.peak_time, 65536 + 1.0 / 6, 1e-9);  // sample 5 has time 0, continued as 65536
  EXPECT_GT(r.cfd_time, 65535.0);
  EXPECT_LT(r.cfd_time, r.peak_time);
}

TEST(PulseFeatures, NothingIsReadPastTheRowsWhateverTheCounts) {
  // Two events of two channels, rows of 3 samples and 2 time values, counts far beyond them:
  // every channel reads only its own row (a read past the buffer shows under the sanitizers).
  const std::vector<float> data{0, 5, 0, 1, 9, 1, 2, 8, 2, 0, 4, 0};
  const std::vector<std::uint16_t> time{0, 1, 0, 1, 0, 1, 0, 1};
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::int64_t> counts{big, 3, 4, big}, time_counts{big, 2, -1, 7};
  BatchView<float> view{data.data(), time.data(), counts.data(), time_counts.data(), 2, 2, 3, 2};
  std::vector<double> cols[8];
  for (auto& c : cols) c.assign(4, -1);
  bool saturated[4] = {};
  Columns out{cols[0].data(), cols[1].data(), cols[2].data(), cols[3].data(), cols[4].data(),
              cols[5].data(), cols[6].data(), cols[7].data(), saturated};
  Settings s;
  s.baseline = {0, 1};
  s.max_value = 9;
  compute(view, s, out, 0, 2);
  const double amplitudes[] = {5, 8, 6, 4};
  for (int j = 0; j < 4; ++j) {
    EXPECT_DOUBLE_EQ(cols[2][j], amplitudes[j]) << j;
    EXPECT_EQ(saturated[j], j == 1) << j;
  }
  EXPECT_DOUBLE_EQ(cols[3][0], 1.0);  // the peak on sample 1, which has a time
  EXPECT_TRUE(std::isnan(cols[3][2]));  // no time axis
}

TEST(PulseFeatures, SettingsRefusedWithTheirName) {
  struct Row {
    Settings settings;
    const char* setting;  // null: accepted
  };
  const auto with = [](auto change) {
    Settings s;
    change(s);
    return s;
  };
  const Row rows[] = {
      {Settings{}, nullptr},
      {with([](Settings& s) { s.fraction = 0; }), "fraction"},
      {with([](Settings& s) { s.fraction = 1; }), "fraction"},
      {with([](Settings& s) { s.fraction = NaN; }), "fraction"},
      {with([](Settings& s) { s.fraction = 1e-9; }), nullptr},
      {with([](Settings& s) { s.baseline = {4, 4}; }), "baseline"},
      {with([](Settings& s) { s.baseline = {std::nullopt, 0}; }), "baseline"},
      {with([](Settings& s) { s.baseline = {-1, -2}; }), "baseline"},
      {with([](Settings& s) { s.baseline = {-4, 2}; }), nullptr},  // not empty for every length
      {with([](Settings& s) { s.baseline = {3, -1}; }), nullptr},
      {with([](Settings& s) { s.baseline = {std::nullopt, std::nullopt}; }), nullptr},
      {with([](Settings& s) { s.threshold = -0.5; }), "threshold"},
      {with([](Settings& s) { s.threshold = NaN; }), "threshold"},
      {with([](Settings& s) { s.threshold = 0; }), nullptr},
      {with([](Settings& s) { s.max_value = std::numeric_limits<double>::infinity(); }), "max_value"},
  };
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const auto got = check(rows[k].settings);
    if (rows[k].setting == nullptr) {
      EXPECT_TRUE(got) << k;
    } else {
      ASSERT_FALSE(got) << k;
      EXPECT_EQ(got.error().setting, rows[k].setting) << k;
      EXPECT_EQ(got.error().message.rfind(rows[k].setting, 0), 0u) << k << ": " << got.error().message;
    }
  }
}

TEST(Saturation, TheLargestValueFollowsEachFamilysSettings) {
  struct Row {
    const char* model;
    std::vector<std::pair<std::string, YamlValue>> additional;
    std::optional<double> top;
  };
  const Row rows[] = {
      {"telkv3", {}, 4095},
      {"vexv2", {{"databitmask", YamlValue::of_uint(0x0FFF)}}, 2047},
      {"telkv3", {{"n_last_bits", YamlValue::of_uint(17)}}, 4095},  // used modulo 16
      {"telkv3s", {}, 8191},
      {"morvanev3", {}, 4095},
      {"vexoc_telk", {}, 4095},
      {"skiv16", {{"data_mask", YamlValue::of_uint(0x00FF)}}, 255},
      {"orra96", {}, 1023},
      {"brisav2_evalr2", {}, 65535},
      {"dunlin", {}, 65535},
      {"brisav1", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    Params params;
    params.model = row.model;
    params.additional = row.additional;
    EXPECT_EQ(max_sample_value(params), row.top) << row.model;
  }
}

TEST(Saturation, SamplesRestoredThroughThePedestalTable) {
  // One event, three channels of two windows of 2 samples (labels 1, 0); channel 2 is at or
  // above `channels` and was left uncorrected.
  Params params;
  params.channels = 2;
  params.samples = 2;
  Pedestals table;
  table.data = {{{10, 20}, {30, 40}}, {{0, 0}, {0, 0}}};
  // Corrected values: channel 0's sample 1 restores to 60 + 40 = 100, the top.
  const std::vector<float> data{1, 60, 3, 4, 99, 99, 99.6f, 99, 100, 0, 0, 0};
  const std::vector<std::int64_t> counts{4, 4, 1};
  const std::vector<std::uint16_t> labels{1, 0, 1, 0, 0, 0};
  const std::vector<std::int64_t> label_counts{2, 2, 0};
  bool out[3] = {true, true, false};
  saturated_before_pedestals(data.data(), counts.data(), 3, 4, {labels.data(), label_counts.data(), 2}, table, params,
                             100, out, 0, 1);
  EXPECT_TRUE(out[0]);
  EXPECT_TRUE(out[1]);   // 99.6 restores to 99.6: within rounding of the top
  EXPECT_TRUE(out[2]);   // uncorrected, 100 as read
  const std::vector<float> low{1, 59, 3, 4, 99, 99, 99, 99, 99, 0, 0, 0};
  saturated_before_pedestals(low.data(), counts.data(), 3, 4, {labels.data(), label_counts.data(), 2}, table, params,
                             100, out, 0, 1);
  EXPECT_FALSE(out[0] || out[1] || out[2]);
}

}  // namespace
}  // namespace tavroacq::features
