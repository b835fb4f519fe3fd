/*
 * Tests CSV export from an acquisition directory end to end. The helpers build a run12 acquisition
 * of numbered telkv3 events whose CSV rows can be predicted from the event number. run_export then
 * reads the metadata and calls export_csv_from_acq with files of 1000 events. Most cases are
 * repeated over CONFIGS, which vary the worker count and whether the second pass rereads events,
 * and every configuration must give the same outcome. Cases that need a file size limit or fewer
 * privileges run in forked children, so the limits never reach the test process.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "export/driver.h"
#include "metadata/metadata.h"
#include "test_support.h"

namespace tavroacq {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::write_chunk;
using testing::write_file;
namespace fs = std::filesystem;

// A telkv3 packet with the default settings: three header words, windows of (header, samples)
// assigned round-robin to the channels in ascending order, one trailing word.
struct Window {
  std::uint16_t channel;
  std::uint16_t label;
  std::vector<std::uint16_t> samples;
};

Bytes telkv3_packet(const std::vector<Window>& windows) {
  std::vector<std::uint16_t> words{0, 0, 0};
  for (const Window& w : windows) {
    // Header word: the channel sits from bit 9 up and the label from bit 1, so channel 0 with
    // label 5 gives 0x000A.
    words.push_back(static_cast<std::uint16_t>(w.channel << 9 | w.label << 1));
    // Each sample is shifted left by one, so sample 3 is stored as 6.
    for (auto s : w.samples) words.push_back(static_cast<std::uint16_t>(s << 1));
  }
  words.push_back(0);
  Bytes out;
  for (auto w : words) {
    // Big-endian, high byte first. A packet with one window of two samples is 3 + 3 + 1 = 7 words,
    // or 14 bytes.
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

// A minimal metadata.yml: only params is filled in and registers is left empty. The model string
// is what ErrorsAndTheirOrder varies.
std::string metadata_text(const std::string& model, int channels = 4, int windows = 8, int samples = 2) {
  return "params:\n  model: " + model + "\n  channels: " + std::to_string(channels) +
         "\n  windows: " + std::to_string(windows) + "\n  samples: " + std::to_string(samples) + "\nregisters:\n";
}

// Event i has one window of channel 0 labelled i % 8 with samples i % 4096 and i / 4096.
Bytes numbered_event(std::uint32_t i) {
  // Every field can be checked from the number alone. For example, event 5000 gives label 0 and
  // samples 904 and 1.
  return telkv3_packet({{0, static_cast<std::uint16_t>(i % 8),
                         {static_cast<std::uint16_t>(i % 4096), static_cast<std::uint16_t>(i / 4096)}}});
}

// An acquisition named run12 under `root` whose chunks hold `sizes` numbered events each.
fs::path make_run12(const fs::path& root, const std::vector<std::uint32_t>& sizes, const std::string& model = "telkv3") {
  const fs::path dir = root / "run12";
  fs::create_directories(dir);
  write_file(dir / "metadata.yml", metadata_text(model));
  // Numbers run on across chunks. With sizes {1200, 0, 1300}, chunk 2 holds events 1200 to 2499,
  // and each event's number matches the index the tests select it by.
  std::uint32_t next = 0;
  for (unsigned n = 0; n < sizes.size(); ++n) {
    std::vector<Bytes> events;
    for (std::uint32_t j = 0; j < sizes[n]; ++j) events.push_back(numbered_event(next++));
    write_chunk(dir, n, events);
  }
  return dir;
}

Acquisition open_ok(const fs::path& p) {
  auto acq = Acquisition::open(p);
  // Throws, so a broken fixture fails the test at once.
  if (!acq) throw std::runtime_error("not an acquisition: " + p.string());
  return *acq;
}

std::expected<ExportSummary, ExportError> run_export(const fs::path& acq_dir, const std::vector<std::uint64_t>& indices,
                                                     const fs::path& out, std::optional<Pedestals> pedestals = std::nullopt,
                                                     const ExportOptions& options = {}) {
  Acquisition acq = open_ok(acq_dir);
  auto metadata = read_metadata(acq);
  // A metadata failure is not reported here. Default Params are used instead, and the export
  // itself must then report the failure, as ErrorsAndTheirOrder expects.
  Params params = metadata ? metadata->params : Params{};
  // The 1000 gives output files of 1000 events each, as SplitsIntoFilesOfAThousand checks.
  return export_csv_from_acq(acq, indices, Corrections(std::move(params)).pedestals(std::move(pedestals)), out, 1000,
                             options);
}

// Whatever the number of workers, and whether the second pass reads the events again or takes the
// records the first pass kept, the files are the same.
struct Config {
  std::size_t workers;
  bool read_twice;
};
// Three worker counts where the first pass keeps records, and two where every event is read twice.
const Config CONFIGS[] = {{1, false}, {2, false}, {5, false}, {1, true}, {2, true}};

ExportOptions options_for(const Config& c) {
  ExportOptions o;
  o.workers = c.workers;
  // A zero record budget keeps nothing from the first pass, so the second pass has to read every
  // event again.
  if (c.read_twice) o.kept_record_bytes = 0;
  return o;
}

std::string describe(const Config& c) {
  return std::to_string(c.workers) + " workers" + (c.read_twice ? ", read twice" : "");
}

std::string content_of(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  return got.str();
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string rows_of_event(std::uint64_t position, std::uint32_t i) {
  // evt_num is the event's position in its output file, not its event number. The last column is
  // the sample's index within the window. Position 2 with event 4100 gives 0,2,4,4,0 and
  // 0,2,4,1,1.
  const std::string pre = "0," + std::to_string(position) + "," + std::to_string(i % 8) + ",";
  return pre + std::to_string(i % 4096) + ",0\n" + pre + std::to_string(i / 4096) + ",1\n";
}

// The header when channel 0 appears. A file with no exported events gets only acq_num,evt_num.
const char* HEADER = "acq_num,evt_num,windnum_ch0,data_ch0,time_ch0";

TEST(ExportDriver, SplitsIntoFilesOfAThousand) {
  TempDir tmp;
  // 2500 events over chunks of 1200, 0 and 1300 events.
  const fs::path acq = make_run12(tmp.path(), {1200, 0, 1300});
  std::vector<std::uint64_t> indices(2500);
  for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = i;
  for (const Config& config : CONFIGS) {
    const fs::path out = tmp.path() / ("out" + describe(config));
    fs::create_directory(out);
    auto r = run_export(acq, indices, out, std::nullopt, options_for(config));
    ASSERT_TRUE(r.has_value()) << describe(config);
    EXPECT_EQ(r->left_out, 0u);
    // Files follow thousands of the selection, not the input chunks: 2500 events give three files,
    // even though the middle input chunk is empty.
    EXPECT_EQ(names_in(out), (std::set<std::string>{"run12 (chunk 0).csv", "run12 (chunk 1).csv", "run12 (chunk 2).csv"}));
    for (std::uint32_t k = 0; k < 3; ++k) {
      std::string want = std::string(HEADER) + "\n";
      // File k holds events 1000k onward, 1000 of them (the last file only up to 2499), with
      // positions restarting at 0 in each file.
      for (std::uint32_t e = 0; e < (k < 2 ? 1000u : 500u); ++e) want += rows_of_event(e, 1000 * k + e);
      EXPECT_EQ(content_of(out / ("run12 (chunk " + std::to_string(k) + ").csv")), want)
          << "chunk " << k << ", " << describe(config);
    }
  }
}

TEST(ExportDriver, ChoiceOfEvents) {
  using Why = LeftOut::Why;
  constexpr Why U = Why::Unreadable, P = Why::Unparsable;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> indices;
    std::vector<std::string> files;  // content of chunk 0, 1, ...
    std::uint64_t left_out;
    std::vector<std::uint64_t> first_left_out;
    const char* first_reason;  // how it begins: the fixed text, then the error's own description
    std::vector<std::pair<std::uint64_t, Why>> every_left_out;  // as options.left_out gets them
  };
  std::string with_1000 = std::string(HEADER) + "\n";
  for (std::uint32_t e = 0; e < 1000; ++e) with_1000 += rows_of_event(e, 0);
  const std::string header = std::string(HEADER) + "\n";
  const std::string header_only = "acq_num,evt_num\n";
  // Nothing past the missing chunk 2 can be reached, so 30, 31 and 40 are all Unreadable. Repeated
  // and out-of-order indices are written as given. A left-out event takes no position, so 12
  // follows 7 at position 1. With seven left out, the expected first_left_out holds the first
  // five. Event 8's reason cites byte offset 112, after eight 14-byte events. A file with no
  // exported events is still written, with the short header.
  const Case cases[] = {
      {"repeated and out of order", {5, 5, 3},
       {header + rows_of_event(0, 5) + rows_of_event(1, 5) + rows_of_event(2, 3)}, 0, {}, "", {}},
      {"all beyond the end (chunk 3 lies beyond a missing chunk 2)", {30, 31, 40}, {header_only}, 3, {30, 31, 40},
       "could not be read: Index out of bounds (event 30 is past the last event: ", {{30, U}, {31, U}, {40, U}}},
      {"1001 entries", std::vector<std::uint64_t>(1001, 0), {with_1000, header + rows_of_event(0, 0)}, 0, {}, "", {}},
      {"1001 entries, the last beyond the end", [] {
         std::vector<std::uint64_t> v(1001, 0);
         v.back() = 99;
         return v;
       }(),
       {with_1000, header_only}, 1, {99}, "could not be read: Index out of bounds (event 99 is past the last event: ",
       {{99, U}}},
      {"skipped events move the next ones up", {7, 99, 12, 8}, {header + rows_of_event(0, 7) + rows_of_event(1, 12)},
       2, {99, 8}, "could not be read: Index out of bounds (event 99 ", {{99, U}, {8, P}}},
      {"the first reason is the first event's", {8, 99, 8, 8, 8, 8, 8}, {header_only}, 7, {8, 99, 8, 8, 8},
       "could not be parsed: unexpected length of data (event 8 (chunk 0, record 8: 3 bytes at byte offset 112 of ",
       {{8, P}, {99, U}, {8, P}, {8, P}, {8, P}, {8, P}, {8, P}}},
  };
  TempDir tmp;
  // Chunks 0 and 1 hold events 0 to 9 and 10 to 19.
  const fs::path acq = make_run12(tmp.path(), {10, 10});
  // Chunk 3 exists but chunk 2 does not: its events are unreachable.
  write_chunk(acq, 3, {numbered_event(30), numbered_event(31)});
  // Event 8 does not parse (odd length); event 12 is read from the second chunk.
  write_chunk(acq, 0, [] {
    std::vector<Bytes> ev;
    // The rewritten chunk 0 still has ten records, so event 12 still lies in chunk 1.
    for (std::uint32_t i = 0; i < 10; ++i) ev.push_back(i == 8 ? Bytes{1, 2, 3} : numbered_event(i));
    return ev;
  }());
  int run = 0;
  for (const Case& c : cases) {
    for (const Config& config : CONFIGS) {
      const std::string where = std::string(c.name) + ", " + describe(config);
      // Each case and configuration writes to its own directory, so files from earlier runs never
      // enter a comparison.
      const fs::path out = tmp.path() / ("out" + std::to_string(run++));
      fs::create_directory(out);
      ExportOptions options = options_for(config);
      std::vector<std::pair<std::uint64_t, Why>> every;
      // Records each left-out event in the order the callback receives it; returning true lets the
      // export go on.
      options.left_out = [&](std::span<const LeftOut> events) {
        for (const LeftOut& e : events) every.emplace_back(e.index, e.why);
        return true;
      };
      auto r = run_export(acq, c.indices, out, std::nullopt, options);
      ASSERT_TRUE(r.has_value()) << where;
      EXPECT_EQ(r->left_out, c.left_out) << where;
      EXPECT_EQ(r->first_left_out, c.first_left_out) << where;
      EXPECT_TRUE(r->first_reason.starts_with(c.first_reason)) << where << ": " << r->first_reason;
      EXPECT_EQ(every, c.every_left_out) << where;
      std::set<std::string> want_names;
      for (std::size_t k = 0; k < c.files.size(); ++k) {
        const std::string name = "run12 (chunk " + std::to_string(k) + ").csv";
        want_names.insert(name);
        EXPECT_EQ(content_of(out / name), c.files[k]) << where << ", chunk " << k;
      }
      // The files listed in the case must be the directory's whole content.
      EXPECT_EQ(names_in(out), want_names) << where;
    }
  }
}

TEST(ExportDriver, RecordsThatDoNotFitThePedestalsAreLeftOut) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {10});
  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  // Offsets for windows 0 to 5 of channel 0 only: events 6 and 7 (labels 6 and 7) do not fit.
  Pedestals table;
  // One channel with six windows, each giving offset 0.5 for sample 0 and 0.25 for sample 1.
  table.data = {std::vector<std::vector<float>>(6, {0.5f, 0.25f})};
  auto r = run_export(acq, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, out, table);
  ASSERT_TRUE(r.has_value());
  // Events 6 and 7 are left out. Events 8 and 9 wrap to labels 0 and 1 and are still exported.
  EXPECT_EQ(r->left_out, 2u);
  EXPECT_EQ(r->first_left_out, (std::vector<std::uint64_t>{6, 7}));
  EXPECT_EQ(r->first_reason,
            "does not fit the pedestal table (event 6 (chunk 0, record 6): window label 6 of channel 0 is past the "
            "table's 6 windows for that channel)");
  std::string want = std::string(HEADER) + "\n";
  std::uint64_t position = 0;
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
    // Positions count exported events only, so event 8 sits at position 6.
    const std::string pre = "0," + std::to_string(position++) + "," + std::to_string(i % 8) + ",";
    // i - 0.5 keeps its half; 0 - 0.25 rounds (half away from zero) to -0.3.
    want += pre + (i == 0 ? "-0.5" : std::to_string(i - 1) + ".5") + ",0\n" + pre + "-0.3,1\n";
  }
  // Eight exported events of two rows each, plus the header, make 17 lines.
  EXPECT_EQ(lines_of(out / "run12 (chunk 0).csv").size(), 17u);
  EXPECT_EQ(content_of(out / "run12 (chunk 0).csv"), want);
}

// Runs `body` in a child process and returns its exit status.
int in_child(const std::function<int()>& body) {
  // A child process keeps limits, signals and privilege changes away from the test process. A
  // child ended by a signal reports 101.
  pid_t pid = ::fork();
  // _exit passes body's result out as the exit status without running the parent's exit handlers.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// The same, without the privileges that would let the child write anywhere.
int in_unprivileged_child(const std::function<int()>& body) {
  return in_child([&] {
    // Only a root process switches, to gid and uid 65534. The group goes first because after
    // setuid the process can no longer change it. 100 means the switch failed. A non-root run
    // calls body as itself.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 100;
    return body();
  });
}

TEST(ExportDriver, ErrorsAndTheirOrder) {
  // OutMissing never creates out. OutIsFile makes out a regular file. NameIsDirectory puts a
  // directory where the first CSV file goes.
  enum class Setup { None, OutMissing, OutIsFile, NameIsDirectory };
  struct Case {
    const char* name;
    std::string metadata;
    Setup setup;
    std::vector<std::uint64_t> indices;
    std::optional<ExportError::Kind> error;  // none: success
    const char* message;
    std::set<std::string> files_after;
    int os_error = 0;     // of the failing system call, whose path ends in `context`
    std::string context;  // else a part of the detail (after the full path of metadata.yml)
    rlim_t file_size_limit = RLIM_INFINITY;  // a smaller one makes writes fail (EFBIG)
  };
  const std::string good = metadata_text("telkv3");
  const std::string unsupported = metadata_text("Telkv3");
  const std::string broken = "params: [1, 2\n";
  using K = ExportError::Kind;
  const std::vector<std::uint64_t> one{0};
  // 1500 copies of event 1 give a first file of 1000 events at about a dozen bytes per row, far
  // past a 4096-byte limit.
  const std::vector<std::uint64_t> many(1500, 1);
  // A first file of headers only, then a second one with rows.
  std::vector<std::uint64_t> small_then_large(1000, 99);
  // The 1000 copies of event 99, which lies past the three events, leave the first file with only
  // the short header, well under the limit. The 500 copies of event 1 then overflow the second
  // file.
  small_then_large.resize(1500, 1);
  const std::string bad_model = "/metadata.yml: the board model \"Telkv3\" (params.model) is not supported; the "
                                "accepted models are telkv3, telkv3s, morvanev3, brisav2_eval";
  // The order the cases pin down: broken metadata fails first, even with no indices and before a
  // missing output directory. An unsupported model fails only when there are indices, but still
  // before the output directory is looked at. After that, file problems carry the failing call's
  // errno and the file's full path. A file that fails while being written is removed, while an
  // earlier finished file stays.
  const Case cases[] = {
      {"metadata unreadable, no indices", broken, Setup::None, {}, K::Acquisition,
       "error occurred while accessing acquisition", {}, 0, "/metadata.yml: "},
      {"metadata before the output directory", broken, Setup::OutMissing, one, K::Acquisition,
       "error occurred while accessing acquisition", {}, 0, "/metadata.yml: "},
      {"unsupported model, no indices", unsupported, Setup::OutMissing, {}, std::nullopt, nullptr, {}, 0, ""},
      {"unsupported model", unsupported, Setup::None, one, K::Parsing, "error occurred while parsing", {}, 0,
       bad_model},
      {"model before the output directory", unsupported, Setup::OutMissing, one, K::Parsing,
       "error occurred while parsing", {}, 0, bad_model},
      {"output directory missing", good, Setup::OutMissing, one, K::InvalidPath, "invalid path", {}, ENOENT,
       "/out/run12 (chunk 0).csv"},
      {"output directory is a file", good, Setup::OutIsFile, one, K::Unknown, "unknown", {}, ENOTDIR,
       "/out/run12 (chunk 0).csv"},
      {"file name taken by a directory", good, Setup::NameIsDirectory, one, K::Unknown, "unknown",
       {"run12 (chunk 0).csv"}, EISDIR, "/out/run12 (chunk 0).csv"},
      {"write failure", good, Setup::None, many, K::Csv, "error occurred while exporting as csv", {}, EFBIG,
       "/out/run12 (chunk 0).csv", 4096},
      {"write failure in the second file", good, Setup::None, small_then_large, K::Csv,
       "error occurred while exporting as csv", {"run12 (chunk 0).csv"}, EFBIG, "/out/run12 (chunk 1).csv", 4096},
  };
  for (const Case& c : cases) {
    for (const Config& config : CONFIGS) {
      const std::string where = std::string(c.name) + ", " + describe(config);
      TempDir tmp;
      // Three events, so index 1 exists and index 99 does not. metadata.yml is then overwritten
      // with the case's text.
      const fs::path acq = make_run12(tmp.path(), {3});
      write_file(acq / "metadata.yml", c.metadata);
      fs::path out = tmp.path() / "out";
      if (c.setup == Setup::OutIsFile) {
        write_file(out, "x");
      } else if (c.setup != Setup::OutMissing) {
        fs::create_directory(out);
        if (c.setup == Setup::NameIsDirectory) fs::create_directory(out / "run12 (chunk 0).csv");
      }
      // Cases without a size limit run in this process, so the error can be inspected in full.
      if (c.file_size_limit == RLIM_INFINITY) {
        auto r = run_export(acq, c.indices, out, std::nullopt, options_for(config));
        if (!c.error) {
          EXPECT_TRUE(r.has_value()) << where << ": " << r.error().message();
        } else {
          ASSERT_FALSE(r.has_value()) << where;
          EXPECT_EQ(r.error().kind, *c.error) << where;
          EXPECT_EQ(r.error().message(), c.message) << where;
          // What failed and where: the failing call's errno and the file's full path, or the detail.
          EXPECT_EQ(r.error().os_error, c.os_error) << where;
          if (c.os_error != 0) {
            // Cases with an errno name the file that failed. The others expect the detail to begin
            // with the full path of metadata.yml.
            EXPECT_EQ(r.error().path, tmp.path().native() + c.context) << where;
          } else {
            EXPECT_TRUE(r.error().detail.starts_with(acq.native() + c.context)) << where << ": " << r.error().detail;
          }
        }
      } else {
        const int kind = in_child([&] {
          // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
          // child.
          std::signal(SIGXFSZ, SIG_IGN);
          const rlimit limit{c.file_size_limit, c.file_size_limit};
          // Sets the soft and hard limits to the same size, in the child only.
          if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 100;
          auto r = run_export(acq, c.indices, out, std::nullopt, options_for(config));
          if (r) return 0;
          // 99 reports a wrong errno or path. Otherwise the kind comes back offset by 10, so a
          // kind of 0 cannot be mistaken for success.
          if (r.error().os_error != c.os_error || r.error().path != tmp.path().native() + c.context) return 99;
          return 10 + static_cast<int>(r.error().kind);
        });
        EXPECT_EQ(kind, 10 + static_cast<int>(*c.error)) << where;
      }
      // Contents are compared only when out is a directory, which rules out the missing and file
      // setups.
      if (fs::is_directory(out)) {
        EXPECT_EQ(names_in(out), c.files_after) << where;
      }
      // A missing output directory must not be created by the export.
      if (c.setup == Setup::OutMissing) {
        EXPECT_FALSE(fs::exists(out)) << where;
      }
    }
  }
}

TEST(ExportDriver, ReplacesWhateverHasTheFileName) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {3});
  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  const fs::path target = tmp.path() / "elsewhere.txt";
  write_file(target, "not to be touched");
  // A longer file of the name leaves no tail behind; a symbolic link is replaced, not followed.
  write_file(out / "run12 (chunk 0).csv", std::string(10000, 'x'));
  fs::create_symlink(target, out / "run12 (chunk 1).csv");
  // Writing through /dev/full fails with ENOSPC, so the third file can only succeed if the link
  // itself is replaced.
  fs::create_symlink("/dev/full", out / "run12 (chunk 2).csv");
  // 2001 copies of event 2 give files of 1000, 1000 and 1 events.
  std::vector<std::uint64_t> indices(2001, 2);
  ASSERT_TRUE(run_export(acq, indices, out).has_value());
  std::string full = std::string(HEADER) + "\n";
  for (std::uint32_t e = 0; e < 1000; ++e) full += rows_of_event(e, 2);
  for (std::uint32_t k = 0; k < 3; ++k) {
    const fs::path file = out / ("run12 (chunk " + std::to_string(k) + ").csv");
    // symlink_status looks at the name itself, so a link left in place fails this check.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << k;
    EXPECT_EQ(content_of(file), k < 2 ? full : std::string(HEADER) + "\n" + rows_of_event(0, 2)) << k;
  }
  EXPECT_EQ(content_of(target), "not to be touched");
  // No extra or temporary files remain beside the three.
  EXPECT_EQ(names_in(out).size(), 3u);
}

TEST(ExportDriver, TicksCountUpToTheTotal) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {2500});
  // i % 2600 runs from 0 to 2599 and then from 0 to 1720. Events 2500 to 2599 lie past the 2500
  // events and each appears once, so 100 are left out.
  std::vector<std::uint64_t> indices(4321);
  for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = i % 2600;  // the last 100 of each 2600 are left out
  for (const Config& config : CONFIGS) {
    const fs::path out = tmp.path() / ("out" + describe(config));
    fs::create_directory(out);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ticks;
    std::vector<std::uint64_t> left_out;  // as handed over, and the number of ticks before each
    std::vector<std::size_t> ticks_before;
    ExportOptions o = options_for(config);
    o.tick_interval = std::chrono::milliseconds(0);
    o.tick = [&](std::uint64_t done, std::uint64_t total) {
      ticks.emplace_back(done, total);
      return true;
    };
    o.left_out = [&](std::span<const LeftOut> events) {
      for (const LeftOut& e : events) {
        left_out.push_back(e.index);
        // Stores how many ticks came before each left-out event, to check below that every report
        // precedes the final tick.
        ticks_before.push_back(ticks.size());
      }
      return true;
    };
    auto r = run_export(acq, indices, out, std::nullopt, o);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->cancelled);
    EXPECT_EQ(r->left_out, 100u);
    // Every event left out (2500 to 2599, in the first cycle), in order, before the last tick.
    std::vector<std::uint64_t> want(100);
    for (std::uint64_t i = 0; i < 100; ++i) want[i] = 2500 + i;
    EXPECT_EQ(left_out, want) << describe(config);
    for (std::size_t before : ticks_before) EXPECT_LT(before, ticks.size()) << describe(config);
    ASSERT_FALSE(ticks.empty());
    // The final tick counts all 4321 selected entries as done, left-out ones included.
    EXPECT_EQ(ticks.back(), std::make_pair(std::uint64_t{4321}, std::uint64_t{4321})) << describe(config);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_EQ(ticks[i].second, 4321u);
      if (i > 0) {
        EXPECT_LE(ticks[i - 1].first, ticks[i].first) << "tick " << i;
      }
    }
  }
}

TEST(ExportDriver, CancelledLeavesOnlyCompleteFiles) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {5000});
  std::vector<std::uint64_t> indices(5000);
  for (std::uint64_t i = 0; i < indices.size(); ++i) indices[i] = i;
  // Cancelled at once, after the first file, and at the last tick (when every file is complete).
  for (std::uint64_t cancel_from : {0u, 1000u, 5000u}) {
    for (const Config& config : CONFIGS) {
      const std::string where = std::to_string(cancel_from) + ", " + describe(config);
      const fs::path out = tmp.path() / ("out" + std::to_string(cancel_from) + "_" + describe(config));
      fs::create_directory(out);
      ExportOptions o = options_for(config);
      o.tick_interval = std::chrono::milliseconds(0);
      // A tick returns false, and so cancels, once done reaches cancel_from. With 0, the very
      // first tick cancels.
      o.tick = [&](std::uint64_t done, std::uint64_t) { return done < cancel_from; };
      auto r = run_export(acq, indices, out, std::nullopt, o);
      ASSERT_TRUE(r.has_value()) << where;
      // Even the 5000 run counts as cancelled, since its last tick still returns false.
      EXPECT_TRUE(r->cancelled) << where;
      // Every file present must be complete; a partly written file would fail the comparison.
      for (const std::string& name : names_in(out)) {
        ASSERT_EQ(name.rfind("run12 (chunk ", 0), 0u) << where << ": " << name;
        // substr(13) skips "run12 (chunk " and stoul stops at the closing parenthesis.
        const std::uint32_t k = static_cast<std::uint32_t>(std::stoul(name.substr(13)));
        std::string want = std::string(HEADER) + "\n";
        for (std::uint32_t e = 0; e < 1000; ++e) want += rows_of_event(e, 1000 * k + e);
        EXPECT_EQ(content_of(out / name), want) << where << ", " << name;
      }
      if (cancel_from == 5000) {
        EXPECT_EQ(names_in(out).size(), 5u) << where;
      }
    }
  }
}

TEST(ExportDriver, LeftOutCallbackThatReturnsFalseCancels) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {1500});
  std::vector<std::uint64_t> indices{0, 9999, 1};  // 9999 is past the end
  // Event 9999 is the only one left out. Filling up to 2500 entries with event 2 leaves work for a
  // second file after the cancel.
  indices.resize(2500, 2);
  for (const Config& config : CONFIGS) {
    const fs::path out = tmp.path() / ("out" + describe(config));
    fs::create_directory(out);
    ExportOptions o = options_for(config);
    std::size_t calls = 0;
    o.left_out = [&](std::span<const LeftOut> events) {
      calls += events.size();
      return false;
    };
    auto r = run_export(acq, indices, out, std::nullopt, o);
    ASSERT_TRUE(r.has_value()) << describe(config);
    EXPECT_TRUE(r->cancelled) << describe(config);
    // After the callback returns false, no further events are reported to it.
    EXPECT_EQ(calls, 1u) << describe(config);
  }
}

TEST(ExportDriver, AnEventThatChangesBetweenThePassesFailsTheExport) {
  struct Case {
    const char* name;
    Bytes before;
    Bytes after;
    const char* change;
  };
  const Bytes unparsable{1, 2, 3};
  // Parses, but has windows on channels 0 and 1, unlike numbered_event's single channel 0.
  const Bytes on_channel_1 = telkv3_packet({{0, 1, {1, 2}}, {1, 1, {3, 4}}});
  const Case cases[] = {
      {"kept, then left out", numbered_event(5), unparsable, "exported in the first pass, left out in the second"},
      {"left out, then kept", unparsable, numbered_event(5), "left out in the first pass, exported in the second"},
      {"other channels", numbered_event(5), on_channel_1, "has other channels in the second pass than in the first"},
  };
  for (const Case& c : cases) {
    for (const Config& config : CONFIGS) {
      const std::string where = std::string(c.name) + ", " + describe(config);
      TempDir tmp;
      // The first file reads chunk 1 only, the second chunk 0, which changes.
      const fs::path acq = make_run12(tmp.path(), {10, 10});
      // Chunk 0 with `fifth` as its event 5. The index file is rewritten in place: its size, and so
      // the event count that a walk of the chunks finds, stays the same throughout.
      auto chunk_with = [&](const Bytes& fifth) {
        Bytes data;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> records;
        for (std::uint32_t i = 0; i < 10; ++i) {
          const Bytes ev = i == 5 ? fifth : numbered_event(i);
          // Each record is a byte offset into 0.bin and a size.
          records.emplace_back(static_cast<std::uint32_t>(data.size()), static_cast<std::uint32_t>(ev.size()));
          data.insert(data.end(), ev.begin(), ev.end());
        }
        write_file(acq / "0.bin", data);
        const Bytes index = testing::index_bytes(records);
        // Opening with in | out does not truncate, so the index file is overwritten in place.
        std::fstream idx(acq / "0.idx", std::ios::in | std::ios::out | std::ios::binary);
        idx.write(reinterpret_cast<const char*>(index.data()), static_cast<std::streamsize>(index.size()));
      };
      chunk_with(c.before);
      const fs::path out = tmp.path() / "out";
      fs::create_directory(out);
      ExportOptions o = options_for(config);
      o.kept_record_bytes = 0;  // every event is read again in the second pass
      // The first file is written whole; the second file's event 5 changes between its passes.
      o.between_passes = [&](std::uint64_t k) {
        // Only before file 1, the second output file, does chunk 0 change, between its two passes.
        if (k == 1) chunk_with(c.after);
      };
      // 1000 copies of event 10 from chunk 1 fill the first file. Events 0 to 9 then form the
      // second, with event 5 at position 5.
      std::vector<std::uint64_t> indices(1000, 10);
      for (std::uint64_t i = 0; i < 10; ++i) indices.push_back(i);
      auto r = run_export(acq, indices, out, std::nullopt, o);
      ASSERT_FALSE(r.has_value()) << where;
      EXPECT_EQ(r.error().kind, ExportError::Kind::Acquisition) << where;
      EXPECT_EQ(r.error().message(), "error occurred while accessing acquisition");
      EXPECT_NE(r.error().detail.find("event 5 (position 5 of \"run12 (chunk 1).csv\")"), std::string::npos)
          << r.error().detail;
      EXPECT_NE(r.error().detail.find(c.change), std::string::npos) << where << ": " << r.error().detail;
      // The failed second file is removed; only the first, finished before the change, remains.
      EXPECT_EQ(names_in(out), (std::set<std::string>{"run12 (chunk 0).csv"})) << where;
    }
  }
}

// A path ending in ".." names the directory it leads to: the files take that directory's name.
TEST(ExportDriver, PathEndingInDotDotTakesTheRealName) {
  TempDir tmp;
  const fs::path acq = make_run12(tmp.path(), {3});
  fs::create_directory(acq / "sub");
  const fs::path out = tmp.path() / "out";
  fs::create_directory(out);
  auto r = run_export(acq / "sub" / "..", {0}, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(names_in(out), std::set<std::string>{"run12 (chunk 0).csv"});
}

TEST(ExportDriver, PermissionDenied) {
  // A directory we may not write into, and a file of the name that we may not write (in a
  // directory we may write into: it keeps its protection rather than being replaced).
  for (bool read_only_file : {false, true}) {
    TempDir tmp;
    const fs::path acq = make_run12(tmp.path(), {3});
    const fs::path out = tmp.path() / "out";
    fs::create_directory(out);
    // Everyone gets full access to the temporary directory and the acquisition, so an unprivileged
    // child can still read the input.
    fs::permissions(tmp.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(acq, fs::perms::all, fs::perm_options::add);
    // Lets anyone list and enter out, but nobody write into it.
    const auto read_and_enter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    if (read_only_file) {
      fs::permissions(out, fs::perms::all);
      write_file(out / "run12 (chunk 0).csv", "kept");
      // The existing file becomes read-only inside a directory that stays writable.
      fs::permissions(out / "run12 (chunk 0).csv", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    } else {
      fs::permissions(out, read_and_enter);
    }
    // The child drops root, since root is not held back by these permission bits.
    const int kind = in_unprivileged_child([&] {
      auto r = run_export(acq, {0}, out);
      return r ? 0 : 10 + static_cast<int>(r.error().kind);
    });
    EXPECT_EQ(kind, 10 + static_cast<int>(ExportError::Kind::AccessDenied)) << read_only_file;
    if (read_only_file) {
      EXPECT_EQ(names_in(out), (std::set<std::string>{"run12 (chunk 0).csv"}));
      EXPECT_EQ(content_of(out / "run12 (chunk 0).csv"), "kept");
    } else {
      EXPECT_TRUE(names_in(out).empty());
    }
  }
}

TEST(ExportDriver, ChunkFileName) {
  // The acquisition name and the file number, with spaces in the name kept as given.
  EXPECT_EQ(chunk_file_name("run12", 0), "run12 (chunk 0).csv");
  EXPECT_EQ(chunk_file_name("a b", 17), "a b (chunk 17).csv");
}

}  // namespace
}  // namespace tavroacq
