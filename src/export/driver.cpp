// The export driver: one Export object runs both passes over every file with its workers, keeps
// the blocks in writing order and writes each file through a temporary name. About 750 lines, in
// one file on purpose: the passes, the task queue and the writer share the Export's lock and state,
// and splitting them would expose that state beyond this file.
#include "export/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <vector>

#include "acquisition/fetcher.h"
#include "acquisition/file.h"
#include "common/interruption.h"
#include "export/csv.h"
#include "metadata/metadata.h"
#include "parsing/dispatch.h"

namespace tavroacq {
namespace {

// Samples in one block of the second pass: a full orra96 event makes a block of its own, small
// events are formatted a few hundred at a time.
constexpr std::uint64_t BLOCK_SAMPLES = 16 * 1024;
constexpr std::size_t MAX_BLOCK_EVENTS = 256;
constexpr std::size_t MAX_FIRST_PASS_STEP = 64;
// A record kept from the first pass for the second: small ones only. Parsing costs little next to
// formatting, and a large record kept would leave its parser to fresh memory, slower to fill.
constexpr std::size_t MAX_KEPT_RECORD_BYTES = 256 * 1024;
// Files in work at once: the one being written and the next ones, whose first passes fill the gaps.
constexpr std::size_t FILES_AT_ONCE = 3;
// Blocks handed out and not yet written: what bounds the memory of the second pass. Any number of
// blocks while their samples stay below the bound, else this many per worker.
constexpr std::size_t BLOCKS_IN_FLIGHT_PER_WORKER = 2;
constexpr std::uint64_t SAMPLES_IN_FLIGHT = 32 * BLOCK_SAMPLES;

// Keeps one buffer for every event's bytes: it only grows, so a run of similar events
// allocates once.
class ReusedSink final : public ByteSink {
 public:
  std::uint8_t* allocate(std::size_t len) override {
    if (len > buf_.size()) buf_.resize(len);
    len_ = len;
    return buf_.data();
  }
  Packet packet() const { return Packet(buf_.data(), len_); }

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t len_ = 0;
};

// Reads events by global index for one thread of one export: the chunks are walked once, on the
// first read. If that walk fails, every event is read with a walk of its own, as a lone read
// would be.
class EventReader {
 public:
  explicit EventReader(const Acquisition& acquisition) : acquisition_(acquisition) {}

  std::expected<Packet, AcquisitionError> read(std::uint64_t index, EventPlace* place) {
    if (!walked_) {
      walked_ = true;
      if (auto fetcher = EventFetcher::walk(acquisition_)) fetcher_.emplace(std::move(*fetcher));
    }
    auto r = fetcher_ ? fetcher_->fetch(index, sink_, place) : acquisition_.get_into(index, sink_, place);
    if (!r) return std::unexpected(r.error());
    return sink_.packet();
  }

