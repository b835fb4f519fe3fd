// The settings of a board family as one constant table: each setting's key among the further keys
// of `params`, its default, the bits kept and the modulo a shift is used with, and the field of
// the family's ParamsCache it is read into. read_settings reads a table into a cache; the fuzz
// harness takes its keys from the tables, and a test checks the README's settings tables against
// them, so keys and defaults are written here only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "error.h"
#include "metadata/metadata.h"

namespace tavroacq {

// How a setting is written in `params`.
enum class SettingKind : std::uint8_t {
  Unsigned,  // a non-negative integer
  HexText,   // a string of hexadecimal digits, an optional leading "+", no "0x" (brisav1's stop_word)
};

// A setting apart from where it is stored: what a reader needs, and what the checks compare.
struct SettingInfo {
  std::string_view key;
  std::uint64_t default_value = 0;
  std::uint8_t width = 64;  // bits kept: 16 for masks and words
  std::uint8_t modulo = 0;  // not 0: the value is used modulo this (shifts)
  SettingKind kind = SettingKind::Unsigned;

  // The value in `params` when it is written as `kind` says (a value of 2^64 or more counts as
  // not written so), else the default; then its low `width` bits, modulo `modulo`.
  std::uint64_t read(const Params& params) const;
};

// A setting of the cache type `Cache` and the field it is read into: a 16-bit field keeps 16 bits.
template <class Cache>
struct Setting {
  SettingInfo info;
  std::uint64_t Cache::* wide = nullptr;
  std::uint16_t Cache::* narrow = nullptr;

  constexpr Setting(std::string_view key, std::uint64_t default_value, std::uint64_t Cache::* field,
                    std::uint8_t modulo = 0)
      : info{key, default_value, 64, modulo}, wide(field) {}
  constexpr Setting(std::string_view key, std::uint64_t default_value, std::uint16_t Cache::* field,
                    std::uint8_t modulo = 0, SettingKind kind = SettingKind::Unsigned)
      : info{key, default_value, 16, modulo, kind}, narrow(field) {}
};

// Reads every setting of `table` from `params` into its field of `cache`.
template <class Cache, class Table>
void read_settings(const Params& params, const Table& table, Cache& cache) {
  for (const auto& s : table) {
    const std::uint64_t value = s.info.read(params);
    if (s.narrow != nullptr) cache.*s.narrow = static_cast<std::uint16_t>(value);
    else cache.*s.wide = value;
  }
}

// The geometry of `params` that every family's cache starts from.
struct Geometry {
  std::uint64_t channels = 0;  // C
  std::uint64_t windows = 0;   // ring size
  std::uint64_t samples = 0;   // S

  explicit Geometry(const Params& params)
      : channels(params.channels), windows(params.windows), samples(params.samples) {}
};

// Reads a family's cache the one way they are all read: its geometry (and the settings its bases
// read) from the constructor, the settings of `table`, then `derive()`, where the cache has one,
// for the sizes the settings give (saturated, so that any settings give some value).
template <class Cache, class Table>
Cache read_cache(const Params& params, const Table& table) {
  Cache cache(params);
  read_settings(params, table, cache);
  if constexpr (requires { cache.derive(); }) cache.derive();
  return cache;
}

// read_cache, then the cache's `check()`, where it has one: InvalidParameters for settings that
// leave no layout.
template <class Cache, class Table>
std::expected<Cache, ParsingError> build_cache(const Params& params, const Table& table) {
  Cache cache = read_cache<Cache>(params, table);
  if constexpr (requires { cache.check(); }) {
    if (auto ok = cache.check(); !ok) return std::unexpected(ok.error());
  }
  return cache;
}

// The settings of tables, without their fields, in table order.
template <class... Tables>
std::vector<SettingInfo> setting_infos(const Tables&... tables) {
  std::vector<SettingInfo> out;
  (..., [&] {
    for (const auto& s : tables) out.push_back(s.info);
  }());
  return out;
}

// The setting `key` of `additional` when it is a non-negative integer, else `default_value`.
std::uint64_t uint_param(const Params& params, std::string_view key, std::uint64_t default_value);

}  // namespace tavroacq
