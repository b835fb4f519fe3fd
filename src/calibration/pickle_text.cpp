#include "calibration/pickle_text.h"

#include <charconv>
#include <limits>

namespace tavroacq::pickle {
namespace {

bool is_space(std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<std::uint8_t>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

// Python's int(text, 0) (base_zero) or int(text) on ASCII text: surrounding white space, a sign,
// a 0x/0o/0b prefix, single underscores between digits; no leading zeros in decimal for base 0.
std::optional<IntLiteral> parse_int(std::string_view s, bool base_zero) {
  s = trim(s);
  const bool negative = take_sign(s);
  int base = 10;
  bool prefixed = false;
  if (base_zero && s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) {
      prefixed = true;
      s.remove_prefix(2);
      if (!s.empty() && s[0] == '_') s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t LIMIT = std::uint64_t{1} << 63;  // magnitude of INT64_MIN
  const auto digits = parse_digits(s, static_cast<unsigned>(base), LIMIT, true);
  if (!digits) return std::nullopt;
  const bool all_zero = digits->fits && digits->value == 0;
  if (base_zero && !prefixed && s[0] == '0' && !all_zero) return std::nullopt;
  const std::uint64_t magnitude = digits->value;
  if (!digits->fits || magnitude > (negative ? LIMIT : LIMIT - 1)) return IntLiteral{false, 0};
  const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return IntLiteral{true, value};
}

// The FLOAT opcode's argument as CPython reads it (PyOS_string_to_double on the whole line):
// a sign, then inf, infinity, nan (any case) or a decimal number; no white space or
// underscores. nullopt when malformed or beyond the double range; an underflow gives zero.
std::optional<double> parse_float(std::string_view s) {
  const bool negative = take_sign(s);
  auto sign = [negative](double v) { return negative ? -v : v; };
  if (equals_lower(s, "inf") || equals_lower(s, "infinity")) return sign(std::numeric_limits<double>::infinity());
  if (equals_lower(s, "nan")) return sign(std::numeric_limits<double>::quiet_NaN());
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i, frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    frac_end = i;
  }
  if (int_end == 0 && frac_end == frac_begin) return std::nullopt;
  // The decimal exponent of the first non-zero digit tells an overflow from an underflow.
  std::optional<long long> lead;
  for (std::size_t k = 0; k < int_end && !lead; ++k)
    if (s[k] != '0') lead = static_cast<long long>(int_end - k - 1);
  for (std::size_t k = frac_begin; k < frac_end && !lead; ++k)
    if (s[k] != '0') lead = -static_cast<long long>(k - frac_begin + 1);
  long long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') exponent = std::min(exponent * 10 + (s[i++] - '0'), 1000000LL);
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    if (lead && *lead + exponent > 0) return std::nullopt;  // overflow
    return sign(0.0);                                                        // underflow
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return sign(value);
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace tavroacq::pickle