 private:
  const Acquisition& acquisition_;
  bool walked_ = false;
  std::optional<EventFetcher> fetcher_;
  ReusedSink sink_;
};

// Appends to the string it is pointed at: a block's CSV bytes or its "Bad channel" lines.
class StringTarget final : public CsvSink {
 public:
  std::string* out = nullptr;
  std::expected<void, CsvWriteError> write(const char* data, std::size_t len) override {
    out->append(data, len);
    return {};
  }
};

enum class Fate : std::uint8_t { Kept, Unreadable, Unparsable, DoesNotFit };

// What the first pass learnt of one event; the second must find the same.
struct Outcome {
  Fate fate = Fate::Kept;
  std::uint32_t samples = 0;    // to cut the second pass into blocks of similar work
  std::uint64_t channels = 0;  // fingerprint of the channels with samples
};

// The heap memory a record holds.
std::size_t record_bytes(const EventRecord& r) {
  std::size_t bytes = sizeof r;
  auto add = [&](const auto& per_channel) {
    bytes += per_channel.capacity() * sizeof per_channel[0];
    for (const auto& v : per_channel) bytes += v.capacity() * sizeof v[0];
  };
  add(r.data);
  add(r.window_labels);
  add(r.time);
  if (r.timing) add(*r.timing);
  return bytes;
}

// Frees a record's channel storage to the allocator, not to the thread's spare storage.
void release_storage(EventRecord& r) {
  std::vector<std::vector<float>>().swap(r.data);
  std::vector<std::vector<std::uint16_t>>().swap(r.window_labels);
  std::vector<std::vector<std::uint16_t>>().swap(r.time);
}

std::uint64_t channel_fingerprint(const EventRecord& r) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (std::size_t c = 0; c < r.data.size(); ++c)
    if (!r.data[c].empty()) h = (h ^ c) * 0x100000001b3u;
  return h;
}

// Writes to the descriptor it is pointed at: the file of a block written as it is formatted.
class FdTarget final : public CsvSink {
 public:
  int fd = -1;
  std::expected<void, CsvWriteError> write(const char* data, std::size_t len) override {
    return FdSink(fd).write(data, len);
  }
};

// One worker's reusable state.
struct WorkerState {
  explicit WorkerState(const Acquisition& acquisition) : reader(acquisition) {}
  EventReader reader;
  StringTarget csv;
  StringTarget diagnostics;
  CsvWriter writer{csv};
  // For a block that is next in writing order: formatted straight into its file.
  FdTarget file;
  FdSink standard_output{STDOUT_FILENO};
  std::optional<CsvWriter> direct;
  std::vector<char> seen;              // channels with samples in the current first-pass step
  std::vector<std::size_t> seen_list;  // the same, as a list
};

// A run of consecutive events of a file, formatted by one worker.
struct Block {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint64_t first_position = 0;  // evt_num of its first kept event
  std::uint64_t samples = 0;
};

// A formatted block, waiting for its turn to be written.
struct Formatted {
  std::string csv;
  std::string diagnostics;
};

struct File {
  std::uint64_t k = 0;
  std::span<const std::uint64_t> indices;
  std::filesystem::path path;
  // First pass. Workers write the outcomes (and kept records) of their own events without the lock.
  std::vector<Outcome> outcomes;
  std::vector<std::optional<EventRecord>> kept;
  std::atomic<std::size_t> kept_bytes{0};
  std::size_t first_claimed = 0;
  std::size_t first_done = 0;
  std::vector<char> seen;
  std::size_t first_skip = SIZE_MAX;
  std::string first_skip_reason;
  // Every event left out, with its position, when the caller asked for them (in no order until
  // the file is complete).
  std::vector<std::pair<std::size_t, LeftOut>> left_out;
  // Set up by the worker that finished the first pass, before `ready`.
  bool ready = false;
  std::vector<std::size_t> channel_list;
  std::vector<Block> blocks;
  std::size_t claimed = 0;  // blocks handed out
  std::vector<std::optional<Formatted>> formatted;
  UniqueFd fd;
  std::filesystem::path temp;  // empty once renamed
};

struct Task {
  File* file = nullptr;
  bool second_pass = false;
  bool direct = false;  // second pass: the block is next in writing order and this task writes it
  std::size_t begin = 0;  // first pass: events [begin, end); second pass: block `begin`
  std::size_t end = 0;
  Formatted out;
};

// A failure of the system call on the file `path` (being) written.
ExportError os_failure(int err, const std::filesystem::path& path) {
  return with_os_error(ExportError::from_errno(err), err, path);
}

ExportError write_failure(int err, const std::filesystem::path& path) {
  ExportError e = with_os_error(ExportError(ExportError::Kind::Csv), err, path);
  e.csv_detail = CsvWriteError{err}.text();
  return e;
}

std::expected<void, ExportError> write_all(int fd, const std::string& bytes, const std::filesystem::path& path) {
  if (auto r = FdSink(fd).write(bytes.data(), bytes.size()); !r)
    return std::unexpected(write_failure(r.error().error_number, path));
  return {};
}

// A fresh name in `dir` for the file `path` while it is written: hidden, short whatever the final
// name, unique. Failures name `path`, the file the caller asked for.
std::expected<std::pair<UniqueFd, std::filesystem::path>, ExportError> create_temporary(
    const std::filesystem::path& dir, const std::filesystem::path& path, std::mt19937_64& random) {
  for (int attempt = 0;; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, ".tavroacq-%ld-%016llx.csv.tmp", static_cast<long>(::getpid()),
                  static_cast<unsigned long long>(random()));
    std::filesystem::path temp = dir / name;
    int fd;
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(temp)};
    if (errno != EEXIST || attempt == 100) return std::unexpected(os_failure(errno, path));
  }
}

