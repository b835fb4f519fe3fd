/*
 * Reads one chunk as a pair of files, N.bin for the data and N.idx for the index, where the index
 * holds one 8-byte record per event: a 32-bit little-endian offset followed by a 32-bit
 * little-endian length into the data file. The event count is the index size divided by 8.
 * get_into checks the bounds and then get_counted reads one record and its bytes with pread_full.
 * read_records and read_data serve batched reads, and missing_records and missing_bytes give the
 * errors for a file that shrank while a batch was being read. EventPlace formats where an event
 * came from.
 */
#include "acquisition/chunk.h"

#include <string>

#include "acquisition.h"

namespace tavroacq {

std::string EventPlace::name() const {
  // Gives, for example, "event 10 (chunk 2, record 2)".
  return "event " + std::to_string(index) + " (chunk " + std::to_string(chunk) + ", record " + std::to_string(record) +
         ")";
}

std::string EventPlace::describe(const Acquisition& acquisition) const {
  std::string text = name();
  // Drops the closing ")" so that the length and offset go inside the same parentheses, and the
  // final ")" closes them again.
  text.pop_back();
  return text + ": " + std::to_string(length) + " bytes at byte offset " + std::to_string(offset) + " of " +
         absolute_text(acquisition.path() / (std::to_string(chunk) + ".bin")) + ")";
}

std::expected<ReadChunkFile, AcquisitionError> ReadChunkFile::open_with_index(const Acquisition& acquisition,
                                                                              std::uint64_t n) {
  const std::string stem = std::to_string(n);
  std::filesystem::path data_path = acquisition.path() / (stem + ".bin");
  auto data = open_read_only(data_path);
  // A failure to open either file carries no OS error, and the chunk walks in Acquisition take it
  // as the end of the chunks.
  if (!data) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  std::filesystem::path index_path = acquisition.path() / (stem + ".idx");
  auto index = open_read_only(index_path);
  if (!index) return std::unexpected(AcquisitionError::Kind::InvalidPath);
  return ReadChunkFile(std::move(*data), std::move(*index), std::move(data_path), std::move(index_path));
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::event_count() const {
  auto size = index_size();
  if (!size) return std::unexpected(size.error());
  // An index of 20 bytes holds 2 events, and its trailing 4 bytes are not counted as a record.
  return *size / 8;
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::index_size() const {
  auto size = file_size(index_.get());
  if (!size)
    return std::unexpected(
        with_os_error(AcquisitionError(AcquisitionError::Kind::InvalidPath), size.error(), index_path_));
  return *size;
}

std::expected<void, AcquisitionError> ReadChunkFile::get_into(std::uint64_t index, ByteSink& sink,
                                                              EventPlace* place) const {
  auto count = event_count();
  if (!count) return std::unexpected(count.error());
  // index < size / 8 is the overflow-free form of "size >= 8 * index + 8".
  if (index >= *count)
    return std::unexpected(with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds),
                                       "record " + std::to_string(index) + " is past the end of " +
                                           absolute_text(index_path_) + ", which holds " +
                                           counted(*count, "record")));
  return get_counted(index, sink, place);
}

std::expected<void, AcquisitionError> ReadChunkFile::get_counted(std::uint64_t index, ByteSink& sink,
                                                                 EventPlace* place) const {
  using Kind = AcquisitionError::Kind;
  // A negative `got` is the negated OS error code, so -got is passed on as that code.
  const auto os_failure = [](std::int64_t got, const std::filesystem::path& path) {
    return std::unexpected(with_os_error(AcquisitionError(Kind::InvalidPath), static_cast<int>(-got), path));
  };
  const auto truncated = [](const std::filesystem::path& path) {
    return std::unexpected(with_detail(AcquisitionError(Kind::IndexOutOfBounds),
                                       absolute_text(path) + " became shorter while it was read"));
  };
  std::uint8_t rec[8];
  std::int64_t got = pread_full(index_.get(), rec, sizeof rec, index * 8);
  if (got < 0) return os_failure(got, index_path_);
  // A short read after the count was checked means the index file shrank.
  if (got != static_cast<std::int64_t>(sizeof rec)) return truncated(index_path_);
  // Both fields are at most 2^32 - 1, so offset + length below cannot overflow 64 bits.
  const std::uint64_t offset = std::uint64_t{rec[0]} | std::uint64_t{rec[1]} << 8 | std::uint64_t{rec[2]} << 16 |
                               std::uint64_t{rec[3]} << 24;
  const std::uint64_t length = std::uint64_t{rec[4]} | std::uint64_t{rec[5]} << 8 | std::uint64_t{rec[6]} << 16 |
                               std::uint64_t{rec[7]} << 24;
  if (place != nullptr) {
    place->record = index;
    place->offset = offset;
    place->length = length;
  }

  auto data_size = file_size(data_.get());
  if (!data_size)
    return std::unexpected(with_os_error(AcquisitionError(Kind::InvalidPath), data_size.error(), data_path_));
  if (offset + length > *data_size)
    return std::unexpected(with_detail(
        AcquisitionError(Kind::IndexOutOfBounds),
        "record " + std::to_string(index) + " of " + absolute_text(index_path_) + " points to bytes " +
            std::to_string(offset) + " to " + std::to_string(offset + length) + " of " + absolute_text(data_path_) +
            ", which holds " + counted(*data_size, "byte")));

  // allocate is called even for length 0, so the sink still records an empty event; a null pointer
  // is an error only when bytes must be written into it.
  std::uint8_t* dst = sink.allocate(static_cast<std::size_t>(length));
  if (length == 0) return {};
  if (dst == nullptr) throw std::bad_alloc();
  got = pread_full(data_.get(), dst, static_cast<std::size_t>(length), offset);
  if (got < 0) return os_failure(got, data_path_);
  // Fewer bytes than the record's length means the data file shrank after its size was checked.
  if (static_cast<std::uint64_t>(got) != length) return truncated(data_path_);
  return {};
}

std::expected<std::size_t, AcquisitionError> ReadChunkFile::read_records(std::uint64_t first,
                                                                         std::span<Record> out) const {
  static_assert(sizeof(Record) == 16);
  // The 8-byte records are read into the back half of `out` and widened in place from the front,
  // which never overtakes the bytes still to be read.
  auto* raw = reinterpret_cast<std::uint8_t*>(out.data()) + out.size() * 8;
  const std::int64_t got = pread_full(index_.get(), raw, out.size() * 8, first * 8);
  if (got < 0)
    return std::unexpected(
        with_os_error(AcquisitionError(AcquisitionError::Kind::InvalidPath), static_cast<int>(-got), index_path_));
  // A trailing partial record is dropped, and n may be less than out.size() when the index is
  // shorter than asked; missing_records describes that case.
  const std::size_t n = static_cast<std::size_t>(got) / 8;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* rec = raw + 8 * k;
    std::uint64_t offset = 0, length = 0;
    for (int b = 3; b >= 0; --b) {
      offset = offset << 8 | rec[b];
      length = length << 8 | rec[4 + b];
    }
    out[k] = Record{offset, length};
  }
  return n;
}

