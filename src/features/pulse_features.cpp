#include "features/pulse_features.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/interruption.h"

namespace tavroacq::features {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Sample positions [begin, end).
struct Span {
  std::size_t begin = 0, end = 0;
  std::size_t size() const { return end - begin; }
};

// One bound of a slice over n positions, clipped as Python clips it.
std::size_t bound(std::optional<std::int64_t> v, std::size_t n, std::size_t absent) {
  if (!v) return absent;
  if (*v >= 0) return static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(*v), n));
  const std::uint64_t back = static_cast<std::uint64_t>(-(*v + 1)) + 1;  // |v|, INT64_MIN included
  return back >= n ? 0 : n - static_cast<std::size_t>(back);
}

Span slice(const SliceBounds& b, std::size_t n) {
  const std::size_t begin = bound(b.start, n, 0);
  return {begin, std::max(begin, bound(b.stop, n, n))};
}

// A slice is empty for every length when both bounds count from the same end and the stop is not
// past the start (a missing start is 0, a missing stop the end).
bool always_empty(const SliceBounds& b) {
  const std::int64_t start = b.start.value_or(0);
  if (!b.stop) return false;
  const std::int64_t stop = *b.stop;
  if ((start >= 0) == (stop >= 0)) return stop <= start;
  return false;
}

// Loops over samples work on LANES independent lanes, combined at the end: the compiler turns
// each lane step into vector instructions, and no step waits on the one before.
constexpr std::size_t LANES = 8;

// The sum of x[i] over a span, in double.
template <class Sample>
double sum(const Sample* x, Span s) {
  double acc[LANES] = {};
  std::size_t i = s.begin;
  for (; i + LANES <= s.end; i += LANES)
    for (std::size_t k = 0; k < LANES; ++k) acc[k] += static_cast<double>(x[i + k]);
  for (; i < s.end; ++i) acc[0] += static_cast<double>(x[i]);
  for (std::size_t w = LANES / 2; w > 0; w /= 2)
    for (std::size_t k = 0; k < w; ++k) acc[k] += acc[k + w];
  return acc[0];
}

// Vectors of the compiler's vector extension (GCC's and clang's): comparisons and selections on
// them compile to single instructions (a selection by `<` to minps), which the compilers do not
// infer from the same scalar code because of the rules for NaN and signed zeros.
template <class T>
struct VectorOf;
template <>
struct VectorOf<float> {
  typedef float type __attribute__((vector_size(16)));
};
template <>
struct VectorOf<double> {
  typedef double type __attribute__((vector_size(16)));
};
template <class T>
using Vector = typename VectorOf<T>::type;

