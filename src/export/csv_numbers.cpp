// Whole numbers of 2^24 and more as CSV cell texts: the rare case of format_float, out of line.
#include "export/csv_numbers.h"

#include <algorithm>

namespace tavroacq::csv_numbers {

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

}  // namespace tavroacq::csv_numbers
