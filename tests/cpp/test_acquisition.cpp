/*
 * Tests how acquisitions open, get their names and read their events. Each test builds a directory
 * layout in a TempDir with write_file, write_chunk and index_bytes, opens it, and checks results
 * against tables of cases. Chunk n is the pair n.bin (event data) and n.idx (records of 8 bytes,
 * an offset and a length). A chunk walk gives the chunk count and the event total; get, get_into,
 * get_in_chunk and EventFetcher must agree with it event for event. Several tests depend on
 * process-wide state: the current directory (InDirectory) and the count of open descriptors.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <tuple>

#include "acquisition.h"
#include "acquisition/fetcher.h"
#include "acquisition/util.h"
#include "test_support.h"

namespace tavroacq {
namespace {

using testing::Bytes;
using testing::index_bytes;
using testing::TempDir;
using testing::write_chunk;
using testing::write_file;
namespace fs = std::filesystem;

// Throws instead of returning the expected, so a test that cannot even open its layout stops
// there; gtest reports the uncaught exception as a failure of that test.
Acquisition open_ok(const fs::path& p) {
  auto acq = Acquisition::open(p);
  if (!acq) throw std::runtime_error("open failed: " + p.string());
  return *acq;
}

// Every byte of the event is `tag`, so the first byte of whatever a read returns tells which event
// it was (ChunkWalk compares (*got)[0]).
Bytes ev(std::uint8_t tag, std::size_t len) { return Bytes(len, tag); }

// Makes `dir` the current directory for the scope.
class InDirectory {
 public:
  // previous_ is initialised before the body changes directory, so the destructor always returns
  // to the directory that was current at construction. The change affects every relative path in
  // the process while the object lives.
  explicit InDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(previous_); }
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path previous_;
};

// A path counts when metadata.yml is reachable under it. A directory of that name is enough
// ("meta_dir"), and links are followed ("link_to_good"), but a dangling link is not enough.
TEST(IsAcquisition, Cases) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "good");
  write_file(root / "good" / "metadata.yml", "");
  fs::create_directory(root / "no_meta");
  write_file(root / "file", "x");
  fs::create_directory(root / "dangling");
  fs::create_symlink(root / "nowhere", root / "dangling" / "metadata.yml");
  fs::create_directory(root / "meta_dir");
  fs::create_directory(root / "meta_dir" / "metadata.yml");
  fs::create_directory_symlink(root / "good", root / "link_to_good");

  const std::pair<const char*, bool> cases[] = {
      {"good", true},     {"no_meta", false},   {"file", false},       {"missing", false},
      {"dangling", false}, {"meta_dir", true}, {"link_to_good", true},
  };
  // is_acquisition and open must give the same answer for every row.
  for (auto [name, expected] : cases) {
    EXPECT_EQ(is_acquisition(root / name), expected) << name;
    EXPECT_EQ(Acquisition::open(root / name).has_value(), expected) << name;
  }
  auto bad = Acquisition::open(root / "missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), AcquisitionError::Kind::InvalidPath);
}

// Why a path is not an acquisition: the errno of the status query that failed, and its path.
TEST(IsAcquisition, OpenSaysWhyNot) {
  TempDir tmp;
  const fs::path root = tmp.path();
  fs::create_directory(root / "no_meta");
  write_file(root / "file", "x");
  // Each row holds the path opened, the errno expected and the path whose status query failed.
  // "file/sub" fails with ENOTDIR because a component is a regular file. "no_meta" exists, so the
  // failure names the metadata.yml inside it.
  const std::tuple<fs::path, int, fs::path> cases[] = {
      {root / "missing", ENOENT, root / "missing"},
      {root / "file", ENOTDIR, root / "file"},
      {root / "file" / "sub", ENOTDIR, root / "file" / "sub"},
      {root / "no_meta", ENOENT, root / "no_meta" / "metadata.yml"},
  };
  for (const auto& [path, err, failing] : cases) {
    auto r = Acquisition::open(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error(), AcquisitionError::Kind::InvalidPath) << path;
    EXPECT_EQ(r.error().message(), "Invalid path") << path;
    EXPECT_EQ(r.error().os_error, err) << path;
    EXPECT_EQ(r.error().path, failing.native()) << path;
  }
  // A relative path is reported as the full path the operating system was given.
  InDirectory here(root);
  // "~" is not expanded: it is an ordinary directory name under the current directory.
  auto relative = Acquisition::open("~/x");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().path, (root / "~/x").native());
}

TEST(ListAcquisitions, KeepsOnlyAcquisitions) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "acq");
  write_file(tmp.path() / "acq" / "metadata.yml", "");
  fs::create_directory(tmp.path() / "other");
  write_file(tmp.path() / "plain", "x");
  // Of the three entries only "acq" has metadata.yml. A missing path or a plain file gives an
  // empty list, not an error.
  auto found = list_acquisitions(tmp.path());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path(), tmp.path() / "acq");
  EXPECT_TRUE(list_acquisitions(tmp.path() / "missing").empty());
  EXPECT_TRUE(list_acquisitions(tmp.path() / "plain").empty());
  EXPECT_TRUE(list_acquisitions(tmp.path() / "acq").empty());  // root itself is never a candidate
}

TEST(AcquisitionName, Cases) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "runs" / "a1");
  write_file(tmp.path() / "runs" / "a1" / "metadata.yml", "");
  // metadata.yml in the temp root and in runs lets the paths that resolve to those directories
  // (the ".." rows) open as acquisitions too.
  write_file(tmp.path() / "metadata.yml", "");
  write_file(tmp.path() / "runs" / "metadata.yml", "");
  fs::create_directory_symlink(tmp.path() / "runs" / "a1", tmp.path() / "link");
  const std::string base = tmp.path().string();
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {base + "/runs/a1", "a1"},
      {base + "/runs/a1/", "a1"},
      {base + "/runs/a1/.", "a1"},
      {base + "//runs//a1//", "a1"},
      {base + "/runs/a1/..", "runs"},
      {base + "/runs/a1/../.", "runs"},
      // ".." is resolved by the operating system: the parent of the link's target.
      {base + "/link/..", "runs"},
  };
  for (const auto& [path, expected] : cases) {
    auto acq = Acquisition::open(path);
    ASSERT_TRUE(acq) << path;
    // Rows with no expected name must make name() throw InternalFailure with that exact message.
    if (expected) {
      EXPECT_EQ(acq->name(), *expected) << path;
    } else {
      try {
        (void)acq->name();
        ADD_FAILURE() << path << " should fail";
      } catch (const InternalFailure& e) {
        EXPECT_STREQ(e.what(), "could not get acquisition name") << path;
      }
    }
  }
  // "." relative to the current directory: the run opened from inside its own directory. The
  // other names are taken from the path as given, links unresolved.
  {
    // Opening "." or "./" from inside a1 still gives "a1", so the name comes from the directory
    // the path denotes, not from its last literal component.
    InDirectory here(tmp.path() / "runs" / "a1");
    auto dot = Acquisition::open(".");
    auto dot_slash = Acquisition::open("./");
    auto up = Acquisition::open("..");
    ASSERT_TRUE(dot && dot_slash && up);
    EXPECT_EQ(dot->name(), "a1");
    EXPECT_EQ(dot_slash->name(), "a1");
    EXPECT_EQ(up->name(), "runs");
  }
  // The inner block has already restored the previous directory. This one holds until the end of
  // the test.
  InDirectory here(tmp.path());
  auto rel = Acquisition::open("runs/a1/");
  auto linked = Acquisition::open("link");
  ASSERT_TRUE(rel && linked);
  EXPECT_EQ(rel->name(), "a1");
  // Opened by its own name, the link keeps that name: the target "a1" is not used.
  EXPECT_EQ(linked->name(), "link");
}

TEST(AcquisitionName, NotUtf8) {
  TempDir tmp;
  // Byte 0xFF cannot occur in UTF-8. Opening still succeeds; only name() fails.
  const fs::path dir = tmp.path() / std::string("bad\xff");
  fs::create_directory(dir);
  write_file(dir / "metadata.yml", "");
  try {
    (void)open_ok(dir).name();
    ADD_FAILURE() << "should fail";
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "invalid acquisition name");
  }
}

// One acquisition layout per row: chunk files written (or left out), then the expected walk.
struct WalkCase {
  const char* name;
  // Per chunk number: events (nullopt: write no chunk), plus per-chunk tweaks below.
  std::vector<std::optional<std::vector<Bytes>>> chunks;
  std::vector<std::pair<unsigned, std::string>> raw_index;  // chunk → index file bytes override
  std::vector<unsigned> missing_index;                      // chunks whose index file is absent
  // Expected chunk_count() and len(): chunks found by the walk, and events in them.
  std::uint64_t chunk_count;
  std::uint64_t len;
  // Expected get(i) results in order: the event's first byte (tag), or nullopt for IndexOutOfBounds.
  std::vector<std::optional<std::uint8_t>> gets;
};

TEST(ChunkWalk, Cases) {
  // "gap at chunk 2": the walk stops at the first missing chunk, so chunk 3 counts for nothing (2
  // chunks, 2 events). An empty chunk in the middle does not stop it ("sizes 3, 0, 2"). Without
  // 0.idx there are no chunks at all. An index of 7 bytes holds no whole record, so the chunk
  // counts but holds 0 events.
  const std::vector<WalkCase> cases = {
      {"only metadata", {}, {}, {}, 0, 0, {std::nullopt}},
      {"one chunk", {std::vector<Bytes>{ev(1, 3), ev(2, 4)}}, {}, {}, 1, 2, {1, 2, std::nullopt}},
      {"sizes 3, 0, 2",
       {std::vector<Bytes>{ev(1, 1), ev(2, 1), ev(3, 1)}, std::vector<Bytes>{}, std::vector<Bytes>{ev(4, 2), ev(5, 2)}},
       {}, {}, 3, 5, {1, 2, 3, 4, 5, std::nullopt}},
      {"gap at chunk 2",
       {std::vector<Bytes>{ev(1, 1)}, std::vector<Bytes>{ev(2, 1)}, std::nullopt, std::vector<Bytes>{ev(3, 1)}},
       {}, {}, 2, 2, {1, 2, std::nullopt}},
      {"chunk 0 without index", {std::vector<Bytes>{ev(1, 1)}, std::vector<Bytes>{ev(2, 1)}}, {}, {0}, 0, 0,
       {std::nullopt}},
      {"partial record counts for nothing (7 bytes)", {std::vector<Bytes>{ev(1, 1)}}, {{0, std::string(7, '\0')}},
       {}, 1, 0, {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp.path() / "metadata.yml", "");
    for (unsigned n = 0; n < c.chunks.size(); ++n) {
      if (c.chunks[n]) write_chunk(tmp.path(), n, *c.chunks[n]);
    }
    // The overrides run after write_chunk so that they replace or remove the index it wrote.
    for (const auto& [n, bytes] : c.raw_index) write_file(tmp.path() / (std::to_string(n) + ".idx"), bytes);
    for (unsigned n : c.missing_index) fs::remove(tmp.path() / (std::to_string(n) + ".idx"));
    const Acquisition acq = open_ok(tmp.path());
    EXPECT_EQ(acq.chunk_count(), c.chunk_count);
    ASSERT_EQ(acq.len().value(), c.len);
    auto counts = acq.chunk_event_counts().value();
    // The locator maps a global event number to chunk and record from the walk's per-chunk counts.
    // Reading at its position must return the same bytes as get(i), and it must find nothing
    // wherever get fails.
    EventLocator locator(counts);
    EXPECT_EQ(locator.total(), c.len);
    for (std::size_t i = 0; i < c.gets.size(); ++i) {
      auto got = acq.get(i);
      auto pos = locator.locate(i);
      if (c.gets[i]) {
        ASSERT_TRUE(got) << "event " << i;
        ASSERT_FALSE(got->empty());
        EXPECT_EQ((*got)[0], *c.gets[i]) << "event " << i;
        ASSERT_TRUE(pos);
        VectorSink sink;
        ASSERT_TRUE(acq.get_in_chunk(pos->chunk, pos->index, sink));
        EXPECT_EQ(sink.bytes, *got);
      } else {
        ASSERT_FALSE(got) << "event " << i;
        EXPECT_EQ(got.error(), AcquisitionError::Kind::IndexOutOfBounds);
        EXPECT_FALSE(pos);
      }
    }
  }
}

// Index records against a fixed data file: each row is one index file and the expected gets.
struct RecordCase {
  const char* name;
  std::string index;  // raw index file bytes
  std::vector<std::optional<Bytes>> gets;  // nullopt: IndexOutOfBounds
};

// Returned as a string so that raw bytes can be appended, as in the 15-byte row.
std::string idx(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
  Bytes b = index_bytes(records);
  return std::string(b.begin(), b.end());
}

Bytes range(std::uint8_t from, std::uint8_t to) {
  Bytes out;
  // Byte values equal their offsets in range(0, 16), so any slice names its own position.
  for (unsigned v = from; v < to; ++v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

TEST(ReadChunkFile, RecordCases) {
  const Bytes data = range(0, 16);
  // The data file holds 16 bytes. {12, 4} ends exactly at 16 and is read; {12, 5} would end at 17
  // and is refused. A zero length is accepted at offset 16 but not at 17. The 7 bytes after the
  // record in the 15-byte index are ignored. The raw row is offset 12 and length 4 as
  // little-endian 32-bit fields. With 0xFFFFFFFF for both fields, offset plus length exceeds 32
  // bits yet must still read as out of bounds.
  const std::vector<RecordCase> cases = {
      {"two events, then past the end", idx({{0, 10}, {10, 6}}), {range(0, 10), range(10, 16), std::nullopt}},
      {"ends exactly at the data end / one byte past", idx({{12, 4}, {12, 5}}), {range(12, 16), std::nullopt}},
      {"zero length anywhere up to the end", idx({{5, 0}, {16, 0}, {17, 0}}), {Bytes{}, Bytes{}, std::nullopt}},
      {"15-byte index: one whole record", idx({{1, 2}}) + std::string(7, '\x01'), {range(1, 3), std::nullopt}},
      {"overlapping and repeated", idx({{0, 8}, {4, 8}, {0, 8}}), {range(0, 8), range(4, 12), range(0, 8)}},
      {"record bytes 10 00 00 00 04 00 00 00", std::string("\x0c\0\0\0\x04\0\0\0", 8), {range(12, 16)}},
      {"huge length does not overflow", idx({{0xFFFFFFFF, 0xFFFFFFFF}}), {std::nullopt}},
      {"empty index", "", {std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp.path() / "metadata.yml", "");
    write_file(tmp.path() / "0.bin", data);
    write_file(tmp.path() / "0.idx", c.index);
    const Acquisition acq = open_ok(tmp.path());
    auto chunk = ReadChunkFile::open_with_index(acq, 0);
    ASSERT_TRUE(chunk);
    for (std::size_t i = 0; i < c.gets.size(); ++i) {
      auto got = chunk->get(i);
      if (c.gets[i]) {
        ASSERT_TRUE(got) << "index " << i;
        EXPECT_EQ(*got, *c.gets[i]) << "index " << i;
      } else {
        ASSERT_FALSE(got) << "index " << i;
        EXPECT_EQ(got.error(), AcquisitionError::Kind::IndexOutOfBounds) << "index " << i;
      }
    }
    EXPECT_FALSE(chunk->get(~std::uint64_t{0}));  // 8 * index would overflow
  }
}

TEST(ReadChunkFile, SeesTheFilesAsTheyAreAtEachCall) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", "");
  write_chunk(tmp.path(), 0, {ev(7, 100)});
  const Acquisition acq = open_ok(tmp.path());
  auto chunk = ReadChunkFile::open_with_index(acq, 0);
  ASSERT_TRUE(chunk);
  ASSERT_TRUE(chunk->get(0));
  // Another process truncates the data file under an open reader: an error, never a fault.
  ASSERT_EQ(::truncate((tmp.path() / "0.bin").c_str(), 40), 0);
  auto after = chunk->get(0);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), AcquisitionError::Kind::IndexOutOfBounds);
  // A read through the acquisition, which opens the files anew, sees the same truncation.
  EXPECT_EQ(acq.get(0).error(), AcquisitionError::Kind::IndexOutOfBounds);
}

TEST(ReadChunkFile, OpenFailures) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", "");
  write_file(tmp.path() / "0.bin", "abc");
  fs::create_directory(tmp.path() / "1.bin");
  write_file(tmp.path() / "1.idx", "");
  const Acquisition acq = open_ok(tmp.path());
  // The descriptor count is taken after open_ok, so only descriptors opened by open_with_index can
  // change it.
  const int before = testing::open_fd_count();
  auto missing_index = ReadChunkFile::open_with_index(acq, 0);
  ASSERT_FALSE(missing_index);
  EXPECT_EQ(missing_index.error(), AcquisitionError::Kind::InvalidPath);
  EXPECT_EQ(testing::open_fd_count(), before);  // the data file was closed again
  // Chunk 2 has neither file.
  EXPECT_FALSE(ReadChunkFile::open_with_index(acq, 2));
}

TEST(Acquisition, DirectoryAsIndexFileFailsLen) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", "");
  write_file(tmp.path() / "0.bin", "abc");
  fs::create_directory(tmp.path() / "0.idx");  // opens read-only, but has no size to map
  const Acquisition acq = open_ok(tmp.path());
  // Counting chunks only sees that the files exist; reading the directory as an index is what
  // fails, both for len and for get.
  EXPECT_EQ(acq.chunk_count(), 1u);
  EXPECT_EQ(acq.len().error(), AcquisitionError::Kind::InvalidPath);
  EXPECT_EQ(acq.get(0).error(), AcquisitionError::Kind::InvalidPath);
}

// What an event read that fails says: the same through a walk per event (get) and through one
// walk for many (EventFetcher), and the message stays the kind's own.
TEST(ErrorContext, EventReads) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  write_file(dir / "metadata.yml", "");
  write_file(dir / "0.bin", range(0, 16));
  // The third record points to bytes 10 to 110 of a 16-byte file. It still counts as an event, so
  // chunk 0 holds 3 events.
  write_file(dir / "0.idx", idx({{0, 10}, {10, 6}, {10, 100}}));
  write_file(dir / "1.bin", "");
  // 12 bytes hold one whole record {0, 0}, valid even over the empty 1.bin, plus 4 leftover bytes.
  // That makes event 3 and a total of 4.
  write_file(dir / "1.idx", std::string(12, '\0'));  // one record and a partial one
  const std::string abs = dir.native();
  const std::tuple<std::uint64_t, AcquisitionError::Kind, std::string> cases[] = {
      {2, AcquisitionError::Kind::IndexOutOfBounds,
       "event 2 (chunk 0, record 2): record 2 of " + abs + "/0.idx points to bytes 10 to 110 of " + abs +
           "/0.bin, which holds 16 bytes"},
      {4, AcquisitionError::Kind::IndexOutOfBounds,
       "event 4 is past the last event: " + abs + " holds 4 events in 2 chunks"},
  };
  const Acquisition acq = open_ok(dir);
  auto fetcher = EventFetcher::walk(acq);
  ASSERT_TRUE(fetcher);
  for (const auto& [index, kind, detail] : cases) {
    VectorSink sink;
    auto walked = acq.get_into(index, sink);
    auto fetched = fetcher->fetch(index, sink);
    // The walk per event and the fetcher's single walk must report identical kind, message, detail
    // and errno.
    for (const auto* r : {&walked, &fetched}) {
      ASSERT_FALSE(*r) << index;
      EXPECT_EQ(r->error(), kind) << index;
      EXPECT_EQ(r->error().message(), "Index out of bounds") << index;
      EXPECT_EQ(r->error().detail, detail) << index;
      EXPECT_EQ(r->error().os_error, 0) << index;
    }
  }
  // A successful read says where the event came from, for the errors of its parsing.
  VectorSink sink;
  EventPlace place;
  // On success the place records chunk, record, size and offset, so that a later parsing error can
  // name them.
  ASSERT_TRUE(fetcher->fetch(3, sink, &place));
  EXPECT_EQ(place.describe(acq), "event 3 (chunk 1, record 0: 0 bytes at byte offset 0 of " + abs + "/1.bin)");
  ASSERT_TRUE(acq.get_into(1, sink, &place));
  EXPECT_EQ(place.describe(acq), "event 1 (chunk 0, record 1: 6 bytes at byte offset 10 of " + abs + "/0.bin)");

  // A system call that fails names its file and errno.
  fs::remove(dir / "0.idx");
  // The fetcher walked earlier. Replacing 0.idx with a directory now makes len() fail while
  // re-reading, with EISDIR and the absolute path of the index.
  fs::create_directory(dir / "0.idx");
  auto len = acq.len();
  ASSERT_FALSE(len);
  EXPECT_EQ(len.error(), AcquisitionError::Kind::InvalidPath);
  EXPECT_EQ(len.error().os_error, EISDIR);
  EXPECT_EQ(len.error().path, abs + "/0.idx");
}

TEST(Acquisition, NoDescriptorOutlivesACall) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", "");
  write_chunk(tmp.path(), 0, {ev(1, 10), ev(2, 10)});
  write_file(tmp.path() / "1.bin", "short");
  // The record asks for 100 bytes of a 5-byte file: it counts as event 2, but reading it fails.
  write_file(tmp.path() / "1.idx", index_bytes({{0, 100}}));
  const Acquisition acq = open_ok(tmp.path());
  const int before = testing::open_fd_count();
  // With four calls per round over 3000 rounds, a single descriptor left open by any call would
  // change the count by thousands.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(acq.get(i % 2));
    ASSERT_FALSE(acq.get(2));  // points past the data
    ASSERT_FALSE(acq.get(3));  // beyond the last event
    ASSERT_EQ(acq.len().value(), 3u);
  }
  EXPECT_EQ(testing::open_fd_count(), before);
}

}  // namespace
}  // namespace tavroacq
