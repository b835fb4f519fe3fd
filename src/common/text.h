// Text helpers every reader of text shares: UTF-8 validity, and the position texts that error
// messages end with (" at line L column C").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavroacq {

bool utf8_valid(std::string_view text) noexcept;
// The length of the longest prefix of `text` that is valid UTF-8: the offset of the first bad byte.
std::size_t utf8_valid_prefix(std::string_view text) noexcept;

// " at line L column C" (both counted from 1; columns count bytes).
std::string at_line_column(std::uint64_t line, std::uint64_t column);
// The same for byte `offset` of `text`.
std::string text_position(std::string_view text, std::size_t offset);

}  // namespace tavroacq
