// One chunk of an acquisition: the data file of raw event packets and the index file of 8-byte
// (offset, length) records that locate them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "acquisition/file.h"
#include "error.h"

namespace tavroacq {

class Acquisition;

// Where a fetched event's bytes go: the caller allocates the destination (a std::vector, or a
// Python bytes object) once the length is known, so the bytes are read straight into it.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Returns a buffer of `len` writable bytes, or nullptr when allocation failed.
  virtual std::uint8_t* allocate(std::size_t len) = 0;
};

class VectorSink final : public ByteSink {
 public:
  std::vector<std::uint8_t> bytes;
  std::uint8_t* allocate(std::size_t len) override {
    bytes.resize(len);
    return bytes.data();
  }
};

// Where an event was read from: what a person needs to find it again in the files.
struct EventPlace {
  std::uint64_t index = 0;   // global index
  std::uint64_t chunk = 0;
  std::uint64_t record = 0;  // index within the chunk: the record's number in the index file
  std::uint64_t offset = 0;  // the event's first byte in the data file
  std::uint64_t length = 0;

  // "event 7 (chunk 1, record 3)", for errors whose context already names the files.
  std::string name() const;
  // "event 7 (chunk 1, record 3: 48 bytes at byte offset 120 of /data/run_7/1.bin)"
  std::string describe(const Acquisition& acquisition) const;
};

class ReadChunkFile {
 public:
  // Fails with a bare InvalidPath: a chunk that does not open ends the chunk sequence, which is
  // no error, so nothing is spent on describing it.
  static std::expected<ReadChunkFile, AcquisitionError> open_with_index(const Acquisition& acquisition,
                                                                        std::uint64_t n);

  // Number of whole 8-byte records in the index file right now.
  std::expected<std::uint64_t, AcquisitionError> event_count() const;
  // Size of the index file right now, in bytes.
  std::expected<std::uint64_t, AcquisitionError> index_size() const;

  // Event `index` of this chunk. Sizes are taken at each call; a file truncated while we read
  // yields IndexOutOfBounds, never a fault.
  std::expected<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;
  // Errors name the chunk's files; `place`, when given, receives the record's offset and length
  // once the record has been read.
  std::expected<void, AcquisitionError> get_into(std::uint64_t index, ByteSink& sink,
                                                 EventPlace* place = nullptr) const;
  // The same, for an `index` below a count this object's event_count() has just given: the index
  // file is not sized again. A file truncated since still yields IndexOutOfBounds.
  std::expected<void, AcquisitionError> get_counted(std::uint64_t index, ByteSink& sink,
                                                    EventPlace* place = nullptr) const;

  // For reading many events with few system calls: index records, then spans of the data file.
  struct Record {
    std::uint64_t offset;
    std::uint64_t length;
  };
  // Records first, first + 1, ... into `out` with one read; how many were there (fewer than
  // out.size() when the index file ends early).
  std::expected<std::size_t, AcquisitionError> read_records(std::uint64_t first, std::span<Record> out) const;
  std::expected<std::uint64_t, AcquisitionError> data_size() const;
  // Bytes at `offset` into `dst` with one positioned read; how many (fewer at the end of the file).
  std::expected<std::size_t, AcquisitionError> read_data(std::uint64_t offset, std::span<std::uint8_t> dst) const;
  // The errors of such reads, naming the files: record `first` is not there (the index file
  // shrank), or record `index` points past the `data_size` bytes the data file holds.
  AcquisitionError missing_records(std::uint64_t first) const;
  AcquisitionError missing_bytes(std::uint64_t index, const Record& r, std::uint64_t data_size) const;

 private:
  ReadChunkFile(UniqueFd data, UniqueFd index, std::filesystem::path data_path, std::filesystem::path index_path)
      : data_(std::move(data)),
        index_(std::move(index)),
        data_path_(std::move(data_path)),
        index_path_(std::move(index_path)) {}
  UniqueFd data_;
  UniqueFd index_;
  // Kept for error contexts only.
  std::filesystem::path data_path_;
  std::filesystem::path index_path_;
};

}  // namespace tavroacq