class Export {
 public:
  Export(const Acquisition& acquisition, std::span<const std::uint64_t> indices, const Params& params,
         const Corrections& corrections, const std::filesystem::path& out_dir, std::size_t chunk_size,
         std::string name, Family family, const ExportOptions& options)
      : acquisition_(acquisition),
        indices_(indices),
        params_(params),
        corrections_(corrections),
        out_dir_(out_dir),
        chunk_size_(chunk_size),
        name_(std::move(name)),
        family_(family),
        timing_(has_timing_column(family)),
        options_(options),
        workers_(std::clamp<std::size_t>(std::min(options.workers, indices.size()), 1, MAX_EXPORT_WORKERS)),
        n_files_((indices.size() + chunk_size - 1) / chunk_size),
        max_in_flight_(BLOCKS_IN_FLIGHT_PER_WORKER * workers_ + 1),
        random_(std::random_device{}()) {}

  std::expected<ExportSummary, ExportError> run();

 private:
  bool finished() const { return cancelled_ || exception_ || written_ >= std::min(n_files_, failed_at_); }
  void add_files();
  bool pick(Task& t);
  void work(bool caller);
  void tick(std::unique_lock<std::mutex>& lock);
  void tick_if_due(std::unique_lock<std::mutex>& lock);
  void first_pass(WorkerState& w, Task& t);
  std::expected<void, ExportError> set_up(WorkerState& w, File& f);
  std::expected<void, ExportError> second_pass(WorkerState& w, Task& t);
  void write_in_order(std::unique_lock<std::mutex>& lock);
  std::expected<void, ExportError> finish(File& f);
  void fail(const File& f, ExportError e);
  Fate process(WorkerState& w, std::uint64_t index, std::optional<EventRecord>& record, LeftOut* why);
  void wait_for_workers();
  void remove_unfinished();

  const Acquisition& acquisition_;
  const std::span<const std::uint64_t> indices_;
  const Params& params_;  // what the events are parsed and laid out with
  const Corrections& corrections_;
  const std::filesystem::path& out_dir_;
  const std::size_t chunk_size_;
  const std::string name_;
  const Family family_;
  const bool timing_;
  const ExportOptions& options_;
  const std::size_t workers_;
  const std::size_t n_files_;
  const std::size_t max_in_flight_;

  std::mutex mutex_;
  std::condition_variable work_cv_;  // workers wait for work
  std::condition_variable done_cv_;  // the calling thread waits for the workers to stop
  std::deque<std::unique_ptr<File>> files_;  // files_.front() is file `written_`
  std::size_t next_file_ = 0;
  std::size_t written_ = 0;
  std::size_t write_block_ = 0;  // next block of files_.front() to write
  bool writer_busy_ = false;
  std::size_t in_flight_ = 0;  // second-pass blocks handed out and not yet written
  std::uint64_t in_flight_samples_ = 0;
  std::size_t failed_at_ = SIZE_MAX;
  std::optional<ExportError> error_;
  std::exception_ptr exception_;
  bool cancelled_ = false;
  // The calling thread, which alone calls the tick, and when it is next due.
  const std::thread::id caller_ = std::this_thread::get_id();
  std::chrono::steady_clock::time_point next_tick_ = std::chrono::steady_clock::now() + options_.tick_interval;
  std::uint64_t events_done_ = 0;
  std::size_t running_ = 0;
  std::vector<Formatted> spare_;  // buffers of written blocks, reused
  std::mt19937_64 random_;        // guarded by mutex_ (temporary names)
  ExportSummary summary_;
  std::vector<LeftOut> left_out_;  // of the files completed, not yet handed to options_.left_out
};

