/*
 * Checks the Brisav1Event parser, through ParseInto directly and through parse_event by model
 * string, using packets built from 16-bit word lists. sub lays out one sub-packet, packet joins
 * sub-packets, and be_bytes turns the words into big-endian bytes. Table-driven tests compare
 * parsed records with expected per-channel values, check the error kind for bad packets or
 * parameters, check how stop_word strings are read into the settings cache, and check which model
 * strings give the same record.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "parser_cases.h"
#include "parsing/dispatch.h"
#include "parsing/families.h"

namespace tavroacq {
namespace {

using Words = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;
using K = ParsingError::Kind;

// Each word is written high byte first, so 0xFA5A becomes the bytes 0xFA then 0x5A, and n words
// always give 2n bytes.
Bytes be_bytes(const Words& words) {
  Bytes out;
  for (std::uint16_t w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// One sub-packet of `size` words: channel, timing high and low parts, label, samples, zero
// padding and the stop word.
Words sub(std::uint16_t ch, std::uint16_t th, std::uint16_t tl, std::uint16_t label, const Words& samples,
          std::size_t size = 37, std::uint16_t stop = 0xFA5A) {
  // The four header words come first, so with the default size of 37 two samples are followed by
  // 30 zero words and the stop word.
  Words w{ch, th, tl, label};
  w.insert(w.end(), samples.begin(), samples.end());
  // Resizing to size - 1 pads with zeros, or cuts off samples that do not fit, so the stop word
  // always ends up as word number size - 1.
  w.resize(size - 1, 0);
  w.push_back(stop);
  return w;
}

// Sub-packets are joined in the order given, and plain word lists can be mixed in to make short,
// stray or trailing segments.
Bytes packet(std::initializer_list<Words> parts) {
  Words all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return be_bytes(all);
}

using testing::Additional;

// Every test uses the model string "brisav2_eval"; EveryModelStringGivesTheSameRecord checks that
// the other accepted model strings give the same record.
Params params(std::uint64_t channels, std::uint64_t samples, Additional additional = {}) {
  return testing::make_params("brisav2_eval", channels, 64, samples, std::move(additional));
}

// These two helpers keep the settings tables short: u builds a numeric YAML value and s builds a
// string one.
YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }
YamlValue s(std::string v) { return YamlValue::of_string(std::move(v)); }

std::expected<Brisav1Event, ParsingError> parse(const Bytes& bytes, const Params& p) {
  return ParseInto<Brisav1Event>::parse_into(bytes, p);
}

// Each outer vector has one entry per channel, indexed by channel number, so a channel with no
// data appears as an empty entry.
struct Expected {
  std::vector<std::vector<float>> data;
  std::vector<std::vector<std::uint16_t>> labels;
  std::vector<std::vector<std::uint16_t>> time;
  std::vector<std::vector<std::uint32_t>> timing;
};

// In the worked example, channel 1's two sub-packets are joined in packet order, giving data 10 11
// 12 13, labels 7 8 and timing 5 6, while channel 0 gets a single window.
TEST(Brisav1, Records) {
  struct Row {
    const char* name;
    Params params;
    Bytes packet;
    Expected want;
  };
  const Row rows[] = {
      {"worked example",
       params(2, 2),
       packet({sub(1, 0, 5, 7, {10, 11}), sub(0, 0, 3, 2, {5, 6}), sub(1, 0, 6, 8, {12, 13})}),
       {{{5, 6}, {10, 11, 12, 13}}, {{2}, {7, 8}}, {{0, 1}, {4, 5, 6, 7}}, {{3}, {5, 6}}}},
      {"masked channel and label, an extra header word, skipped all-zero and dropped segments",
       params(2, 2, {{"headers", u(5)}}),
       packet({Words{1, 0xFA5A},                                  // too short: dropped
               sub(0, 0, 0, 5, {0, 0, 0}),                        // all-zero samples: skipped
               sub(0x41, 1, 2, 0x47, {9, 0xFFFF, 0}),             // word 4 is the extra header
               Words{3, 3}}),                                     // after the last stop word
       {{{}, {65535, 0}}, {{}, {7}}, {{}, {0, 1}}, {{}, {4098}}}},
      {"timing mask and shift (44 is 12)",
       params(2, 2, {{"timing_mask", u(0xFF)}, {"timing_shift", u(44)}}),
       packet({sub(0, 0, 0x105, 0, {1, 1}), sub(1, 0x101, 0, 0, {2, 2})}),
       {{{1, 1}, {2, 2}}, {{0}, {0}}, {{0, 1}, {8182, 8183}}, {{5}, {4096}}}},
      {"a run that would pass 65535 is empty",
       params(2, 2),
       packet({sub(0, 0, 0, 0, {1, 1}), sub(1, 7, 0xFFF, 1, {2, 2}), sub(1, 8, 0, 2, {3, 3})}),
       {{{1, 1}, {2, 2, 3, 3}}, {{0}, {1, 2}}, {{0, 1}, {}}, {{0}, {32767, 32768}}}},
      {"stop word and sub-packet size from the settings",
       params(1, 2, {{"stop_word", s("+1234")}, {"packet_size", u(13)}}),
       packet({sub(0, 0, 9, 3, {4, 0}, 7, 0x1234), sub(0, 0, 10, 4, {5, 0}, 7, 0xFA5A), Words{0x1234}}),
       {{{4, 0}}, {{3}}, {{0, 1}}, {{9}}}},
  };
  for (const auto& row : rows) {
    auto got = parse(row.packet, row.params);
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message();
    EXPECT_EQ(got->data, row.want.data) << row.name;
    EXPECT_EQ(got->window_labels, row.want.labels) << row.name;
    EXPECT_EQ(got->time, row.want.time) << row.name;
    // Every row expects timing values and no ECC error list, so a parser that leaves timing out
    // fails here even when the data match.
    ASSERT_TRUE(got->timing.has_value()) << row.name;
    EXPECT_EQ(*got->timing, row.want.timing) << row.name;
    EXPECT_FALSE(got->ecc_errors.has_value()) << row.name;
  }
}

// Each row must fail, and only the error kind is compared; the message is printed only to help
// when a check fails.
TEST(Brisav1, Failures) {
  struct Row {
    const char* name;
    Params params;
    Bytes packet;
    K want;
  };
  const Bytes good = packet({sub(0, 0, 0, 0, {1, 2})});
  // Adding one byte to a valid packet leaves a byte count that is not a whole number of words,
  // which is expected to give UnexpectedLength.
  Bytes odd = good;
  odd.push_back(0);
  const Row rows[] = {
      {"odd length", params(1, 2), odd, K::UnexpectedLength},
      {"empty packet", params(1, 2), {}, K::EmptyPackage},
      {"no stop word", params(1, 2), packet({Words(37, 1)}), K::EmptyPackage},
      {"segments one word short and one long",
       params(1, 2), packet({sub(0, 0, 0, 0, {1}, 36), sub(0, 0, 0, 0, {1}, 38)}), K::EmptyPackage},
      {"two segments that together span P words",
       params(1, 2), packet({sub(0, 0, 0, 0, {1, 2}, 10), sub(0, 0, 0, 0, {1, 2}, 27)}), K::EmptyPackage},
      {"channel at the channel count", params(2, 2), packet({sub(2, 0, 0, 0, {1, 2})}), K::InvalidChannel},
      {"only all-zero samples", params(1, 2), packet({sub(0, 0, 1, 0, {0, 0})}), K::MissingData},
      {"no samples per window", params(1, 0), good, K::MissingData},
      {"header words beyond the sub-packet: nothing to look at",
       params(1, 2, {{"headers", u(40)}}), good, K::MissingData},
      {"samples beyond the sub-packet", params(1, 40), good, K::InvalidParameters},
      {"sub-packet too short for the header words",
       params(1, 1, {{"packet_size", u(4)}, {"headers", u(0)}}), packet({Words{5, 0, 0xFA5A}}),
       K::InvalidParameters},
      {"more channels than 16-bit channel numbers can name", params(65537, 2), good, K::InvalidParameters},
      {"a huge channel count and no sub-packet", params(std::uint64_t{1} << 40, 2), {}, K::EmptyPackage},
  };
  for (const auto& row : rows) {
    auto got = parse(row.packet, row.params);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind, row.want) << row.name << ": " << got.error().message();
  }
  // The largest channel count that 16-bit channel numbers can use is accepted.
  auto wide = parse(packet({sub(0xFFFF, 0, 0, 0, {1, 2})}), params(65536, 2, {{"chanmask", u(0xFFFF)}}));
  ASSERT_TRUE(wide.has_value());
  // A channel count of 65536 gives 65536 data entries, and the data from channel 0xFFFF lands in
  // the last one.
  EXPECT_EQ(wide->data.size(), 65536u);
  EXPECT_EQ(wide->data[65535], (std::vector<float>{1, 2}));
}

// In the table, the parser accepts hex digits with an optional leading plus and keeps the low 16
// bits, so "1234A" gives 0x234A. Every other case falls back to 0xFA5A, including a 0x prefix, a
// sign, a space, a value of 2^64 and a numeric YAML value.
TEST(Brisav1, StopWordSetting) {
  const std::pair<YamlValue, std::uint16_t> rows[] = {
      {s("FA5A"), 0xFA5A},
      {s("beef"), 0xBEEF},
      {s("+BeEf"), 0xBEEF},
      {s("1234A"), 0x234A},
      {s("FFFFFFFFFFFFFFFF"), 0xFFFF},
      {s("000000000000000000001234"), 0x1234},
      {s("0"), 0x0000},
      {s("0x1234"), 0xFA5A},
      {s("10000000000000000"), 0xFA5A},  // 2^64
      {s(""), 0xFA5A},
      {s("+"), 0xFA5A},
      {s("-"), 0xFA5A},
      {s("-12"), 0xFA5A},
      {s("12 "), 0xFA5A},
      {s("g1"), 0xFA5A},
      {u(0x1234), 0xFA5A},
  };
  for (const auto& [value, want] : rows) {
    // The table checks only stop_word from the settings cache; build_cache is dereferenced without
    // a check, so every row assumes a cache is built.
    const auto got = build_cache<brisav1::ParamsCache>(params(1, 1, {{"stop_word", value}}), brisav1::SETTINGS)->stop_word;
    // For a failed check, the message prints the string text or the number, depending on the kind
    // of value given.
    EXPECT_EQ(got, want) << (value.kind == YamlValue::Kind::String ? value.text : std::to_string(value.uint));
  }
  EXPECT_EQ(build_cache<brisav1::ParamsCache>(params(1, 1), brisav1::SETTINGS)->stop_word, 0xFA5A);
}

TEST(Brisav1, EveryModelStringGivesTheSameRecord) {
  const Bytes bytes = packet({sub(1, 0, 5, 7, {10, 11}), sub(0, 0, 3, 2, {5, 6})});
  Params p = params(2, 2);
  const auto direct = parse(bytes, p);
  ASSERT_TRUE(direct.has_value());
  for (const char* model : {"brisav2_eval", "brisav1_evalr2", "brisav2_evalr1", "brisav2_evalr2"}) {
    p.model = model;
    auto got = parse_event(bytes, p);
    ASSERT_TRUE(got.has_value()) << model;
    EXPECT_EQ(got->data, direct->data) << model;
    EXPECT_EQ(got->window_labels, direct->window_labels) << model;
    EXPECT_EQ(got->time, direct->time) << model;
    EXPECT_EQ(got->timing, direct->timing) << model;
    EXPECT_FALSE(got->ecc_errors.has_value()) << model;
  }
  // The model string "brisav1" is rejected as an unsupported board model rather than being sent to
  // this parser.
  p.model = "brisav1";
  ASSERT_FALSE(parse_event(bytes, p).has_value());
  EXPECT_EQ(parse_event(bytes, p).error().kind, K::UnsupportedBoardModel);
}

}  // namespace
}  // namespace tavroacq