std::expected<std::uint64_t, AcquisitionError> ReadChunkFile::data_size() const {
  auto size = file_size(data_.get());
  if (!size)
    return std::unexpected(with_os_error(AcquisitionError(AcquisitionError::Kind::InvalidPath), size.error(), data_path_));
  return *size;
}

std::expected<std::size_t, AcquisitionError> ReadChunkFile::read_data(std::uint64_t offset,
                                                                      std::span<std::uint8_t> dst) const {
  const std::int64_t got = pread_full(data_.get(), dst.data(), dst.size(), offset);
  if (got < 0)
    return std::unexpected(
        with_os_error(AcquisitionError(AcquisitionError::Kind::InvalidPath), static_cast<int>(-got), data_path_));
  // The count may be less than dst.size() when the data file ends early, and the caller compares
  // it against what it needs.
  return static_cast<std::size_t>(got);
}

AcquisitionError ReadChunkFile::missing_records(std::uint64_t first) const {
  return with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds),
                     "record " + std::to_string(first) + " is no longer in " + absolute_text(index_path_) +
                         ", which became shorter while it was read");
}

AcquisitionError ReadChunkFile::missing_bytes(std::uint64_t index, const Record& r, std::uint64_t data_size) const {
  return with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds),
                     "record " + std::to_string(index) + " of " + absolute_text(index_path_) + " points to bytes " +
                         std::to_string(r.offset) + " to " + std::to_string(r.offset + r.length) + " of " +
                         absolute_text(data_path_) + ", which holds " + counted(data_size, "byte"));
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> ReadChunkFile::get(std::uint64_t index) const {
  // Reads the whole event into a fresh vector through the same bounds check as get_into.
  VectorSink sink;
  auto r = get_into(index, sink);
  if (!r) return std::unexpected(r.error());
  return std::move(sink.bytes);
}

}  // namespace tavroacq
