/*
 * Implements the sign and digit readers declared in the header. parse_digits accumulates left to
 * right and rejects a leading, trailing or doubled underscore or any character outside the base.
 * After an overflow it keeps scanning, so malformed text is still refused rather than reported as
 * too large.
 */
#include "common/number_text.h"

namespace tavroacq {

bool take_sign(std::string_view& text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
  const bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

std::optional<DigitsValue> parse_digits(std::string_view digits, unsigned base, std::uint64_t limit,
                                        bool underscores) {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  DigitsValue out;
  bool after_underscore = false;
  for (char c : digits) {
    if (c == '_' && underscores) {
      if (after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    after_underscore = false;
    const auto d = static_cast<unsigned>(digit_value(static_cast<unsigned char>(c)));
    if (d >= base) return std::nullopt;
    if (!out.fits) continue;
    // Keeps value * base + d within limit without overflowing: with base 10, limit 100 and value
    // 10, a digit 1 gives (100 - 1) / 10 = 9 < 10, so fits turns false.
    if (out.value > (limit - d) / base) out.fits = false;
    else out.value = out.value * base + d;
  }
  if (!out.fits) out.value = 0;
  return out;
}

}  // namespace tavroacq
