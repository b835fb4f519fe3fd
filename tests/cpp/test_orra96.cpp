/*
 * Checks the orra96 parser, which reads little-endian words inside chip blocks rather than
 * big-endian words. Helpers lay out records (a header word, complemented sample words, a zero
 * footer word) in blocks that start with a chip byte and are padded with header and footer bytes.
 * An event is those blocks back to back plus event footer bytes. Every parsed record must have 96
 * channel entries with room reserved for a full channel. The tests compare the filled channels, a
 * full six-chip event and the dispatcher's result, and check the error kind of each bad packet.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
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

// The stored word of sample value v: its complement.
constexpr std::uint16_t inv(std::uint16_t v) { return static_cast<std::uint16_t>(~v); }

// A channel record: header word, sample words, one footer word.
Words record(std::uint16_t header, const Words& samples) {
  Words w{header};
  w.insert(w.end(), samples.begin(), samples.end());
  // The footer word is always zero, so a record of n samples takes 2·(n + 2) bytes.
  w.push_back(0);
  return w;
}

// A chip block: the chip byte (then further header bytes), the records as little-endian words,
// the footer bytes.
Bytes block(std::uint8_t chip, const std::vector<Words>& records, std::size_t header_bytes = 1,
            std::size_t footer_bytes = 3) {
  Bytes out{chip};
  // resize keeps the chip byte only while header_bytes is at least 1. With 0 it removes the chip
  // byte, so the first record's low byte becomes byte 0 of the block, which the "no chip header
  // bytes" row relies on: header 0x0001 makes it chip 1, channels 2 and 3.
  out.resize(header_bytes, 0xEE);
  for (const auto& r : records)
    for (std::uint16_t w : r) {
      // Low byte first, so header 0x0103 goes out as 0x03, then 0x01.
      out.push_back(static_cast<std::uint8_t>(w));
      out.push_back(static_cast<std::uint8_t>(w >> 8));
    }
  out.resize(out.size() + footer_bytes, 0xEE);
  return out;
}

// The blocks back to back, then the event footer.
Bytes event(const std::vector<Bytes>& blocks, std::size_t footer_bytes = 2) {
  Bytes out;
  for (const auto& b : blocks) out.insert(out.end(), b.begin(), b.end());
  out.resize(out.size() + footer_bytes, 0xEE);
  return out;
}

using testing::Additional;

Params params(std::uint64_t channels, std::uint64_t windows, std::uint64_t samples, Additional additional = {}) {
  return testing::make_params("orra96", channels, windows, samples, std::move(additional));
}

YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }

std::expected<Orra96Event, ParsingError> parse(const Bytes& bytes, const Params& p) {
  return ParseInto<Orra96Event>::parse_into(bytes, p);
}

// The 96-entry shape every record has, whatever Params.channels says.
void expect_shape(const Orra96Event& e, const std::string& name) {
  ASSERT_EQ(e.data.size(), 96u) << name;
  ASSERT_EQ(e.window_labels.size(), 96u) << name;
  ASSERT_EQ(e.time.size(), 96u) << name;
  ASSERT_TRUE(e.ecc_errors.has_value()) << name;
  ASSERT_EQ(e.ecc_errors->size(), 96u) << name;
  EXPECT_FALSE(e.timing.has_value()) << name;
  for (std::size_t c = 0; c < 96; ++c) {
    EXPECT_TRUE((*e.ecc_errors)[c].empty()) << name << " channel " << c;
    // 4096 is 64 windows of 64 samples, a full channel; the capacity is checked even for channels
    // the packet leaves empty.
    EXPECT_GE(e.data[c].capacity(), 4096u) << name << " channel " << c;
    EXPECT_GE(e.window_labels[c].capacity(), 4096u) << name << " channel " << c;
    EXPECT_GE(e.time[c].capacity(), 4096u) << name << " channel " << c;
  }
}

// One filled channel: its number, samples, labels and time axis.
using Channel = std::tuple<std::size_t, std::vector<float>, std::vector<std::uint16_t>, std::vector<std::uint16_t>>;

TEST(Orra96, Records) {
  struct Row {
    const char* name;
    Params params;
    Bytes packet;
    std::vector<Channel> want;  // every other channel is empty
  };
  // In these rows a record's channel is the chip number times (Params.channels / chip count), plus
  // the header's high byte. Its first window label is the header's low byte modulo the window
  // count. With 6 channels over 3 chips, header 0x0103 in chip 0 is channel 1 with labels 3 mod 2
  // = 1, then 0. Chip byte 0xC5 keeps chip 5, whose channels are 10 and 11. Samples are the
  // complement masked to ten bits, so a stored 0x0000 reads as 1023.
  const Row rows[] = {
      {"header 0x0103: channel 1, labels from window 3 of two",
       params(6, 2, 2, {{"num_chips", u(3)}}), event({block(0, {record(0x0000, {inv(1), inv(2), inv(3), inv(4)}),
                                                                  record(0x0103, {inv(5), inv(6), inv(7), inv(8)})})}),
       {{0, {1, 2, 3, 4}, {0, 1}, {0, 1, 2, 3}}, {1, {5, 6, 7, 8}, {1, 0}, {0, 1, 2, 3}}}},
      {"complement and mask drop the check bits",
       params(6, 1, 4), event({block(0, {record(0, {0xFFFF, 0xFFFE, 0x0000, 0xFC00})})}),
       {{0, {0, 1, 1023, 1023}, {0}, {0, 1, 2, 3}}}},
      {"the chip number in the low six bits of byte 0 shifts the channels",
       params(12, 1, 1), event({block(0x41, {record(0x0000, {inv(1)}), record(0x0100, {inv(2)})}),
                                block(0xC5, {record(0x0100, {inv(3)}), record(0x0000, {inv(4)})})}),
       {{2, {1}, {0}, {0}}, {3, {2}, {0}, {0}}, {10, {4}, {0}, {0}}, {11, {3}, {0}, {0}}}},
      {"a channel twice collects both records, in packet order",
       params(6, 1, 2), event({block(0, {record(0x0000, {inv(1), inv(2)})}), block(0, {record(0x0000, {inv(3), inv(4)})})}),
       {{0, {1, 2, 3, 4}, {0, 0}, {0, 1, 0, 1}}}},
      {"channels at or above Params.channels get no time axis",
       params(64, 1, 2, {{"num_chips", u(32)}}), event({block(40, {record(0x0000, {inv(1), inv(2)}), record(0x0100, {inv(3), inv(4)})})}),
       {{80, {1, 2}, {0}, {}}, {81, {3, 4}, {0}, {}}}},
      {"no chip header bytes: byte 0 is the chip byte and part of the first word",
       params(12, 1, 1, {{"n_chip_headers", u(0)}, {"n_chip_footers", u(2)}}),
       event({block(0, {record(0x0001, {inv(1)}), record(0x0100, {inv(2)})}, 0, 2)}),
       {{2, {1}, {0}, {0}}, {3, {2}, {0}, {0}}}},
      {"more chip header and footer bytes, no event footer",
       params(6, 1, 1, {{"n_chip_headers", u(4)}, {"n_chip_footers", u(2)}, {"n_event_footers", u(0)}}),
       event({block(2, {record(0x0000, {inv(9)})}, 4, 2)}, 0),
       {{2, {9}, {0}, {0}}}},
      {"only the event footer", params(96, 64, 64), event({}), {}},
      {"a huge block length still admits a footer-only packet",
       params(6, 1, 1, {{"n_chip_headers", u(~std::uint64_t{0})}}), event({}), {}},
  };
  for (const auto& row : rows) {
    auto got = parse(row.packet, row.params);
    ASSERT_TRUE(got.has_value()) << row.name << ": " << got.error().message();
    expect_shape(*got, row.name);
    // Channels named in want are compared exactly; every other one of the 96 must have no samples,
    // labels or time values.
    std::vector<bool> filled(96, false);
    for (const auto& [c, data, labels, time] : row.want) {
      filled[c] = true;
      EXPECT_EQ(got->data[c], data) << row.name << " channel " << c;
      EXPECT_EQ(got->window_labels[c], labels) << row.name << " channel " << c;
      EXPECT_EQ(got->time[c], time) << row.name << " channel " << c;
    }
    for (std::size_t c = 0; c < 96; ++c) {
      if (filled[c]) continue;
      EXPECT_TRUE(got->data[c].empty() && got->window_labels[c].empty() && got->time[c].empty())
          << row.name << " channel " << c;
    }
  }
}

// The board's full layout: six chips of sixteen channels, 64 windows of 64 samples each.
Bytes full_event() {
  // Chip k's record ch has header ch << 8 | (ch + k) and samples (i + 16k + ch) mod 1024. Channel
  // c = 16k + ch should therefore read (i + c) mod 1024 and have first label (c mod 16 + c / 16)
  // mod 64.
  std::vector<Bytes> blocks;
  for (std::uint8_t chip = 0; chip < 6; ++chip) {
    std::vector<Words> records;
    for (std::uint16_t ch = 0; ch < 16; ++ch) {
      Words samples(4096);
      for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = inv(static_cast<std::uint16_t>((i + 16 * chip + ch) % 1024));
      records.push_back(record(static_cast<std::uint16_t>(ch << 8 | (ch + chip)), samples));
    }
    blocks.push_back(block(chip, records));
  }
  return event(blocks);
}

TEST(Orra96, FullEvent) {
  const Bytes bytes = full_event();
  // Each record is 1 + 4096 + 1 words = 8196 bytes, and each block is 1 + 16 · 8196 + 3 = 131140
  // bytes. Six blocks plus the 2-byte event footer give 786842 bytes.
  ASSERT_EQ(bytes.size(), 786842u);
  auto got = parse(bytes, params(96, 64, 64));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  expect_shape(*got, "full event");
  for (std::size_t c = 0; c < 96; ++c) {
    ASSERT_EQ(got->data[c].size(), 4096u) << c;
    ASSERT_EQ(got->time[c].size(), 4096u) << c;
    ASSERT_EQ(got->window_labels[c].size(), 64u) << c;
    EXPECT_EQ(got->window_labels[c][0], (c % 16 + c / 16) % 64) << c;
    // Spot-checks samples 0, 1023, 2046, 3069 and 4092 of each channel.
    for (std::size_t i = 0; i < 4096; i += 1023) {
      EXPECT_EQ(got->data[c][i], static_cast<float>((i + c) % 1024)) << c << " " << i;
      EXPECT_EQ(got->time[c][i], i) << c << " " << i;
    }
  }
  // parse_event chooses the parser from the model string; its data and ecc_errors must equal those
  // of the direct call.
  auto dispatched = parse_event(bytes, params(96, 64, 64));
  ASSERT_TRUE(dispatched.has_value());
  EXPECT_EQ(dispatched->data, got->data);
  EXPECT_EQ(dispatched->ecc_errors, got->ecc_errors);

  // Two bytes short, the length stays even but no longer splits into whole blocks, so the kind
  // expected is UnexpectedLength.
  Bytes short_by_two(bytes.begin(), bytes.end() - 2);
  ASSERT_FALSE(parse(short_by_two, params(96, 64, 64)).has_value());
  EXPECT_EQ(parse(short_by_two, params(96, 64, 64)).error().kind, K::UnexpectedLength);
}

TEST(Orra96, Failures) {
  struct Row {
    const char* name;
    Params params;
    Bytes packet;
    K want;
  };
  // one_block is 1 chip byte, 6 record bytes and 3 block footer bytes, then 2 event footer bytes:
  // 12 bytes. The odd-length row (13 bytes) and the not-whole-blocks row (14 bytes) sit just past
  // it.
  const Bytes one_block = event({block(0, {record(0, {inv(1)})})});  // P = 1, R = 3
  std::vector<Words> thirty_two;
  // With 192 channels over the default chip count each chip holds 32, so chip 3's first record
  // lands on channel 96, past the 96 entries.
  for (std::uint16_t ch = 0; ch < 32; ++ch) thirty_two.push_back(record(static_cast<std::uint16_t>(ch << 8), {inv(1)}));
  // Windows and samples of 2^40 each multiply to 2^80, beyond 64 bits; that row expects
  // UnexpectedLength, the same kind a mismatched length gives.
  const std::uint64_t huge = std::uint64_t{1} << 40;
  const Row rows[] = {
      {"empty packet", params(6, 1, 1), {}, K::MissingData},
      {"odd length", params(6, 1, 1), Bytes(13, 0), K::UnexpectedLength},
      {"shorter than the event footer", params(6, 1, 1, {{"n_event_footers", u(4)}}), Bytes(2, 0), K::UnexpectedLength},
      {"not whole blocks", params(6, 1, 1), Bytes(one_block.size() + 2, 0), K::UnexpectedLength},
      {"channel 96 although Params.channels is 192", params(192, 1, 1), event({block(3, thirty_two)}), K::InvalidChannel},
      {"Params.channels 97 after a valid packet", params(97, 1, 1, {{"num_chips", u(97)}}), one_block, K::MissingData},
      {"no chips", params(6, 1, 1, {{"num_chips", u(0)}}), one_block, K::InvalidParameters},
      {"blocks of no bytes", params(0, 1, 1, {{"n_chip_headers", u(0)}, {"n_chip_footers", u(0)}}), Bytes(2, 0), K::InvalidParameters},
      {"records of no words", params(6, 0, 1, {{"n_window_headers", u(0)}, {"n_window_footers", u(0)}}), one_block, K::InvalidParameters},
      {"windows without samples", params(6, 4, 0), one_block, K::InvalidParameters},
      {"a huge channel count, footer only", params(huge, 1, 1), Bytes(2, 0), K::MissingData},
      {"a huge channel count", params(huge, 1, 1), one_block, K::UnexpectedLength},
      {"windows × samples beyond 64 bits", params(6, huge, huge), one_block, K::UnexpectedLength},
  };
  for (const auto& row : rows) {
    auto got = parse(row.packet, row.params);
    ASSERT_FALSE(got.has_value()) << row.name;
    EXPECT_EQ(got.error().kind, row.want) << row.name << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace tavroacq
