// The texts of CSV cells: unsigned integers, floats in their shortest round-trip form, and samples
// rounded to one decimal first. Hot: every cell of an export goes through here, so the common
// cases are inline in the row loop; whole numbers of 2^24 and more are written by format_large.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavroacq {

// Each writes at `out` (room for MAX_NUMBER_TEXT bytes) and returns the end. A NaN writes nothing.
inline constexpr std::size_t MAX_NUMBER_TEXT = 64;

namespace csv_numbers {

inline constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Below this magnitude of t = roundf(x * 10), the float t / 10 is spaced more finely than 0.1,
// so its shortest text is t / 10 written with at most one decimal.
inline constexpr float SAMPLE_FAST_LIMIT = 10485760.0f;  // 10 * 2^20

// A float of magnitude 2^24 or more (all of them whole numbers), as format_float writes it.
char* format_large(char* out, float value);

}  // namespace csv_numbers

inline char* format_uint(char* out, std::uint64_t v) {
  char tmp[20];
  char* p = tmp + sizeof tmp;
  while (v >= 100) {
    const std::uint64_t q = v / 100;
    p -= 2;
    std::memcpy(p, csv_numbers::DIGIT_PAIRS + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, csv_numbers::DIGIT_PAIRS + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const auto n = static_cast<std::size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return out + n;
}

// The text with the fewest significant digits that reads back as the same float, positional
// (zeros fill up to the units: 1400666112 is "1400666100"), "-0", "inf", "-inf".
inline char* format_float(char* out, float value) {
  if (std::isnan(value)) return out;
  const float magnitude = std::fabs(value);
  // Below 2^24 every whole number is a float of its own, so its digits are the shortest text
  // (every label, time index and position takes this path).
  if (magnitude < 0x1p24f && value == std::trunc(value)) {
    if (std::signbit(value)) *out++ = '-';
    return format_uint(out, static_cast<std::uint32_t>(magnitude));
  }
  if (magnitude >= 0x1p24f && std::isfinite(value)) return csv_numbers::format_large(out, value);
  return std::to_chars(out, out + MAX_NUMBER_TEXT, value, std::chars_format::fixed).ptr;
}

// A sample: roundf(x * 10) / 10 in float arithmetic, then as format_float.
inline char* format_sample(char* out, float x) {
  const float t = std::roundf(x * 10.0f);
  if (std::isnan(t)) return out;
  const float magnitude = std::fabs(t);
  if (magnitude < csv_numbers::SAMPLE_FAST_LIMIT) {
    if (std::signbit(t)) *out++ = '-';
    const auto n = static_cast<std::uint32_t>(magnitude);
    out = format_uint(out, n / 10);
    if (n % 10 != 0) {
      out[0] = '.';
      out[1] = static_cast<char>('0' + n % 10);
      out += 2;
    }
    return out;
  }
  return format_float(out, t / 10.0f);
}

}  // namespace tavroacq
