#include <gtest/gtest.h>

#include <cmath>

#include "acquisition/range_reader.h"
#include "batch/layout.h"
#include "parser_cases.h"
#include "parsing/families.h"
#include "test_support.h"

namespace tavroacq {
namespace {

using testing::Bytes;

// Every range, read with spans of every size the limits allow, gives what a lone get gives, up
// to the first event get refuses, which the reader reports with its place and then stops.
TEST(RangeReader, AgreesWithGetForEveryRangeAndSpanSize) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "metadata.yml", "");
  testing::write_chunk(tmp.path(), 0, {Bytes{1}, Bytes{2, 2}, Bytes{}, Bytes{3, 3, 3}});
  testing::write_chunk(tmp.path(), 1, {});
  // Chunk 2's records out of order, overlapping, empty far away, and one past the data's end.
  testing::write_file(tmp.path() / "2.bin", Bytes{10, 11, 12, 13, 14, 15, 16, 17});
  testing::write_file(tmp.path() / "2.idx",
                      testing::index_bytes({{6, 2}, {0, 3}, {1, 4}, {5000, 0}, {7, 1}, {7, 2}, {2, 1}}));
  auto acq = Acquisition::open(tmp.path());
  ASSERT_TRUE(acq);
  auto counts = acq->chunk_event_counts();
  ASSERT_TRUE(counts);
  const std::uint64_t total = 11;
  const RangeLimits limits[] = {{}, {2, 3, 0}, {1, 1, 0}, {3, 8, 1}};
  for (const auto& limit : limits) {
    for (std::uint64_t start = 0; start <= total; ++start) {
      for (std::uint64_t stop = start; stop <= total; ++stop) {
        FlatBuffer<std::uint8_t> buffer;
        RangeReader reader(*acq, *counts, start, stop, buffer, limit);
        for (std::uint64_t i = start;; ++i) {
          const auto where = ::testing::Message() << "span " << limit.max_span_bytes << " [" << start << ", " << stop
                                                  << ") event " << i;
          auto got = reader.next();
          if (i == stop) {
            ASSERT_TRUE(got && !*got) << where;
            break;
          }
          auto want = acq->get(i);
          if (!want) {
            ASSERT_FALSE(got) << where;
            EXPECT_EQ(got.error().error.kind, want.error().kind) << where;
            EXPECT_EQ(got.error().place.index, i) << where;
            auto after = reader.next();
            EXPECT_TRUE(after && !*after) << where;  // nothing after a failure
            break;
          }
          ASSERT_TRUE(got && *got) << where;
          EXPECT_EQ(Bytes((*got)->packet.begin(), (*got)->packet.end()), *want) << where;
          EXPECT_EQ((*got)->place.index, i) << where;
          EXPECT_EQ((*got)->place.chunk, i < 4 ? 0u : 2u) << where;
          EXPECT_EQ((*got)->place.record, i < 4 ? i : i - 4) << where;
        }
      }
    }
  }
}

// A batch holds each event's values back to back, channel entry by channel entry, exactly as
// the records parse_into gives, and an event that fails, however late, leaves nothing: telkv3s
// finds a packet of 14 bytes to hold one channel, and fails once its data are written, when the
// time axis finds too few channels; the pedestal table fits no label 3 and fails after the
// samples of earlier channels were corrected.
TEST(BatchBuilder, FailedEventsLeaveNothing) {
  using testing::be_bytes;
  const Params params = testing::make_params("telkv3s", 2, 4, 2);
  const Bytes two = be_bytes({9, 9, 9, 0x0005, 0x2001, 0x1FFF, 0x0105, 7, 0xFFFF, 9});
  const Bytes three = be_bytes({9, 9, 9, 0x0001, 4, 5, 0x0103, 7, 8, 9});
  const Bytes one = be_bytes({9, 9, 9, 0x0002, 1, 2, 9});
  Pedestals table;
  table.data.assign(2, std::vector<std::vector<float>>(6, std::vector<float>{0.5f, 0.25f}));
  table.data[1][3].clear();  // channel 1, label 3: no offsets
  for (const Pedestals* pedestals : {static_cast<const Pedestals*>(nullptr), static_cast<const Pedestals*>(&table)}) {
    BatchBuilder builder(params, pedestals, 4);
    std::vector<Telkv3SEvent> want;
    std::uint64_t index = 0;
    for (const Bytes& packet : {two, one, three, two}) {
      auto record = ParseInto<Telkv3SEvent>::parse_into(packet, params);
      const bool fits = record && (pedestals == nullptr || correct(*pedestals, *record, params));
      const auto added = builder.add(EventPlace{.index = index++}, packet);
      ASSERT_EQ(added.has_value(), fits) << index;
      if (fits) want.push_back(std::move(*record));
    }
    ASSERT_EQ(want.size(), pedestals == nullptr ? 3u : 2u);
    const EventBatch batch = std::move(builder).finish();
    ASSERT_EQ(batch.size(), want.size());
    std::size_t entry = 0, value = 0, label = 0;
    for (std::size_t e = 0; e < want.size(); ++e) {
      ASSERT_EQ(batch.channels[e], 2);
      for (std::size_t c = 0; c < 2; ++c, ++entry) {
        const auto& data = want[e].data[c];
        ASSERT_EQ(batch.data.counts[entry], static_cast<std::int64_t>(data.size()));
        ASSERT_EQ(batch.time.counts[entry], static_cast<std::int64_t>(want[e].time[c].size()));
        for (std::size_t k = 0; k < data.size(); ++k, ++value) {
          EXPECT_EQ(batch.data.values[value], data[k]) << e << " " << c << " " << k;
          EXPECT_EQ(batch.time.values[value], want[e].time[c][k]) << e << " " << c << " " << k;
        }
        for (std::uint16_t l : want[e].window_labels[c]) EXPECT_EQ(batch.window_labels.values[label++], l);
      }
    }
    EXPECT_EQ(batch.data.values.size(), value);
    EXPECT_EQ(batch.window_labels.values.size(), label);
  }
}

