// The text a pickle carries, read as Python reads it: integer and float literals of the text
// opcodes, UTF-8 (with encoded surrogates), escaped Python 2 strings, and the builder that keeps
// a text value while it stays short.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "calibration/pickle.h"
#include "common/number_text.h"

namespace tavroacq::pickle {

struct IntLiteral {
  bool fits;            // within the signed 64-bit range
  std::int64_t value;   // when it fits
};

// Python's int(text, 0) (base_zero) or int(text) on ASCII text: surrounding white space, a sign,
// a 0x/0o/0b prefix, single underscores between digits; no leading zeros in decimal for base 0.
std::optional<IntLiteral> parse_int(std::string_view s, bool base_zero);

// The FLOAT opcode's argument as CPython reads it (PyOS_string_to_double on the whole line):
// a sign, then inf, infinity, nan (any case) or a decimal number; no white space or
// underscores. nullopt when malformed or beyond the double range; an underflow gives zero.
std::optional<double> parse_float(std::string_view s);

// Checks UTF-8 as Python decodes it with "surrogatepass": encoded surrogates are accepted.
class Utf8Check {
 public:
  static constexpr std::int32_t INVALID = -1;  // `b` cannot continue the text
  static constexpr std::int32_t PENDING = -2;  // a code point is under way

  // The code point that `b` completes, or INVALID or PENDING.
  std::int32_t feed(std::uint8_t b) {
    if (need_ == 0) {
      if (b < 0x80) return b;
      lo_ = 0x80, hi_ = 0xBF;
      if (b >= 0xC2 && b <= 0xDF) need_ = 1, cp_ = b & 0x1F;
      else if (b >= 0xE0 && b <= 0xEF) need_ = 2, cp_ = b & 0x0F, lo_ = b == 0xE0 ? 0xA0 : 0x80;
      else if (b >= 0xF0 && b <= 0xF4) need_ = 3, cp_ = b & 0x07, lo_ = b == 0xF0 ? 0x90 : 0x80, hi_ = b == 0xF4 ? 0x8F : 0xBF;
      else return INVALID;
      return PENDING;
    }
    if (b < lo_ || b > hi_) return INVALID;
    lo_ = 0x80, hi_ = 0xBF;
    cp_ = (cp_ << 6) | (b & 0x3F);
    return --need_ == 0 ? cp_ : PENDING;
  }
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;
  std::int32_t cp_ = 0;
};

// Appends code point `cp` to `out` as UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// A text or bytes value being read: its content while it stays short (or all of it, with
// `keep_all`), and whether it is latin-1. `charged` is the capacity the reader has paid for.
struct TextBuilder {
  std::string content;
  bool long_text = false;
  bool latin1 = true;
  bool keep_all = false;
  std::size_t charged = 0;

  void add_raw(std::string_view bytes) {
    if (long_text) return;
    if (!keep_all && content.size() + bytes.size() > SHORT_TEXT) {
      long_text = true;
      content.clear();
      content.shrink_to_fit();
      return;
    }
    content.append(bytes);
  }
  void add_byte(std::uint8_t b) { add_raw(std::string_view(reinterpret_cast<const char*>(&b), 1)); }
  void add_code_point(std::uint32_t cp) {
    latin1 = latin1 && cp < 0x100;
    std::string utf8;
    append_utf8(utf8, cp);
    add_raw(utf8);
  }
};

// Python's escape decoding of a STRING argument (bytes escapes: \n, \x41, \101, …); unknown
// escapes stay as they are.
class EscapeDecoder {
 public:
  template <class Out>
  bool feed(std::uint8_t c, Out&& out) {
    for (;;) {
      switch (state_) {
        case State::Normal:
          if (c == '\\') state_ = State::Backslash;
          else out(c);
          return true;
        case State::Backslash:
          state_ = State::Normal;
          switch (c) {
            case '\n': return true;
            case '\\': case '\'': case '"': out(c); return true;
            case 'a': out(7); return true;
            case 'b': out(8); return true;
            case 't': out(9); return true;
            case 'n': out(10); return true;
            case 'v': out(11); return true;
            case 'f': out(12); return true;
            case 'r': out(13); return true;
            case 'x': state_ = State::Hex, count_ = 0, value_ = 0; return true;
            default:
              if (c >= '0' && c <= '7') {
                state_ = State::Octal, count_ = 1, value_ = c - '0';
                return true;
              }
              out('\\');
              out(c);
              return true;
          }
        case State::Octal:
          if (c >= '0' && c <= '7') {
            value_ = value_ * 8 + (c - '0');
            if (++count_ == 3) {
              out(static_cast<std::uint8_t>(value_ & 0xFF));
              state_ = State::Normal;
            }
            return true;
          }
          out(static_cast<std::uint8_t>(value_ & 0xFF));
          state_ = State::Normal;
          continue;  // `c` is an ordinary character
        case State::Hex: {
          const int d = digit_value(c);
          if (d >= 16) return false;
          value_ = value_ * 16 + static_cast<unsigned>(d);
          if (++count_ == 2) {
            out(static_cast<std::uint8_t>(value_));
            state_ = State::Normal;
          }
          return true;
        }
      }
    }
  }
  template <class Out>
  bool finish(Out&& out) {
    if (state_ == State::Octal) out(static_cast<std::uint8_t>(value_ & 0xFF));
    return state_ == State::Normal || state_ == State::Octal;
  }

 private:
  enum class State : std::uint8_t { Normal, Backslash, Octal, Hex };
  State state_ = State::Normal;
  int count_ = 0;
  unsigned value_ = 0;
};

}  // namespace tavroacq::pickle