void Export::add_files() {
  while (files_.size() < FILES_AT_ONCE && next_file_ < n_files_) {
    auto f = std::make_unique<File>();
    f->k = next_file_++;
    const std::size_t first = f->k * chunk_size_;
    f->indices = indices_.subspan(first, std::min(chunk_size_, indices_.size() - first));
    f->path = out_dir_ / chunk_file_name(name_, f->k);
    f->outcomes.resize(f->indices.size());
    f->kept.resize(f->indices.size());
    files_.push_back(std::move(f));
  }
}

// The next task, the lock held: second-pass blocks first (they free memory once written), else
// first-pass steps. Blocks are handed out in writing order (none of a file before every earlier
// file is ready), so the oldest block in flight is always being formatted or written, and the
// bound on blocks in flight never keeps back the one the writing waits for.
bool Export::pick(Task& t) {
  for (auto& f : files_) {
    if (f->k >= failed_at_ || !f->ready) break;
    if (f->claimed < f->blocks.size() &&
        (in_flight_ < max_in_flight_ || in_flight_samples_ + f->blocks[f->claimed].samples <= SAMPLES_IN_FLIGHT)) {
      in_flight_samples_ += f->blocks[f->claimed].samples;
      t.file = f.get();
      t.second_pass = true;
      t.begin = f->claimed++;
      // Nothing before it waits to be written: it takes the writer's role and goes straight to
      // its file, without a copy in memory (with one worker, every block does).
      t.direct = !writer_busy_ && f.get() == files_.front().get() && t.begin == write_block_;
      if (t.direct) writer_busy_ = true;
      ++in_flight_;
      if (!spare_.empty()) {
        t.out = std::move(spare_.back());
        spare_.pop_back();
      }
      return true;
    }
  }
  for (auto& f : files_) {
    if (f->k >= failed_at_) break;
    const std::size_t n = f->indices.size();
    if (f->first_claimed < n) {
      const std::size_t step = std::clamp<std::size_t>(n / (workers_ * 8), 1, MAX_FIRST_PASS_STEP);
      t.file = f.get();
      t.second_pass = false;
      t.direct = false;
      t.begin = f->first_claimed;
      t.end = std::min(n, t.begin + step);
      f->first_claimed = t.end;
      return true;
    }
  }
  return false;
}

Fate Export::process(WorkerState& w, std::uint64_t index, std::optional<EventRecord>& record, LeftOut* why) {
  record.reset();
  EventPlace place;
  auto packet = w.reader.read(index, &place);
  if (why) {
    *why = LeftOut{};
    why->index = index;
    why->place = place;
  }
  if (!packet) {
    if (why) {
      why->why = LeftOut::Why::Unreadable;
      why->read = std::move(packet.error());
    }
    return Fate::Unreadable;
  }
  auto parsed = parse_with(family_, *packet, params_);
  if (!parsed) {
    if (why) {
      // Described as the event's own parsing error is: the event, its bytes and where they lie.
      why->why = LeftOut::Why::Unparsable;
      why->parse = std::move(parsed.error());
      if (why->parse.detail.empty()) why->parse.detail = why->parse.message();
      why->parse.prefix(place.describe(acquisition_));
    }
    return Fate::Unparsable;
  }
  if (auto corrected = corrections_.apply(*parsed); !corrected) {
    if (why) {
      why->why = LeftOut::Why::DoesNotFit;
      why->correction = std::move(corrected.error());
    }
    return Fate::DoesNotFit;
  }
  record.emplace(std::move(*parsed));
  return Fate::Kept;
}

