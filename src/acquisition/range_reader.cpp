#include "acquisition/range_reader.h"

#include <algorithm>

#include "common/interruption.h"

namespace tavroacq {

FlatBuffer<std::uint8_t>& thread_read_buffer(const RangeLimits& limits) {
  thread_local FlatBuffer<std::uint8_t> buffer;
  if (buffer.capacity() > 2 * limits.max_span_bytes) buffer = FlatBuffer<std::uint8_t>();
  return buffer;
}

RangeReader::RangeReader(const Acquisition& acquisition, std::vector<std::uint64_t> counts, std::uint64_t start,
                         std::uint64_t stop, FlatBuffer<std::uint8_t>& buffer, RangeLimits limits)
    : acquisition_(&acquisition),
      counts_(std::move(counts)),
      limits_(limits),
      index_(start),
      stop_(stop),
      bytes_(buffer) {
  // Chunk and position of `start`.
  std::uint64_t rest = start;
  while (chunk_ < counts_.size() && rest >= counts_[chunk_]) rest -= counts_[chunk_++];
  position_ = rest;
}

bool RangeReader::enter_chunk() {
  while (chunk_ < counts_.size() && position_ >= counts_[chunk_]) {
    ++chunk_;
    position_ = 0;
    file_.reset();
    records_.clear();
    records_first_ = span_end_ = 0;
  }
  return chunk_ < counts_.size();
}

std::expected<void, AcquisitionError> RangeReader::load_records() {
  const std::uint64_t left = std::min(counts_[chunk_] - position_, stop_ - index_);
  records_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, limits_.records_per_read)));
  auto got = file_->read_records(position_, records_);
  if (!got) return std::unexpected(got.error());
  // An index file truncated since the walk: the missing events are out of reach.
  if (*got == 0) return std::unexpected(file_->missing_records(position_));
  records_.resize(*got);
  records_first_ = position_;
  span_end_ = position_;  // no bytes held for these records yet
  return {};
}

// Reads the packets of the events from position_ on that one read can serve: neighbours are
// added while the span holding them stays within the cap and mostly holds packet bytes.
std::expected<void, AcquisitionError> RangeReader::load_span() {
  const std::size_t first = static_cast<std::size_t>(position_ - records_first_);
  auto within_file = [&](const ReadChunkFile::Record& r) { return r.offset + r.length <= data_size_; };
  if (!within_file(records_[first])) return std::unexpected(file_->missing_bytes(position_, records_[first], data_size_));
  std::uint64_t lo = UINT64_MAX, hi = 0, packet_bytes = 0;
  std::size_t end = first;
  for (; end < records_.size(); ++end) {
    const auto& r = records_[end];
    if (!within_file(r)) break;  // reported when its turn comes
    if (r.length == 0) continue;  // no bytes to read, wherever it points
    const std::uint64_t new_lo = std::min(lo, r.offset), new_hi = std::max(hi, r.offset + r.length);
    const std::uint64_t span = new_hi - new_lo;
    if (end > first && (span > limits_.max_span_bytes || span > 2 * (packet_bytes + r.length) + limits_.slack_bytes))
      break;
    lo = new_lo;
    hi = new_hi;
    packet_bytes += r.length;
  }
  if (hi <= lo) lo = hi = 0;  // nothing but empty packets
  bytes_.clear();  // the room is kept for the next span
  std::uint8_t* dst = bytes_.grow_by(static_cast<std::size_t>(hi - lo));
  if (hi > lo) {
    auto got = file_->read_data(lo, {dst, static_cast<std::size_t>(hi - lo)});
    if (!got) return std::unexpected(got.error());
    if (*got < hi - lo) {
      // A file truncated since it was sized: the span ends before the first packet that did not
      // arrive whole, which reports the error when its turn comes.
      data_size_ = lo + *got;
      for (std::size_t k = first; k < end; ++k)
        if (!within_file(records_[k])) {
          end = k;
          break;
        }
      if (end == first) return std::unexpected(file_->missing_bytes(position_, records_[first], data_size_));
    }
  }
  span_offset_ = lo;
  span_end_ = records_first_ + end;
  return {};
}

std::expected<std::optional<RangeEvent>, RangeError> RangeReader::next() {
  if (index_ >= stop_) return std::nullopt;
  interruption_point();
  auto fail = [&](AcquisitionError e) {
    EventPlace place{.index = index_, .chunk = chunk_, .record = position_};
    if (position_ >= records_first_ && position_ < records_first_ + records_.size()) {
      const auto& r = records_[static_cast<std::size_t>(position_ - records_first_)];
      place.offset = r.offset;
      place.length = r.length;
    }
    e.prefix(place.name());
    if (go_on_) {
      // The next event starts afresh: the chunk reopened, its records and packets read again.
      ++index_;
      ++position_;
      file_.reset();
      records_.clear();
      records_first_ = span_end_ = position_;
    } else {
      stop_ = index_;  // nothing after a failure
    }
    return std::unexpected(RangeError{std::move(e), place});
  };
  const auto out_of_reach = [](std::string why) {
    return with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds), std::move(why));
  };
  if (!enter_chunk()) return fail(out_of_reach("past the events the chunks held when they were counted"));
  if (!file_) {
    // A chunk that no longer opens: its events are out of reach, as for a walk of its own.
    auto opened = ReadChunkFile::open_with_index(*acquisition_, chunk_);
    if (!opened) return fail(out_of_reach("the chunk's files no longer open"));
    file_.emplace(std::move(*opened));
    auto size = file_->data_size();
    if (!size) return fail(size.error());
    data_size_ = *size;
    records_first_ = span_end_ = position_;
  }
  if (position_ >= records_first_ + records_.size())
    if (auto ok = load_records(); !ok) return fail(ok.error());
  if (position_ >= span_end_)
    if (auto ok = load_span(); !ok) return fail(ok.error());
  const auto& r = records_[static_cast<std::size_t>(position_ - records_first_)];
  const Packet packet = r.length == 0 ? Packet() : Packet(bytes_.data() + (r.offset - span_offset_), r.length);
  RangeEvent event{EventPlace{.index = index_, .chunk = chunk_, .record = position_, .offset = r.offset, .length = r.length},
                   packet};
  ++index_;
  ++position_;
  return event;
}

}  // namespace tavroacq