template <class T>
Vector<T> load(const T* p) {
  Vector<T> v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
Vector<T> splat(T x) {
  Vector<T> v;
  for (std::size_t k = 0; k < sizeof v / sizeof x; ++k) v[k] = x;
  return v;
}

// The smallest and the largest sample (a sample that is not a number is neither).
template <class Sample>
struct Extremes {
  Sample lo, hi;
};
template <class Sample>
Extremes<Sample> extremes(const Sample* x, std::size_t n) {
  using V = Vector<Sample>;
  constexpr std::size_t W = sizeof(V) / sizeof(Sample);
  constexpr Sample INF = std::numeric_limits<Sample>::infinity();
  V lo[2] = {splat(INF), splat(INF)}, hi[2] = {splat(-INF), splat(-INF)};
  std::size_t i = 0;
  for (; i + 2 * W <= n; i += 2 * W)
    for (std::size_t k = 0; k < 2; ++k) {
      const V v = load(x + i + k * W);
      lo[k] = v < lo[k] ? v : lo[k];
      hi[k] = v > hi[k] ? v : hi[k];
    }
  Extremes<Sample> e{INF, -INF};
  for (std::size_t k = 0; k < 2 * W; ++k) {
    const Sample l = lo[k / W][k % W], h = hi[k / W][k % W];
    e.lo = l < e.lo ? l : e.lo;
    e.hi = h > e.hi ? h : e.hi;
  }
  for (; i < n; ++i) {
    e.lo = x[i] < e.lo ? x[i] : e.lo;
    e.hi = x[i] > e.hi ? x[i] : e.hi;
  }
  return e;
}

// The first position holding `value`; 0 when none does (every sample not a number).
template <class Sample>
std::size_t first_of(const Sample* x, std::size_t n, Sample value) {
  using V = Vector<Sample>;
  constexpr std::size_t W = sizeof(V) / sizeof(Sample);
  const V wanted = splat(value);
  std::size_t i = 0;
  for (; i + W <= n; i += W) {
    const auto equal = load(x + i) == wanted;
    std::uint64_t bits[2];
    static_assert(sizeof equal == sizeof bits);
    std::memcpy(bits, &equal, sizeof bits);
    if ((bits[0] | bits[1]) != 0) break;
  }
  for (; i < n; ++i)
    if (x[i] == value) return i;
  return 0;
}

// The top of a peak through heights a, b, c at positions -1, 0, +1, b the largest: its height and
// its offset from the middle position (within ±0.5). A Gaussian through the three points (a
// parabola through their logarithms) is exact for Gaussian peaks, where a parabola through the
// heights themselves is 0.45 % low on average at a width of 1.5 samples and up to 1.2 % at the
// worst sampling phase. The logarithms need both neighbours well above zero: below a quarter of
// the peak the pulse is narrower than the sampling resolves, and the parabola is used instead.
struct Top {
  double height, offset;
};
Top top(double a, double b, double c) {
  if (b > 0 && a >= 0.25 * b && c >= 0.25 * b) {
    const double la = std::log(a / b), lc = std::log(c / b);
    const double den = la + lc;  // the curvature of the logarithms: la - 2 log(b/b) + lc
    if (den < 0) {
      const double d = 0.5 * (la - lc) / den;
      return {b * std::exp(-0.25 * (la - lc) * d), d};
    }
    return {b, 0};
  }
  const double den = a - 2 * b + c;
  if (den < 0) {
    const double d = 0.5 * (a - c) / den;
    return {b - 0.25 * (a - c) * d, d};
  }
  return {b, 0};  // flat top, or a neighbour that is not a number
}

// One channel: its samples, time axis and pulse (baseline-subtracted, sign-flipped for negative
// pulses).
template <class Sample>
struct Channel {
  const Sample* x;
  std::size_t n;
  const std::uint16_t* t;
  std::size_t tn;
  bool positive = true;
  double base = 0;
  std::size_t m = 0;  // peak sample

  // Written as two differences rather than a product with -1, so that a flat channel gives +0.
  double y(std::size_t i) const {
    return positive ? static_cast<double>(x[i]) - base : base - static_cast<double>(x[i]);
  }

  // The time value of sample i, continued past the 16-bit wrap-around from the channel's first.
  double unwrapped(std::size_t i) const {
    return static_cast<double>(t[0]) + static_cast<double>(static_cast<std::uint16_t>(t[i] - t[0]));
  }
  // The time at `frac` of the way from sample i to sample i + 1; NaN when the axis lacks either
  // (only sample i's when frac is 0).
  double time(std::size_t i, double frac) const {
    if (i >= tn) return NaN;
    if (frac == 0) return unwrapped(i);
    if (i + 1 >= tn) return NaN;
    const double ti = unwrapped(i);
    return ti + frac * (unwrapped(i + 1) - ti);
  }

  // Where the leading edge crosses `level`: going back from the peak sample, the first pair
  // y(i) < level <= y(i + 1), interpolated linearly. hi > lo there, so the division is safe (a
  // sample that is not a number gives NaN).
  double leading(double level) const {
    if (!(y(m) >= level)) return NaN;
    for (std::size_t i = m; i-- > 0;) {
      const double lo = y(i);
      if (lo < level) {
        const double hi = y(i + 1);
        return time(i, (level - lo) / (hi - lo));
      }
    }
    return NaN;
  }
  // Where the trailing edge falls below `level`: going on from the peak sample, the first pair
  // y(i - 1) >= level > y(i).
  double trailing(double level) const {
    if (!(y(m) >= level)) return NaN;
    for (std::size_t i = m + 1; i < n; ++i) {
      const double lo = y(i);
      if (lo < level) {
        const double hi = y(i - 1);
        return time(i - 1, (hi - level) / (hi - lo));
      }
    }
    return NaN;
  }
};

struct Row {
  double baseline = NaN, noise = NaN, amplitude = NaN, peak_time = NaN, cfd_time = NaN, rise_time = NaN,
         integral = NaN, tot = NaN;
  bool saturated = false;
};

template <class Sample>
Row channel_features(Channel<Sample> ch, const Settings& s) {
  Row r;
  const std::size_t n = ch.n;
  if (n == 0) return r;
  const Sample* x = ch.x;
  const Extremes<Sample> range = extremes(x, n);
  if (s.max_value) r.saturated = static_cast<double>(range.hi) >= *s.max_value;
  const Span b = slice(s.baseline, n);
  if (b.size() == 0) return r;
  const double k = static_cast<double>(b.size());
  const double mean = sum(x, b) / k;
  double squares = 0;
  for (std::size_t i = b.begin; i < b.end; ++i) {
    const double d = static_cast<double>(x[i]) - mean;
    squares += d * d;
  }
  r.baseline = mean;
  r.noise = std::sqrt(squares / k);
  ch.base = mean;
  ch.positive = s.polarity == Polarity::Positive;

  // The peak sample: the first largest (positive pulses) or smallest (negative ones).
  const std::size_t m = ch.m = first_of(x, n, ch.positive ? range.hi : range.lo);
  const Top peak = m > 0 && m + 1 < n ? top(ch.y(m - 1), ch.y(m), ch.y(m + 1)) : Top{ch.y(m), 0};
  r.amplitude = peak.height;

  Span window{b.end, n};
  if (s.integral) {
    const auto [before, after] = *s.integral;
    window.begin = before >= m ? 0 : m - static_cast<std::size_t>(before);
    window.end = after >= n - m ? n : m + static_cast<std::size_t>(after) + 1;
  }
  if (window.size() > 0) {
    const double total = sum(x, window), flat = static_cast<double>(window.size()) * mean;
    r.integral = ch.positive ? total - flat : flat - total;
  }

  const double threshold = s.threshold ? *s.threshold : 5 * r.noise;
  // No pulse (none above the threshold, or none at all): no times.
  if (!(peak.height >= threshold && peak.height > 0)) return r;
  r.peak_time = peak.offset >= 0 ? ch.time(m, peak.offset) : ch.time(m - 1, 1 + peak.offset);
  r.cfd_time = ch.leading(s.fraction * peak.height);
  r.rise_time = ch.leading(0.9 * peak.height) - ch.leading(0.1 * peak.height);
  r.tot = ch.trailing(threshold) - ch.leading(threshold);
  return r;
}

}  // namespace

