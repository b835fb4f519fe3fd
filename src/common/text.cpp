/*
 * Strict UTF-8 checking and line/column positions for messages. utf8_valid_prefix decodes each
 * multi-byte sequence and returns the offset where the first bad one starts. It refuses overlong
 * forms, surrogates and values past U+10FFFF. utf8_valid asks whether that prefix covers the whole
 * text.
 */
#include "common/text.h"

namespace tavroacq {

bool utf8_valid(std::string_view text) noexcept { return utf8_valid_prefix(text) == text.size(); }

std::size_t utf8_valid_prefix(std::string_view text) noexcept {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* p = begin;
  const auto* end = p + text.size();
  const auto bad = [&] { return static_cast<std::size_t>(p - begin); };
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int extra;
    unsigned min;
    if ((c & 0xE0) == 0xC0) { extra = 1; min = 0x80; c &= 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; min = 0x800; c &= 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; min = 0x10000; c &= 0x07; }
    else return bad();
    // The last continuation byte is p[extra], so fewer than extra + 1 bytes left means a truncated
    // sequence.
    if (end - p <= extra) return bad();
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return bad();
      c = (c << 6) | (p[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad();
    p += extra + 1;
  }
  return text.size();
}

std::string at_line_column(std::uint64_t line, std::uint64_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string text_position(std::string_view text, std::size_t offset) {
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  // Both line and column are counted from 1, and offset must not exceed text.size().
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return at_line_column(line, offset - line_start + 1);
}

}  // namespace tavroacq