template <class T>
FlatBuffer<T> buf(std::initializer_list<T> values) {
  FlatBuffer<T> b;
  for (T v : values) b.push_back(v);
  return b;
}

// Two events: event 7 with two channel entries (samples 1 2 3 4 | none), event 9 with three
// (5 6 | 7 8 | none); two samples per window, one time value per sample.
EventBatch two_events() {
  EventBatch b;
  b.events = buf<std::int64_t>({7, 9});
  b.channels = buf<std::int64_t>({2, 3});
  b.data = {buf<float>({1, 2, 3, 4, 5, 6, 7, 8}), buf<std::int64_t>({4, 0, 2, 2, 0})};
  b.window_labels = {buf<std::uint16_t>({3, 4, 5, 6}), buf<std::int64_t>({2, 0, 1, 1, 0})};
  b.time = {buf<std::uint16_t>({0, 1, 2, 3, 0, 1, 0, 1}), buf<std::int64_t>({4, 0, 2, 2, 0})};
  return b;
}

TEST(Layout, PadsToTheLargestCountsWithNanAndZeros) {
  const PaddedBatch p = pad(two_events());
  EXPECT_EQ(p.shape.events, 2u);
  EXPECT_EQ(p.shape.channels, 3u);
  EXPECT_EQ(p.shape.samples, 4u);
  EXPECT_EQ(p.shape.labels, 2u);
  ASSERT_EQ(p.data.size(), 24u);
  const float nan = std::nanf("");
  const float want[24] = {1, 2, 3, 4, nan, nan, nan, nan, nan, nan, nan, nan,
                          5, 6, nan, nan, 7, 8, nan, nan, nan, nan, nan, nan};
  for (int k = 0; k < 24; ++k)
    EXPECT_TRUE(std::isnan(want[k]) ? std::isnan(p.data[k]) : p.data[k] == want[k]) << k;
  const std::uint16_t labels[12] = {3, 4, 0, 0, 0, 0, 5, 0, 6, 0, 0, 0};
  for (int k = 0; k < 12; ++k) EXPECT_EQ(p.window_labels[k], labels[k]) << k;
  const std::int64_t counts[6] = {4, 0, 0, 2, 2, 0};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(p.sample_counts[k], counts[k]) << k;
}

TEST(Layout, RegularBatchesKeepTheirBuffers) {
  EventBatch b;
  b.events = buf<std::int64_t>({0, 1});
  b.channels = buf<std::int64_t>({1, 1});
  b.data = {buf<float>({1, 2, 3, 4}), buf<std::int64_t>({2, 2})};
  b.window_labels = {buf<std::uint16_t>({0, 1}), buf<std::int64_t>({1, 1})};
  b.time = {buf<std::uint16_t>({0, 1, 0, 1}), buf<std::int64_t>({2, 2})};
  const float* values = b.data.values.data();
  const PaddedBatch p = pad(std::move(b));
  EXPECT_EQ(p.data.data(), values);  // not copied
  EXPECT_EQ(p.data.size(), 4u);
}

TEST(Layout, OffsetsForNestedLists) {
  const JaggedBatch j = jagged(two_events());
  const std::int64_t channels[3] = {0, 2, 5}, samples[6] = {0, 4, 4, 6, 8, 8};
  for (int k = 0; k < 3; ++k) EXPECT_EQ(j.channel_offsets[k], channels[k]);
  for (int k = 0; k < 6; ++k) EXPECT_EQ(j.data.offsets[k], samples[k]);
}

TEST(Layout, OneRowPerSampleOrTheFirstChannelWithoutPlace) {
  auto rows = long_form(two_events(), 2);
  ASSERT_TRUE(rows);
  const std::int64_t events[8] = {7, 7, 7, 7, 9, 9, 9, 9}, channels[8] = {0, 0, 0, 0, 0, 0, 1, 1};
  const std::uint16_t windows[8] = {3, 3, 4, 4, 5, 5, 6, 6};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(rows->event[k], events[k]) << k;
    EXPECT_EQ(rows->channel[k], channels[k]) << k;
    EXPECT_EQ(rows->window[k], windows[k]) << k;
  }
  // Three samples per window leave event 7's channel 0 with 4 samples for 2 labels.
  auto misfit = long_form(two_events(), 3);
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().event, 7);
  EXPECT_EQ(misfit.error().channel, 0u);
  // No samples per window: any channel with samples has no place.
  EXPECT_FALSE(long_form(two_events(), 0));
}

}  // namespace
}  // namespace tavroacq