void Export::first_pass(WorkerState& w, Task& t) {
  File& f = *t.file;
  std::optional<EventRecord> record;
  std::size_t first_skip = SIZE_MAX;
  std::string reason;
  // Every event left out when the caller takes them, else only the first, for its reason.
  const bool all = static_cast<bool>(options_.left_out);
  std::vector<std::pair<std::size_t, LeftOut>> skipped;
  LeftOut why;
  for (std::size_t pos = t.begin; pos < t.end; ++pos) {
    interruption_point();  // on the calling thread, for Ctrl-C (the export is then given up)
    Outcome& o = f.outcomes[pos];
    o.fate = process(w, f.indices[pos], record, all || first_skip == SIZE_MAX ? &why : nullptr);
    if (o.fate != Fate::Kept) {
      if (first_skip == SIZE_MAX) {
        first_skip = pos;
        reason = why.reason();
      }
      if (all) skipped.emplace_back(pos, std::move(why));
      continue;
    }
    std::size_t samples = 0;
    for (const auto& x : record->data) samples += x.size();
    o.samples = static_cast<std::uint32_t>(std::min<std::size_t>(samples, UINT32_MAX));
    o.channels = channel_fingerprint(*record);
    if (w.seen.size() < record->data.size()) w.seen.resize(record->data.size(), 0);
    for (std::size_t c = 0; c < record->data.size(); ++c)
      if (!record->data[c].empty() && !w.seen[c]) {
        w.seen[c] = 1;
        w.seen_list.push_back(c);
      }
    // ECC findings appear in no CSV file.
    record->ecc_errors.reset();
    const std::size_t bytes = record_bytes(*record);
    if (bytes <= MAX_KEPT_RECORD_BYTES &&
        f.kept_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes <= options_.kept_record_bytes)
      f.kept[pos] = std::move(record);
  }
  std::unique_lock lock(mutex_);
  for (std::size_t c : w.seen_list) {
    if (f.seen.size() <= c) f.seen.resize(c + 1, 0);
    f.seen[c] = 1;
    w.seen[c] = 0;
  }
  w.seen_list.clear();
  if (first_skip < f.first_skip) {
    f.first_skip = first_skip;
    f.first_skip_reason = std::move(reason);
  }
  std::move(skipped.begin(), skipped.end(), std::back_inserter(f.left_out));
  f.first_done += t.end - t.begin;
  if (f.first_done < f.indices.size()) return;
  lock.unlock();
  auto r = set_up(w, f);
  lock.lock();
  if (r) f.ready = true;
  else fail(f, std::move(r.error()));
  work_cv_.notify_all();
  write_in_order(lock);
}

