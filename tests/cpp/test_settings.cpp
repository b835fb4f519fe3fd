// The settings tables: how a table's settings are read into each family's cache, the sizes the
// caches derive from them, and the README's settings tables checked against the tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "parsing/dispatch.h"
#include "parsing/families.h"

namespace tavroacq {
namespace {

// Shorthands for an unsigned value and a text value, as settings are given.
YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }
YamlValue s(std::string v) { return YamlValue::of_string(std::move(v)); }
// Sets kind and number only. sint is set to -7 so these values also carry a signed number that
// check_reading expects to be ignored in favour of the default.
YamlValue of_kind(YamlValue::Kind kind, double number = 0) {
  YamlValue v;
  v.kind = kind;
  v.number = number;
  v.sint = -7;
  return v;
}

// A fixed 96×64×64 geometry. additional carries the per-key settings under test.
Params geometry(std::vector<std::pair<std::string, YamlValue>> additional = {}) {
  Params p;
  p.channels = 96;
  p.windows = 64;
  p.samples = 64;
  p.additional = std::move(additional);
  return p;
}

// The value read for a setting: the field `entry` names, in the cache the family builds with its
// own settings table `own`.
template <class Cache, class Own, class Entry>
std::uint64_t read_back(const Own& own, const Entry& entry, const Params& params) {
  // If the cache is not built, the failure is recorded under the key and 0 is returned, so the
  // test continues.
  const auto cache = build_cache<Cache>(params, own);
  EXPECT_TRUE(cache.has_value()) << entry.info.key;
  if (!cache) return 0;
  // An entry names either a narrow field, which is widened to 64 bits here, or a 64-bit field read
  // as is.
  return entry.narrow != nullptr ? std::uint64_t{(*cache).*entry.narrow} : (*cache).*entry.wide;
}

// Every setting of `table` (the family's own table `own`, or a table its cache's base reads), read
// through the cache `Cache`: absent or of another kind it takes its default; given, it keeps its
// low `width` bits, modulo `modulo`.
template <class Cache, class Own, class Table>
void check_reading(const char* family, const Own& own, const Table& table) {
  // Worked example: keeping 16 bits gives 0x0013 = 19. 19 modulo 16 is 3, and modulo 32 it stays
  // 19.
  const std::uint64_t big = (std::uint64_t{1} << 40) + 0x30013;  // beyond 16 bits, odd under every modulo
  for (const auto& entry : table) {
    const SettingInfo& info = entry.info;
    const std::string row = std::string(family) + "." + std::string(info.key);
    const std::string key(info.key);
    EXPECT_EQ(read_back<Cache>(own, entry, geometry()), info.default_value) << row << ": absent";
    // None, Int, Float, Bool and a non-numeric text must all leave the default. The last item
    // tests the kind a setting does not take: a number for a hex-text setting, or the text "7" for
    // a numeric one.
    std::vector<YamlValue> other_kinds = {YamlValue{}, of_kind(YamlValue::Kind::Int), of_kind(YamlValue::Kind::Float, 7),
                                          of_kind(YamlValue::Kind::Bool), s("xyz")};
    if (info.kind == SettingKind::HexText) other_kinds.push_back(u(0x1234));
    else other_kinds.push_back(s("7"));
    for (const YamlValue& v : other_kinds)
      EXPECT_EQ(read_back<Cache>(own, entry, geometry({{key, v}})), info.default_value)
          << row << ": a value of kind " << static_cast<int>(v.kind);

    // The guard for width 64 matters because shifting a 64-bit 1 by 64 is undefined.
    std::uint64_t want = info.width < 64 ? big & ((std::uint64_t{1} << info.width) - 1) : big;
    if (info.modulo != 0) want %= info.modulo;
    // "10000030013" is big written in hex: 2^40 is 0x10000000000, plus 0x30013.
    const YamlValue given = info.kind == SettingKind::HexText ? s("10000030013") : u(big);
    EXPECT_EQ(read_back<Cache>(own, entry, geometry({{key, given}})), want) << row << ": given";
  }
}

TEST(Settings, EveryTableReadsDefaultsWidthsAndModuli) {
  check_reading<telkv3::ParamsCache>("telkv3", telkv3::SETTINGS, telkv3::SETTINGS);
  check_reading<telkv3s::ParamsCache>("telkv3s", telkv3s::SETTINGS, telkv3s::SETTINGS);
  check_reading<morvanev3::ParamsCache>("morvanev3", morvanev3::SETTINGS, morvanev3::SETTINGS);
  check_reading<brisav1::ParamsCache>("brisav1", brisav1::SETTINGS, brisav1::SETTINGS);
  check_reading<skiv16::ParamsCache>("skiv16", skiv16::SETTINGS, skiv16::SETTINGS);
  // skiv16 and orra96 are also checked against channel_record's table, read through their own
  // caches, so the settings those caches take from it are covered too.
  check_reading<skiv16::ParamsCache>("skiv16", skiv16::SETTINGS, channel_record::SETTINGS);
  check_reading<orra96::ParamsCache>("orra96", orra96::SETTINGS, orra96::SETTINGS);
  check_reading<orra96::ParamsCache>("orra96", orra96::SETTINGS, channel_record::SETTINGS);
  check_reading<vexoc::ParamsCache>("vexoc", vexoc::SETTINGS, vexoc::SETTINGS);
  check_reading<dunlinv1::ParamsCache>("dunlinv1", dunlinv1::SETTINGS, dunlinv1::SETTINGS);
}

// Masks and words keep 16 bits, shifts are used modulo 16 (timing_shift modulo 32; a 16-bit
// field does for the others), counts keep all 64 bits; every family reads each key once.
TEST(Settings, WidthsFollowTheKindOfSetting) {
  for (Family family : ALL_FAMILIES) {
    // Counts each key, so a key listed twice in one family's table fails on its second appearance.
    std::map<std::string_view, int> seen;
    for (const SettingInfo& info : family_settings(family)) {
      const std::string row = std::string(family_name(family)) + "." + std::string(info.key);
      EXPECT_EQ(++seen[info.key], 1) << row << " twice";
      // n_last_bits counts as a shift although its name does not end in "shift".
      const bool shift = info.key.ends_with("shift") || info.key == "n_last_bits";
      EXPECT_EQ(info.modulo, shift ? (info.key == "timing_shift" ? 32 : 16) : 0) << row;
      if (!shift) {
        // Width is checked only for settings that are not shifts. A shift's modulo already bounds
        // it, whatever its width.
        EXPECT_EQ(info.width, info.key.ends_with("mask") || info.key.ends_with("stop_word") ? 16 : 64) << row;
      }
      EXPECT_EQ(info.kind == SettingKind::HexText, info.key == "stop_word") << row;
    }
  }
}

// What the caches derive from their settings, defaults and 64-bit values alike.
TEST(Settings, DerivedSizes) {
  const std::uint64_t big = std::uint64_t{1} << 40;
  auto params = [](std::uint64_t channels, std::uint64_t windows, std::uint64_t samples,
                   std::vector<std::pair<std::string, YamlValue>> additional = {}) {
    Params p = geometry(std::move(additional));
    p.channels = channels;
    p.windows = windows;
    p.samples = samples;
    return p;
  };

  // With 3 channels, 1 window and 5 samples, 37 words are expected.
  const auto brisa = build_cache<brisav1::ParamsCache>(params(3, 1, 5), brisav1::SETTINGS);
  EXPECT_EQ(brisa->subpacket_words, 37u);
  EXPECT_EQ(brisa->channels, 3u);
  EXPECT_EQ(brisa->samples, 5u);
  // With packet_size at 2^40 + 1, the expected 2^39 + 1 could not come out if the value were cut
  // to 32 bits, which would leave 1.
  EXPECT_EQ(build_cache<brisav1::ParamsCache>(params(3, 1, 5, {{"packet_size", u(big + 1)}}), brisav1::SETTINGS)->subpacket_words, big / 2 + 1);

  const auto orra = read_cache<orra96::ParamsCache>(params(96, 64, 64), orra96::SETTINGS);
  EXPECT_EQ(orra.channels_per_chip, 16u);
  EXPECT_EQ(orra.record_words, 4098u);
  EXPECT_EQ(orra.block_bytes, 131140u);
  const auto orra_big = read_cache<orra96::ParamsCache>(
      params(96, 64, 64, {{"num_chips", u(big)}, {"n_chip_headers", u(big + 1)}, {"n_chip_footers", u(big + 2)},
                          {"chan_shift", u(0x10011)}}),
      orra96::SETTINGS);
  // 2^40 chips over 96 channels gives 0 channels per chip.
  EXPECT_EQ(orra_big.channels_per_chip, 0u);
  // The expected 2·2^40 + 3 equals n_chip_headers plus n_chip_footers, (2^40 + 1) + (2^40 + 2).
  EXPECT_EQ(orra_big.block_bytes, 2 * big + 3);
  EXPECT_EQ(orra_big.channel(0x0100), 0x80);  // a shift of 0x10011 keeps 16 bits (17), read modulo 16 as 1

  const auto skiv = read_cache<skiv16::ParamsCache>(params(16, 2, 3), skiv16::SETTINGS);
  EXPECT_EQ(skiv.record_words, 8u);
  // 3 + 2·16·8 is 259 bytes.
  EXPECT_EQ(skiv.packet_bytes, 3u + 2 * 16 * 8);
  const auto skiv_big = read_cache<skiv16::ParamsCache>(
      params(0, 2, 3, {{"n_chip_headers", u(big)}, {"n_chip_footers", u(big + 1)}}), skiv16::SETTINGS);
  // With no channels, 2^40 + (2^40 + 1) is the sum of the header and footer counts.
  EXPECT_EQ(skiv_big.packet_bytes, 2 * big + 1);

  const auto dunlin = read_cache<dunlinv1::ParamsCache>(params(8, 16, 4), dunlinv1::SETTINGS);
  EXPECT_EQ(dunlin.record_words, 6u);
  EXPECT_EQ(dunlin.frame_words, 33u);
  EXPECT_EQ(dunlin.channels, 8u);
  EXPECT_EQ(dunlin.windows, 16u);
  EXPECT_EQ(dunlin.samples, 4u);
  const auto dunlin_big = read_cache<dunlinv1::ParamsCache>(
      params(8, 16, 4, {{"n_window_headers", u(big)}, {"n_event_headers", u(big + 1)}, {"n_footer_words", u(big + 2)}}),
      dunlinv1::SETTINGS);
  // 2^40 window headers plus the 4 samples.
  EXPECT_EQ(dunlin_big.record_words, big + 4);
  EXPECT_EQ(dunlin_big.frame_words, 4 * (big + 4) + (big + 1) + (big + 2) + 1);
}

// The README's settings table of a family: key to the default as written.
std::map<std::string, std::string> readme_table(const std::string& readme, const std::string& heading) {
  // Scans the README line by line. A bold line opens a section when its name matches heading. The
  // section ends at the next "#" line or the next bold line.
  std::map<std::string, std::string> out;
  std::istringstream lines(readme);
  std::string line;
  bool in_section = false;
  while (std::getline(lines, line)) {
    if (line.starts_with("#") && in_section) break;
    if (line.starts_with("**")) {
      // The name runs from after "**" to the first space, dot or asterisk, so "**telkv3.**" gives
      // "telkv3". With none of those, find gives npos and substr takes the rest of the line.
      const std::string name = line.substr(2, line.find_first_of(" .*", 2) - 2);
      if (in_section) break;
      in_section = name == heading;
      continue;
    }
    if (!in_section || !line.starts_with("| `")) continue;
    // | `a`, `b` | 1, 2 | meaning |
    std::vector<std::string> cells;
    // Drops the leading '|' and splits on '|'. The first cell holds the backquoted keys, the
    // second the comma-separated defaults.
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
    if (cells.size() < 2) continue;
    std::vector<std::string> keys, defaults;
    // Collects the text between each pair of backquotes as a key.
    for (std::size_t at = 0; (at = cells[0].find('`', at)) != std::string::npos;) {
      const std::size_t end = cells[0].find('`', at + 1);
      keys.push_back(cells[0].substr(at + 1, end - at - 1));
      at = end + 1;
    }
    std::istringstream values(cells[1]);
    for (std::string v; std::getline(values, v, ',');) {
      // Trims spaces at both ends of each default.
      v.erase(0, v.find_first_not_of(' '));
      v.erase(v.find_last_not_of(' ') + 1);
      defaults.push_back(v);
    }
    // Keys and defaults pair by position, so a count mismatch in a row fails here.
    EXPECT_EQ(keys.size(), defaults.size()) << line;
    for (std::size_t i = 0; i < keys.size() && i < defaults.size(); ++i) out[keys[i]] = defaults[i];
  }
  return out;
}

std::string written(const SettingInfo& info) {
  // Hex text is shown quoted inside backquotes: a default of 0x1234 becomes `"1234"`. Masks and
  // stop words are shown as four-digit hex, such as 0x00FF. Everything else is decimal.
  char hex[16];
  if (info.kind == SettingKind::HexText) {
    std::snprintf(hex, sizeof hex, "`\"%llX\"`", static_cast<unsigned long long>(info.default_value));
    return hex;
  }
  if (info.key.ends_with("mask") || info.key.ends_with("stop_word")) {
    std::snprintf(hex, sizeof hex, "0x%04llX", static_cast<unsigned long long>(info.default_value));
    return hex;
  }
  return std::to_string(info.default_value);
}

TEST(Settings, ReadmeTablesMatchTheTables) {
  // The README is read from the directory named by TAVROACQ_SOURCE_DIR.
  std::ifstream file(std::string(TAVROACQ_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(file) << "README.md";
  std::stringstream text;
  text << file.rdbuf();
  for (Family family : ALL_FAMILIES) {
    // vexv2 shares telkv3's section.
    const std::string heading(family == Family::Vexv2 ? "telkv3" : family_name(family));
    const auto documented = readme_table(text.str(), heading);
    std::map<std::string, std::string> expected;
    // Comparing whole maps makes a key missing on either side fail, as well as a default written
    // differently.
    for (const SettingInfo& info : family_settings(family)) expected[std::string(info.key)] = written(info);
    EXPECT_EQ(documented, expected) << family_name(family);
  }
}

}  // namespace
}  // namespace tavroacq
