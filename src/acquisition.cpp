/*
 * Implements Acquisition's operations by reopening numbered chunk files on every call. Counting,
 * summing and fetching events walk chunks 0, 1, 2, … and stop at the first chunk whose files do
 * not open, so a gap in the numbering ends the acquisition. A global event index is turned into a
 * chunk and a record by subtracting each chunk's event count, either on every call (get_into) or
 * once through an EventLocator built from chunk_event_counts. Every chunk walk calls
 * interruption_point at each step.
 */
#include "acquisition.h"

#include <algorithm>

#include "acquisition/file.h"
#include "acquisition/util.h"
#include "common/interruption.h"
#include "common/text.h"

namespace tavroacq {

// The handle is built only after check_acquisition succeeds, and that check's error is passed on
// unchanged.
std::expected<Acquisition, AcquisitionError> Acquisition::open(std::filesystem::path path) {
  if (auto ok = check_acquisition(path); !ok) return std::unexpected(std::move(ok.error()));
  return Acquisition(std::move(path));
}

std::string Acquisition::name() const {
  // Final normal component after dropping repeated and trailing separators and "." components.
  std::string last;
  bool normal = false;
  bool any = false;
  for (const auto& part : path_) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") {
      // Only a "." before any other component is kept, so "runs/." and "runs/./" both yield
      // "runs", while "." alone falls through to the real path below.
      if (!any && s == ".") {  // a leading "." counts as the (non-normal) final component
        last = s;
        normal = false;
        any = true;
      }
      continue;
    }
    any = true;
    last = s;
    // The root "/" and ".." are final components that do not name the directory itself.
    normal = !(s == "/" || s == "..");
  }
  if (!normal && (last == "." || last == "..")) {
    // "." and ".." name the directory only through the path that leads there (the run opened
    // from inside its own directory): its real path holds the name.
    std::error_code ec;
    // This overload does not throw, so when the path cannot be resolved, `normal` stays false and
    // the throw below reports it.
    const std::filesystem::path real = std::filesystem::canonical(path_, ec);
    if (!ec) {
      last = real.filename().native();
      normal = !last.empty();
    }
  }
  if (!normal) throw InternalFailure("could not get acquisition name");
  if (!utf8_valid(last)) throw InternalFailure("invalid acquisition name");
  return last;
}

std::uint64_t Acquisition::chunk_count() const {
  // Nothing is opened beyond the first missing chunk, so event counts and index sizes are never
  // checked here.
  std::uint64_t n = 0;
  while (ReadChunkFile::open_with_index(*this, n)) {
    ++n;
    interruption_point();
  }
  return n;
}

std::expected<std::uint64_t, AcquisitionError> Acquisition::len() const {
  auto counts = chunk_event_counts();
  if (!counts) return std::unexpected(counts.error());
  // Any chunk's failure to report its size fails the whole sum instead of giving a partial count.
  std::uint64_t sum = 0;
  for (auto c : *counts) sum += c;
  return sum;
}

std::expected<std::vector<std::uint64_t>, AcquisitionError> Acquisition::chunk_event_counts() const {
  std::vector<std::uint64_t> counts;
  for (std::uint64_t n = 0;; ++n) {
    interruption_point();
    auto chunk = ReadChunkFile::open_with_index(*this, n);
    // A chunk that does not open ends the list normally, but a chunk that opens and whose index
    // size cannot be read is an error.
    if (!chunk) return counts;
    auto c = chunk->event_count();
    if (!c) return std::unexpected(c.error());
    counts.push_back(*c);
  }
}

