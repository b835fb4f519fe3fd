// Reading integers written as text, shared by the YAML reader, the pickle reader and the settings
// written as hexadecimal strings: the sign, and the digits of one base accumulated with an
// overflow check.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavroacq {

// The value of a digit of any base up to 36 ('a' and 'A' are 10), or 99 for any other character.
constexpr int digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Removes a leading '+' or '-' from `text`; true for '-'.
bool take_sign(std::string_view& text);

// The magnitude written by `digits` in `base` (2 to 16), or `fits` false when it exceeds `limit`.
struct DigitsValue {
  std::uint64_t value = 0;  // when it fits
  bool fits = true;
};

// Every character of `digits` must be a digit of `base` (either case for letters); with
// `underscores`, single underscores may stand between digits. nullopt for anything else,
// including no digits at all.
std::optional<DigitsValue> parse_digits(std::string_view digits, unsigned base, std::uint64_t limit,
                                        bool underscores = false);

}  // namespace tavroacq
