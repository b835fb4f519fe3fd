// Builds batches of parsed events from an acquisition written by the fuzzer: any family, any
// settings, packets of any bytes in one or two chunks, index records that may point past the
// data, any range, with or without a pedestal table, failing events skipped or not, some events
// left out. The parsers write each batch through its sink; every event of it is compared with
// the record the record-returning parser gives for the same packet (corrected alike), every
// event skipped must fail there too, and the batch is laid out for numpy, awkward and pandas,
// whose sizes are checked against the counts. Any crash, out-of-bounds access, undefined
// behaviour, leak, difference or inconsistent layout is a finding.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "acquisition.h"
#include "batch/layout.h"
#include "fuzz_params.h"

namespace {

using namespace tavroacq;

const char* const MODELS[] = {"telkv3", "telkv3s", "morvanev3", "brisav2_eval", "skiv16",
                              "orra96", "vexoc_vex", "vexv2",   "dunlin",       "nope"};

const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/fuzz_batch_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    std::ofstream(std::filesystem::path(tmpl) / "metadata.yml") << "params: {}\nregisters: {}\n";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(work_dir(), ignored);
    });
    return std::filesystem::path(tmpl);
  }();
  return dir;
}

void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
}

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
std::uint64_t sum(const FlatBuffer<T>& counts) {
  std::uint64_t s = 0;
  for (std::size_t j = 0; j < counts.size(); ++j) s += static_cast<std::uint64_t>(counts[j]);
  return s;
}

template <class T>
void check_field(const BatchField<T>& f, std::uint64_t entries) {
  check(f.counts.size() == entries && sum(f.counts) == f.values.size());
}

// The record path's result for event `index`: the record, or nothing when it cannot be read,
// parsed or corrected.
std::optional<EventRecord> record_of(const Acquisition& acquisition, const Params& params, std::uint64_t index,
                                     const Pedestals* table) {
  auto packet = acquisition.get(index);
  if (!packet) return std::nullopt;
  auto record = parse_event(*packet, params);
  if (!record || (table != nullptr && !correct(*table, *record, params))) return std::nullopt;
  return std::move(*record);
}