std::expected<void, AcquisitionError> Acquisition::get_into(std::uint64_t index, ByteSink& sink,
                                                            EventPlace* place) const {
  // `i` is the index still to be found from chunk n on, so `index - i` is the number of events in
  // the chunks already passed. With counts 3 and 5 and index 10, i goes 10, 7, 2; chunk 2 is
  // missing, so the error says 8 events in 2 chunks.
  std::uint64_t i = index;
  for (std::uint64_t n = 0;; ++n) {
    interruption_point();
    auto chunk = ReadChunkFile::open_with_index(*this, n);
    if (!chunk) return std::unexpected(past_the_end(index, index - i, n));
    auto c = chunk->event_count();
    if (!c) return std::unexpected(c.error());
    if (i < *c) {
      EventPlace at{.index = index, .chunk = n, .record = i};
      // get_counted skips the bounds check because i < *c was just tested.
      auto r = chunk->get_counted(i, sink, &at);
      if (place != nullptr) *place = at;
      // The error's text is prefixed with the event's name and place.
      if (!r) r.error().prefix(at.name());
      return r;
    }
    i -= *c;
  }
}

AcquisitionError Acquisition::past_the_end(std::uint64_t index, std::uint64_t total, std::uint64_t chunks) const {
  return with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds),
                     "event " + std::to_string(index) + " is past the last event: " + absolute_text(path_) +
                         " holds " + counted(total, "event") + " in " + counted(chunks, "chunk"));
}

std::expected<std::vector<std::uint8_t>, AcquisitionError> Acquisition::get(std::uint64_t index) const {
  VectorSink sink;
  auto r = get_into(index, sink);
  if (!r) return std::unexpected(r.error());
  return std::move(sink.bytes);
}

std::expected<void, AcquisitionError> Acquisition::get_in_chunk(std::uint64_t chunk, std::uint64_t index,
                                                                ByteSink& sink) const {
  auto file = ReadChunkFile::open_with_index(*this, chunk);
  // Any failure to open this chunk is reported as IndexOutOfBounds, and the open error is dropped.
  if (!file) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  return file->get_into(index, sink);
}

EventLocator::EventLocator(std::vector<std::uint64_t> counts) : counts_(std::move(counts)) {
  // starts_ holds running sums. Counts {3, 0, 5} give starts {0, 3, 3} and a total of 8.
  starts_.reserve(counts_.size());
  for (auto c : counts_) {
    starts_.push_back(total_);
    total_ += c;
  }
}

std::expected<EventLocator::Position, AcquisitionError> EventLocator::locate(std::uint64_t index) const {
  // Because index < total_, starts_[0] = 0 is always at or below index, so upper_bound never
  // returns begin and n never wraps.
  if (index >= total_) return std::unexpected(AcquisitionError::Kind::IndexOutOfBounds);
  // Last chunk whose first event is at or before `index` and which holds events.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), index);
  // Among chunks sharing a start (empty ones), upper_bound lands after the last, which holds it.
  std::size_t n = static_cast<std::size_t>(it - starts_.begin()) - 1;
  // With starts {0, 3, 3}, index 3 gives upper_bound at the end, so n = 2 and the position is {2,
  // 0}, which skips the empty chunk 1.
  return Position{n, index - starts_[n]};
}

std::expected<std::string, AcquisitionError> Acquisition::metadata_str(std::uint64_t max_size) const {
  const std::filesystem::path file = path_ / "metadata.yml";
  auto failed = AcquisitionError::read_failed("failed to read metadata");
  auto bytes = read_whole_file(file, max_size);
  if (!bytes) return std::unexpected(with_os_error(std::move(failed), bytes.error(), file));
  std::string text(bytes->begin(), bytes->end());
  if (const std::size_t valid = utf8_valid_prefix(text); valid != text.size()) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The first byte past the valid prefix is reported as two lowercase hex digits, together with
    // its position in the text.
    const auto byte = static_cast<unsigned char>(text[valid]);
    return std::unexpected(with_detail(std::move(failed), absolute_text(file) + " is not UTF-8 text: byte 0x" +
                                                              kHex[byte >> 4] + kHex[byte & 15] +
                                                              text_position(text, valid) + " is not valid UTF-8"));
  }
  return text;
}

}  // namespace tavroacq