// The file's channel list, blocks and header, once its first pass is complete. Runs without the
// lock: no other thread looks at the file until it is ready.
std::expected<void, ExportError> Export::set_up(WorkerState& w, File& f) {
  if (options_.between_passes) options_.between_passes(f.k);
  for (std::size_t c = 0; c < f.seen.size(); ++c)
    if (f.seen[c]) f.channel_list.push_back(c);
  f.seen = {};
  const std::size_t n = f.indices.size();
  const std::size_t max_events = std::clamp<std::size_t>(n / (workers_ * 4), 1, MAX_BLOCK_EVENTS);
  std::uint64_t position = 0;
  for (std::size_t pos = 0; pos < n;) {
    Block b{pos, pos, position, 0};
    std::uint64_t samples = 0;
    while (pos < n && pos - b.begin < max_events && samples < BLOCK_SAMPLES) {
      samples += f.outcomes[pos].samples;
      if (f.outcomes[pos].fate == Fate::Kept) ++position;
      ++pos;
    }
    b.end = pos;
    b.samples = samples;
    f.blocks.push_back(b);
  }
  f.formatted.resize(f.blocks.size());

  // A file of the name that we may not write keeps its protection: the export is refused, as
  // opening it for writing would be. Anything else of the name is replaced (a link, not followed).
  struct stat st;
  if (::lstat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::faccessat(AT_FDCWD, f.path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    return std::unexpected(os_failure(errno, f.path));
  std::unique_lock lock(mutex_);
  auto created = create_temporary(out_dir_, f.path, random_);
  lock.unlock();
  if (!created) return std::unexpected(std::move(created.error()));
  f.fd = std::move(created->first);
  f.temp = std::move(created->second);
  std::string header;
  w.csv.out = &header;
  write_header(w.writer, f.channel_list, timing_);
  (void)w.writer.flush();
  return write_all(f.fd.get(), header, f.path);
}

std::expected<void, ExportError> Export::second_pass(WorkerState& w, Task& t) {
  File& f = *t.file;
  const Block& b = f.blocks[t.begin];
  CsvWriter* writer = &w.writer;
  CsvSink* diagnostics = &w.diagnostics;
  if (t.direct) {
    w.file.fd = f.fd.get();
    // A writer that failed keeps its failure: the next direct block gets a fresh one.
    if (!w.direct || !w.direct->status()) w.direct.emplace(w.file);
    writer = &*w.direct;
    diagnostics = &w.standard_output;
  } else {
    t.out.csv.clear();
    t.out.diagnostics.clear();
    w.csv.out = &t.out.csv;
    w.diagnostics.out = &t.out.diagnostics;
  }
  std::optional<EventRecord> record;
  std::uint64_t position = b.first_position;
  for (std::size_t pos = b.begin; pos < b.end; ++pos) {
    interruption_point();
    const Outcome& before = f.outcomes[pos];
    const char* change = nullptr;
    Fate fate = Fate::Kept;
    if (f.kept[pos]) {
      record = std::move(f.kept[pos]);
      f.kept[pos].reset();
    } else {
      fate = process(w, f.indices[pos], record, nullptr);
    }
    if (fate != Fate::Kept && before.fate == Fate::Kept) change = "was exported in the first pass, left out in the second";
    else if (fate == Fate::Kept && before.fate != Fate::Kept) change = "was left out in the first pass, exported in the second";
    else if (fate == Fate::Kept && channel_fingerprint(*record) != before.channels)
      change = "has other channels in the second pass than in the first";
    if (change != nullptr) {
      ExportError e(ExportError::Kind::Acquisition);
      e.detail = "event " + std::to_string(f.indices[pos]) + " (position " + std::to_string(pos) + " of \"" +
                 f.path.filename().string() + "\") " + change + ": the acquisition changed during the export";
      return std::unexpected(std::move(e));
    }
    if (fate != Fate::Kept) continue;
    if (auto r = write_event(*writer, params_, *record, f.channel_list, position++, timing_, *diagnostics); !r)
      return std::unexpected(write_failure(r.error().error_number, f.path));
  }
  if (auto r = writer->flush(); !r) return std::unexpected(write_failure(r.error().error_number, f.path));
  return {};
}

// Writes the formatted blocks of the front file in order, then closes and renames it, and goes on
// with the next file. One thread at a time takes this role (the lock held on entry and exit);
// the writing itself runs without the lock.
void Export::write_in_order(std::unique_lock<std::mutex>& lock) {
  if (writer_busy_) return;
  writer_busy_ = true;
  // The calling thread may stay here while other workers keep the next block ready: it ticks here
  // too, or a callback that stops the export would only be heard once every file is written. (Not
  // before closing a file: a tick that sees every event done is the last one.)
  const bool caller = std::this_thread::get_id() == caller_;
  while (!files_.empty() && !cancelled_ && !exception_) {
    File& f = *files_.front();
    if (f.k >= failed_at_ || !f.ready) break;
    if (write_block_ < f.blocks.size()) {
      std::optional<Formatted>& slot = f.formatted[write_block_];
      if (!slot) break;
      if (caller) {
        tick_if_due(lock);
        if (cancelled_ || exception_) break;
      }
      Formatted out = std::move(*slot);
      slot.reset();
      const Block& b = f.blocks[write_block_];
      lock.unlock();
      auto r = write_all(f.fd.get(), out.csv, f.path);
      // The "Bad channel" lines of the block, in event order; one that cannot be shown is dropped.
      if (r && !out.diagnostics.empty())
        (void)FdSink(STDOUT_FILENO).write(out.diagnostics.data(), out.diagnostics.size());
      lock.lock();
      spare_.push_back(std::move(out));
      --in_flight_;
      in_flight_samples_ -= b.samples;
      work_cv_.notify_all();
      if (!r) {
        fail(f, std::move(r.error()));
        break;
      }
      ++write_block_;
      events_done_ += b.end - b.begin;
    } else {
      lock.unlock();
      auto r = finish(f);
      lock.lock();
      if (!r) {
        fail(f, std::move(r.error()));
        break;
      }
      for (std::size_t pos = 0; pos < f.indices.size(); ++pos) {
        if (f.outcomes[pos].fate == Fate::Kept) continue;
        if (summary_.left_out++ == 0) summary_.first_reason = f.first_skip_reason;
        if (summary_.first_left_out.size() < ExportSummary::FIRST_LEFT_OUT)
          summary_.first_left_out.push_back(f.indices[pos]);
      }
      std::sort(f.left_out.begin(), f.left_out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto& [pos, why] : f.left_out) left_out_.push_back(std::move(why));
      files_.pop_front();
      ++written_;
      write_block_ = 0;
      add_files();
      work_cv_.notify_all();
    }
  }
  writer_busy_ = false;
}

std::expected<void, ExportError> Export::finish(File& f) {
  // A failure at close (deferred write errors) is a failure to write the file, too.
  if (::close(f.fd.release()) != 0 && errno != EINTR) return std::unexpected(write_failure(errno, f.path));
  if (::rename(f.temp.c_str(), f.path.c_str()) != 0) return std::unexpected(os_failure(errno, f.path));
  f.temp.clear();
  return {};
}

// The lock held. Files before `f` are still completed; the first failing file's error is the one
// reported.
void Export::fail(const File& f, ExportError e) {
  if (f.k < failed_at_) {
    failed_at_ = f.k;
    error_ = std::move(e);
  }
  work_cv_.notify_all();
}

// One worker's loop. The calling thread runs it too (`caller`), and calls the tick at its pace:
// between tasks, while it waits for work, and between the blocks it writes.
void Export::work(bool caller) {
  std::unique_lock lock(mutex_, std::defer_lock);
  const bool ticking = caller && (static_cast<bool>(options_.tick) || static_cast<bool>(options_.left_out));
  try {
    WorkerState w(acquisition_);
    lock.lock();
    Task t;
    while (!finished()) {
      if (ticking) {
        tick_if_due(lock);
        if (finished()) break;
      }
      if (!pick(t)) {
        if (ticking) work_cv_.wait_until(lock, next_tick_);
        else work_cv_.wait(lock);
        continue;
      }
      lock.unlock();
      if (!t.second_pass) {
        first_pass(w, t);
        lock.lock();
        continue;
      }
      auto r = second_pass(w, t);
      lock.lock();
      const Block& b = t.file->blocks[t.begin];
      if (!r || t.direct) {
        --in_flight_;
        in_flight_samples_ -= b.samples;
      }
      if (t.direct) writer_busy_ = false;
      if (!r) {
        fail(*t.file, std::move(r.error()));
        continue;
      }
      if (t.direct) {
        ++write_block_;
        events_done_ += b.end - b.begin;
        work_cv_.notify_all();
      } else {
        t.file->formatted[t.begin] = std::move(t.out);
        t.out = {};
      }
      write_in_order(lock);
    }
  } catch (...) {
    if (!lock.owns_lock()) lock.lock();
    if (!exception_) exception_ = std::current_exception();
  }
  // Finishing (or failing) makes the other workers stop too.
  work_cv_.notify_all();
  if (!caller && --running_ == 0) done_cv_.notify_all();
}

// The calling thread, the lock held: the tick, with the lock released meanwhile. Returning false
// (or throwing) cancels the export; the tick is not called again after that.
void Export::tick(std::unique_lock<std::mutex>& lock) {
  if (cancelled_ || exception_) return;
  const std::uint64_t events_done = events_done_;
  std::vector<LeftOut> left_out = std::exchange(left_out_, {});
  lock.unlock();
  bool go_on = false;
  std::exception_ptr thrown;
  try {
    go_on = (left_out.empty() || options_.left_out(left_out)) &&
            (!options_.tick || options_.tick(events_done, indices_.size()));
  } catch (...) {
    thrown = std::current_exception();
  }
  lock.lock();
  if (thrown && !exception_) exception_ = thrown;
  if (!go_on) {
    cancelled_ = !thrown;
    work_cv_.notify_all();
  }
}

// The calling thread, the lock held: the tick, when one is due.
void Export::tick_if_due(std::unique_lock<std::mutex>& lock) {
  if ((!options_.tick && !options_.left_out) || std::chrono::steady_clock::now() < next_tick_) return;
  tick(lock);
  next_tick_ = std::chrono::steady_clock::now() + options_.tick_interval;
}

// The calling thread, its own work done: the other workers finish the tasks in their hands.
void Export::wait_for_workers() {
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return running_ == 0; });
}

