/*
 * Reads one setting from Params. An unsigned integer is taken as written and a hex string is
 * parsed; the default is used when the key is absent or of another kind. The value is then cut to
 * its width and reduced by its modulo.
 */
#include "parsing/settings.h"

#include "common/number_text.h"

namespace tavroacq {
namespace {

// A string of hexadecimal digits as a number; nullopt for anything else or 2^64 and more.
std::optional<std::uint64_t> hex_text(const Params& params, std::string_view key) {
  const YamlValue* v = params.find(key);
  if (v == nullptr || v->kind != YamlValue::Kind::String) return std::nullopt;
  std::string_view text = v->text;
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto digits = parse_digits(text, 16, UINT64_MAX);
  if (!digits || !digits->fits) return std::nullopt;
  return digits->value;
}

}  // namespace

std::uint64_t uint_param(const Params& params, std::string_view key, std::uint64_t default_value) {
  const YamlValue* v = params.find(key);
  if (v == nullptr || v->kind != YamlValue::Kind::UInt) return default_value;
  return v->uint;
}

std::uint64_t SettingInfo::read(const Params& params) const {
  std::uint64_t value = kind == SettingKind::HexText ? hex_text(params, key).value_or(default_value)
                                                     : uint_param(params, key, default_value);
  // The guard avoids a 64-bit shift. Example: width 16 turns 0x12345 into 0x2345.
  if (width < 64) value &= (std::uint64_t{1} << width) - 1;
  // Example: a chan_shift of 20 with modulo 16 becomes 4.
  if (modulo != 0) value %= modulo;
  return value;
}

}  // namespace tavroacq
