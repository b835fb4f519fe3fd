#include <gtest/gtest.h>

#include <functional>

#include "acquisition/chunk_summary.h"
#include "acquisition/cursor.h"
#include "acquisition/util.h"
#include "batch/event_batch.h"
#include "calibration.h"
#include "common/interruption.h"
#include "export/driver.h"
#include "metadata/metadata.h"
#include "test_support.h"

namespace tavroacq {
namespace {

using testing::Bytes;
using testing::TempDir;
namespace fs = std::filesystem;

// Stops the work at the n-th time it is asked (the interval is zero: every reading of the clock).
class StopAt final : public InterruptionCheck {
 public:
  explicit StopAt(int n) : InterruptionCheck(std::chrono::nanoseconds(0)), left_(n) {}
  ~StopAt() = default;
  int asked = 0;

 private:
  void check() override {
    ++asked;
    if (--left_ == 0) throw Interrupted{};
  }
  int left_;
};

// A telkv3 packet of one window of channel 0 (two samples), as the default settings read it.
Bytes packet(std::uint16_t label) {
  const std::uint16_t words[] = {0, 0, 0, static_cast<std::uint16_t>(label << 1), 2, 4, 0};
  Bytes out;
  for (auto w : words) {
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// run/ with `chunks` chunks, every one empty but the last, which holds two events.
Acquisition long_run(const fs::path& root, unsigned chunks) {
  const fs::path dir = root / "run";
  fs::create_directories(dir);
  testing::write_file(dir / "metadata.yml",
                      std::string("params:\n  model: telkv3\n  channels: 4\n  windows: 8\n  samples: 2\nregisters:\n"));
  for (unsigned n = 0; n + 1 < chunks; ++n) testing::write_chunk(dir, n, {});
  testing::write_chunk(dir, chunks - 1, {packet(1), packet(2)});
  return *Acquisition::open(dir);
}

// Every loop of the core over chunks, events or directory entries stops when the check says so,
// and the same call gives its whole answer afterwards: nothing was left half done.
TEST(Interruption, EveryLongLoopStopsAndCanBeRunAgain) {
  TempDir tmp;
  const Acquisition acq = long_run(tmp.path(), 300);
  for (unsigned n = 0; n < 300; ++n) fs::create_directories(tmp.path() / "listed" / std::to_string(n));
  const Params params = read_metadata(acq)->params;
  const std::pair<const char*, std::function<std::uint64_t()>> loops[] = {
      {"len", [&] { return *acq.len(); }},
      {"chunk_count", [&] { return acq.chunk_count(); }},
      {"get_into", [&] {
         VectorSink sink;
         return acq.get_into(300, sink).has_value() ? sink.bytes.size() : 0;
       }},
      {"summarize_chunks", [&] { return summarize_chunks(acq)->size(); }},
      {"list_acquisitions", [&] { return list_acquisitions(tmp.path() / "listed").size() + 1; }},
      {"read_batch", [&] { return read_batch(acq, params, *acq.chunk_event_counts(), 0, 2)->size(); }},
  };
  for (const auto& [name, loop] : loops) {
    const std::uint64_t whole = loop();
    {
      StopAt stop(1);
      EXPECT_THROW(loop(), Interrupted) << name;
      EXPECT_EQ(stop.asked, 1) << name;
    }
    EXPECT_EQ(loop(), whole) << name;
  }
}

// A cursor interrupted while it walks empty chunks is where it was before, or further along: it
// goes on to the same event as one never interrupted.
TEST(Interruption, CursorGoesOnWhereItStopped) {
  TempDir tmp;
  const Acquisition acq = long_run(tmp.path(), 300);
  EventCursor cursor;
  int interrupted = 0;
  for (;;) {
    StopAt stop(1);
    try {
      auto got = cursor.next(acq);
      ASSERT_TRUE(got.has_value() && got->has_value());
      EXPECT_EQ(**got, packet(1));
      break;
    } catch (const Interrupted&) {
      ++interrupted;
    }
  }
  EXPECT_GT(interrupted, 0);
  EXPECT_EQ(cursor.taken().index, 0u);
  EXPECT_EQ(cursor.taken().chunk, 299u);
  auto second = cursor.next(acq);
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ(**second, packet(2));
}

// The export stops at a check on its calling thread, whatever the number of workers: the
// interruption reaches the caller as it is, and only complete files stay.
TEST(Interruption, ExportStopsAndKeepsOnlyCompleteFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "run";
  fs::create_directories(dir);
  testing::write_file(dir / "metadata.yml",
                      std::string("params:\n  model: telkv3\n  channels: 4\n  windows: 8\n  samples: 2\nregisters:\n"));
  std::vector<Bytes> events(3000, packet(3));
  testing::write_chunk(dir, 0, events);
  const Acquisition acq = *Acquisition::open(dir);
  std::vector<std::uint64_t> indices(3000);
  for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = i;
  for (std::size_t workers : {1u, 2u, 4u}) {
    const fs::path out = tmp.path() / ("out" + std::to_string(workers));
    fs::create_directory(out);
    ExportOptions options;
    options.workers = workers;
    StopAt stop(3);
    EXPECT_THROW(
        (void)export_csv_from_acq(acq, indices, Corrections(read_metadata(acq)->params), out, 1000, options),
        Interrupted)
        << workers;
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_EQ(entry.path().filename().string().rfind("run (chunk ", 0), 0u) << entry.path();
      EXPECT_EQ(fs::file_size(entry.path()), fs::file_size(out / "run (chunk 0).csv")) << entry.path();
    }
  }
}

}  // namespace
}  // namespace tavroacq