void Export::remove_unfinished() {
  for (auto& f : files_) {
    f->fd.reset();
    if (!f->temp.empty()) ::unlink(f->temp.c_str());
  }
  files_.clear();
}

std::expected<ExportSummary, ExportError> Export::run() {
  add_files();
  // The calling thread is the first worker: with one, the export runs on it alone.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < workers_; ++i) {
    try {
      std::lock_guard lock(mutex_);
      threads.emplace_back([this] { work(false); });
      ++running_;
    } catch (const std::system_error&) {
      break;  // fewer workers
    }
  }
  work(true);
  wait_for_workers();
  for (auto& t : threads) t.join();
  // Records kept for files that are not written (a failure, a cancellation) are freed outright:
  // dropped here they would stay in the calling thread's spare channel storage.
  for (auto& f : files_)
    for (auto& r : f->kept)
      if (r) release_storage(*r);
  remove_unfinished();
  if (exception_) std::rethrow_exception(exception_);
  if (cancelled_) {
    summary_.cancelled = true;
    return summary_;
  }
  if (error_) return std::unexpected(std::move(*error_));
  if (!left_out_.empty() && !options_.left_out(left_out_)) summary_.cancelled = true;
  else if (options_.tick && !options_.tick(indices_.size(), indices_.size())) summary_.cancelled = true;
  return summary_;
}

}  // namespace

