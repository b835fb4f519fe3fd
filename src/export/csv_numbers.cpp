// The texts of CSV cells: unsigned integers, floats in their shortest round-trip form, and samples
// rounded to one decimal first. Hot: every cell of an export goes through here.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "export/csv.h"

namespace tavroacq {
namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Below this magnitude of t = roundf(x * 10), the float t / 10 is spaced more finely than 0.1,
// so its shortest text is t / 10 written with at most one decimal.
constexpr float SAMPLE_FAST_LIMIT = 10485760.0f;  // 10 * 2^20

// A float of magnitude 2^24 or more, all of them whole numbers. Positional notation has a digit
// for every power of ten down to the units, so several texts of equal length read back as the
// same float (1400666112 and 1400666100); the shortest is the one with the fewest significant
// digits, padded with zeros. Fixed-notation to_chars breaks that tie towards the exact value,
// so take the digits from the scientific form and place them.
char* format_large(char* out, float value) {
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  if (*p == '-') *out++ = *p++;
  const char* e = std::find(p, end, 'e');
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  int digits = 0;
  for (; p != e; ++p)
    if (*p != '.') out[digits++] = *p;
  // Every such value is whole, so its shortest digits never reach past the units; should that
  // ever fail, the exact value is still a correct text.
  if (digits > exponent + 1)
    return std::to_chars(out, out + MAX_NUMBER_TEXT, std::fabs(value), std::chars_format::fixed).ptr;
  std::memset(out + digits, '0', static_cast<std::size_t>(exponent + 1 - digits));
  return out + exponent + 1;
}

}  // namespace

char* format_uint(char* out, std::uint64_t v) {
  char tmp[20];
  char* p = tmp + sizeof tmp;
  while (v >= 100) {
    const std::uint64_t q = v / 100;
    p -= 2;
    std::memcpy(p, DIGIT_PAIRS + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, DIGIT_PAIRS + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  const auto n = static_cast<std::size_t>(tmp + sizeof tmp - p);
  std::memcpy(out, p, n);
  return out + n;
}

char* format_float(char* out, float value) {
  if (std::isnan(value)) return out;
  const float magnitude = std::fabs(value);
  // Below 2^24 every whole number is a float of its own, so its digits are the shortest text
  // (every label, time index and position takes this path).
  if (magnitude < 0x1p24f && value == std::trunc(value)) {
    if (std::signbit(value)) *out++ = '-';
    return format_uint(out, static_cast<std::uint32_t>(magnitude));
  }
  if (magnitude >= 0x1p24f && std::isfinite(value)) return format_large(out, value);
  return std::to_chars(out, out + MAX_NUMBER_TEXT, value, std::chars_format::fixed).ptr;
}

char* format_sample(char* out, float x) {
  const float t = std::roundf(x * 10.0f);
  if (std::isnan(t)) return out;
  const float magnitude = std::fabs(t);
  if (magnitude < SAMPLE_FAST_LIMIT) {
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