std::expected<void, SettingError> check(const Settings& s) {
  if (!(s.fraction > 0 && s.fraction < 1))
    return std::unexpected(SettingError{"fraction", "fraction must lie between 0 and 1 (both excluded)"});
  if (always_empty(s.baseline))
    return std::unexpected(SettingError{"baseline", "baseline must be a range (start, stop) that is neither empty nor reversed"});
  if (s.threshold && !(std::isfinite(*s.threshold) && *s.threshold >= 0))
    return std::unexpected(SettingError{"threshold", "threshold must be a finite number of ADC counts, at least 0, or None"});
  if (s.max_value && !std::isfinite(*s.max_value))
    return std::unexpected(SettingError{"max_value", "max_value must be a finite number or None"});
  return {};
}

template <class Sample>
void compute(const BatchView<Sample>& batch, const Settings& settings, const Columns& out, std::uint64_t first,
             std::uint64_t last) {
  const std::uint64_t channels = batch.channels;
  for (std::uint64_t e = first; e < last; ++e) {
    interruption_point();  // a batch of full orra96 events takes a while: Ctrl-C between events
    for (std::uint64_t c = 0; c < channels; ++c) {
      const std::size_t j = static_cast<std::size_t>(e * channels + c);
      Channel<Sample> ch{batch.data + j * batch.samples, count_within(batch.sample_counts[j], batch.samples),
                         batch.time + j * batch.times, count_within(batch.time_counts[j], batch.times)};
      const Row r = channel_features(ch, settings);
      out.baseline[j] = r.baseline;
      out.noise[j] = r.noise;
      out.amplitude[j] = r.amplitude;
      out.peak_time[j] = r.peak_time;
      out.cfd_time[j] = r.cfd_time;
      out.rise_time[j] = r.rise_time;
      out.integral[j] = r.integral;
      out.tot[j] = r.tot;
      out.saturated[j] = r.saturated;
    }
  }
}

template void compute<float>(const BatchView<float>&, const Settings&, const Columns&, std::uint64_t, std::uint64_t);
template void compute<double>(const BatchView<double>&, const Settings&, const Columns&, std::uint64_t,
                              std::uint64_t);

}  // namespace tavroacq::features