bool same_value(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Field values of the batch from `*at` on, entry by entry, against the record's channels.
template <class T, class U>
void check_values(const BatchField<T>& field, std::size_t& entry, std::size_t& at,
                  const std::vector<std::vector<U>>& channels) {
  for (const auto& values : channels) {
    check(field.counts[entry++] == static_cast<std::int64_t>(values.size()));
    for (U v : values) {
      if constexpr (std::is_same_v<T, float>) check(same_value(field.values[at++], v));
      else check(field.values[at++] == v);
    }
  }
}

// The batch holds, in order, exactly the events of [a, b) that are neither skipped nor left out,
// each as the record path gives it; each skipped one fails on the record path.
void check_against_records(const EventBatch& b, const Acquisition& acquisition, const Params& params, std::uint64_t a,
                           std::uint64_t stop, const Pedestals* table, const std::vector<std::uint64_t>& leave_out) {
  std::size_t k = 0, skipped = 0;
  std::size_t entry[4] = {}, at[4] = {};
  for (std::uint64_t i = a; i < stop; ++i) {
    if (std::binary_search(leave_out.begin(), leave_out.end(), i)) continue;
    auto record = record_of(acquisition, params, i, table);
    if (skipped < b.skipped.size() && b.skipped[skipped].place.index == i) {
      check(!record);
      ++skipped;
      continue;
    }
    check(record.has_value() && k < b.size() && b.events[k] == static_cast<std::int64_t>(i));
    check(b.channels[k] == static_cast<std::int64_t>(record->data.size()));
    check_values(b.data, entry[0], at[0], record->data);
    check_values(b.window_labels, entry[1], at[1], record->window_labels);
    check_values(b.time, entry[2], at[2], record->time);
    if (b.has_timing) check_values(b.timing, entry[3], at[3], *record->timing);
    ++k;
  }
  check(k == b.size() && skipped == b.skipped.size());
}

void check_batch(const EventBatch& b, bool timing) {
  const std::uint64_t entries = sum(b.channels);
  check(b.channels.size() == b.size());
  check_field(b.data, entries);
  check_field(b.window_labels, entries);
  check_field(b.time, entries);
  check(b.has_timing == timing);
  if (timing) check_field(b.timing, entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const char* model = in.PickValueInArray(MODELS);
  Params params = fuzz::fuzz_params(in);
  params.model = model;
  const bool timing = params.model.rfind("brisa", 0) == 0;

  // Up to eight packets in one or two chunks; some index records lie about where packets are.
  const std::filesystem::path& dir = work_dir();
  std::vector<std::uint8_t> bin[2], idx[2];
  const int events = in.ConsumeIntegralInRange(0, 8);
  int chunk = 0;
  for (int e = 0; e < events; ++e) {
    if (chunk == 0 && in.ConsumeBool()) chunk = 1;
    auto packet = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 2048));
    std::uint32_t offset = static_cast<std::uint32_t>(bin[chunk].size());
    std::uint32_t length = static_cast<std::uint32_t>(packet.size());
    if (in.ConsumeProbability<float>() < 0.1f) {
      offset = in.ConsumeIntegral<std::uint32_t>() % 4096;
      length = in.ConsumeIntegral<std::uint32_t>() % 4096;
    }
    bin[chunk].insert(bin[chunk].end(), packet.begin(), packet.end());
    put_u32(idx[chunk], offset);
    put_u32(idx[chunk], length);
  }
  for (int c = 0; c < 2; ++c) {
    write(dir / (std::to_string(c) + ".bin"), bin[c]);
    write(dir / (std::to_string(c) + ".idx"), idx[c]);
  }
  const auto start = in.ConsumeIntegralInRange<std::uint64_t>(0, 9);
  const auto stop = in.ConsumeIntegralInRange<std::uint64_t>(0, 9);

  std::optional<Pedestals> table;
  if (in.ConsumeBool()) {
    table.emplace();
    table->data.resize(in.ConsumeIntegralInRange(0, 5));
    for (auto& windows : table->data) {
      windows.resize(in.ConsumeIntegralInRange(0, 9));
      for (auto& offsets : windows) offsets.assign(in.ConsumeIntegralInRange(0, 9), in.ConsumeFloatingPoint<float>());
    }
  }

  const bool skip = in.ConsumeBool();
  std::vector<std::uint64_t> leave_out;
  for (std::uint64_t i = 0; i < 9; ++i)
    if (in.ConsumeProbability<float>() < 0.1f) leave_out.push_back(i);

  auto acquisition = Acquisition::open(dir);
  check(acquisition.has_value());
  for (int layout = 0; layout < 3; ++layout) {
    auto counts = acquisition->chunk_event_counts();
    check(counts.has_value());
    std::uint64_t total = 0;
    for (auto n : *counts) total += n;
    const std::uint64_t a = std::min(start, total), b = std::min(std::max(stop, a), total);
    const Pedestals* pedestals = table ? &*table : nullptr;
    auto batch = read_batch(*acquisition, params, std::move(*counts), a, b,
                            BatchOptions{pedestals, skip, false, leave_out});
    if (!batch) {
      check(!skip && batch.error().place.index >= a && batch.error().place.index < b);
      return 0;
    }
    check(batch->end == b);
    check_against_records(*batch, *acquisition, params, a, b, pedestals, leave_out);
    check_batch(*batch, timing);
    const std::uint64_t values = batch->data.values.size();
    if (layout == 0) {
      const PaddedBatch p = pad(std::move(*batch));
      const auto& s = p.shape;
      check(p.data.size() == s.events * s.channels * s.samples && p.time.size() == s.events * s.channels * s.times);
      check(p.window_labels.size() == s.events * s.channels * s.labels);
      check(p.sample_counts.size() == s.events * s.channels && sum(p.sample_counts) == values);
      check(!timing || p.timing.size() == p.window_labels.size());
    } else if (layout == 1) {
      const JaggedBatch j = jagged(std::move(*batch));
      check(j.channel_offsets.size() == j.events.size() + 1);
      check(j.data.offsets.size() == static_cast<std::size_t>(j.channel_offsets[j.events.size()]) + 1);
      check(static_cast<std::uint64_t>(j.data.offsets[j.data.offsets.size() - 1]) == j.data.values.size());
    } else {
      auto rows = long_form(std::move(*batch), params.samples);
      if (rows) {
        check(rows->event.size() == values && rows->channel.size() == values && rows->window.size() == values);
        check(rows->time.size() == values && (!timing || rows->timing.size() == values));
      }
    }
  }
  return 0;
}
