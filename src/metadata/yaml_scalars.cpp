// Plain scalars of the YAML 1.2 core schema: null, booleans, integers (decimal, 0x, 0o, 0b) and
// floats as they resolve, and the core schema's tags.
#include "metadata/yaml_scalars.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/number_text.h"

namespace tavroacq::yaml_core {
namespace {

using Kind = YamlValue::Kind;

// The double nearest to the unsigned integer written with `digits` in `base`. Octal and binary
// digits are regrouped into hexadecimal so that from_chars rounds them correctly too.
double nearest_double(std::string_view digits, unsigned base) {
  std::string hex;
  if (base == 2 || base == 8) {
    const unsigned bits_per_digit = base == 2 ? 1 : 3;
    std::string bits;
    for (char c : digits)
      for (unsigned k = bits_per_digit; k-- > 0;) bits.push_back(((c - '0') >> k) & 1 ? '1' : '0');
    bits.insert(0, (4 - bits.size() % 4) % 4, '0');
    for (std::size_t k = 0; k < bits.size(); k += 4) {
      unsigned v = 0;
      for (std::size_t j = 0; j < 4; ++j) v = v * 2 + (bits[k + j] == '1');
      hex.push_back("0123456789abcdef"[v]);
    }
    digits = hex;
    base = 16;
  }
  double value = std::numeric_limits<double>::infinity();
  std::from_chars(digits.data(), digits.data() + digits.size(), value,
                  base == 16 ? std::chars_format::hex : std::chars_format::general);
  return value;  // infinity when out of range
}

}  // namespace

bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// An integer: optional sign, then decimal digits or 0x/0o/0b and digits of that base. Integers
// that fit keep their exact value (unsigned from 0 up, signed below); others become floats.
bool set_int(YamlNode& node, std::string_view s) {
  const bool negative = take_sign(s);
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  const auto digits = parse_digits(s, base, UINT64_MAX);
  if (!digits) return false;
  const std::uint64_t magnitude = digits->value;
  const bool fits = digits->fits;
  if (!negative || magnitude == 0) {
    if (fits) {
      node.kind = Kind::UInt;
      node.uint = magnitude;
      return true;
    }
  } else if (fits && magnitude <= std::uint64_t{1} << 63) {
    node.kind = Kind::Int;
    node.sint = static_cast<std::int64_t>(0 - magnitude);  // two's complement: -2^63 included
    return true;
  }
  node.kind = Kind::Float;
  node.number = negative ? -nearest_double(s, base) : nearest_double(s, base);
  return true;
}

// A float: [-+]?(.digits|digits[.digits*])([eE][-+]?digits)?, or the .inf/.nan spellings.
bool set_float(YamlNode& node, std::string_view s) {
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    node.kind = Kind::Float;
    node.number = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::string_view body = s;
  const bool negative = take_sign(body);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    node.kind = Kind::Float;
    node.number = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i - start;
  };
  std::size_t before = digits();
  std::size_t after = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    after = digits();
  }
  if (before == 0 && after == 0) return false;
  bool negative_exponent = false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) negative_exponent = body[i++] == '-';
    if (digits() == 0) return false;
  }
  if (i != body.size()) return false;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return false;
  }
  node.kind = Kind::Float;
  node.number = negative ? -value : value;
  return true;
}

void resolve_plain(YamlNode& node) {
  const std::string& s = node.text;
  if (is_null_text(s)) {
    node.kind = Kind::Null;
  } else if (auto b = bool_text(s)) {
    node.kind = Kind::Bool;
    node.boolean = *b;
  } else if (!set_int(node, s) && !set_float(node, s)) {
    node.kind = Kind::String;
  }
}

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// The core schema's own tag named by `tag` ("str", "map", ...), or nullopt for any other tag.
std::optional<std::string_view> core_tag(std::string_view tag) {
  if (!tag.starts_with(kCoreTagPrefix)) return std::nullopt;
  std::string_view name = tag.substr(kCoreTagPrefix.size());
  for (std::string_view known : {"str", "int", "float", "bool", "null", "seq", "map"})
    if (name == known) return name;
  return std::nullopt;
}

}  // namespace tavroacq::yaml_core