std::string LeftOut::reason() const {
  const auto context = [](const ErrorContext& c) {
    if (!c.detail.empty()) return c.detail;
    if (c.os_error != 0) return os_error_message(c.os_error) + ": " + c.path;
    return c.path;
  };
  std::string text;
  std::string because;
  switch (why) {
    case Why::Unreadable:
      text = "could not be read: " + read.message();
      because = context(read);
      break;
    case Why::Unparsable:
      text = "could not be parsed: " + std::string(parse.message());
      because = context(parse);
      break;
    case Why::DoesNotFit:
      text = "does not fit the pedestal table";
      because = place.name() + (correction.detail.empty() ? "" : ": " + correction.detail);
      break;
  }
  return because.empty() ? text : text + " (" + because + ")";
}

std::string chunk_file_name(const std::string& acquisition_name, std::uint64_t k) {
  return acquisition_name + " (chunk " + std::to_string(k) + ").csv";
}

std::expected<ExportSummary, ExportError> export_csv_from_acq(Acquisition acquisition,
                                                              std::span<const std::uint64_t> indices,
                                                              Corrections corrections, std::filesystem::path out_dir,
                                                              std::size_t chunk_size, const ExportOptions& options) {
  if (chunk_size == 0) throw InternalFailure("export chunk size must be at least 1");
  auto metadata = read_metadata(acquisition);
  if (!metadata) return std::unexpected(ExportError(std::move(metadata.error())));
  const Params params = std::move(metadata->params);
  if (indices.empty()) {
    ExportSummary none;
    none.cancelled = options.tick && !options.tick(0, 0);
    return none;
  }
  std::string name = acquisition.name();
  auto family = select_family(params.model);
  if (!family) {
    ExportError e(std::move(family.error()));
    e.prefix(absolute_text(acquisition.path() / "metadata.yml"));
    return std::unexpected(std::move(e));
  }
  // One table for every file and worker: the correction only reads it.
  Export run(acquisition, indices, params, corrections, out_dir, chunk_size, std::move(name), *family, options);
  return run.run();
}

}  // namespace tavroacq
