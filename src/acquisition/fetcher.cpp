/*
 * Maps a global event index to its chunk and record through a locator built from one walk's
 * per-chunk counts. The last chunk opened stays open, so later fetches in the same chunk reuse its
 * file handles.
 */
#include "acquisition/fetcher.h"

namespace tavroacq {

std::expected<EventFetcher, AcquisitionError> EventFetcher::walk(const Acquisition& acquisition) {
  auto counts = acquisition.chunk_event_counts();
  if (!counts) return std::unexpected(counts.error());
  return EventFetcher(acquisition, std::move(*counts));
}

std::expected<void, AcquisitionError> EventFetcher::fetch(std::uint64_t index, ByteSink& sink, EventPlace* place) {
  auto at = locator_.locate(index);
  if (!at) return std::unexpected(acquisition_->past_the_end(index, locator_.total(), chunks_));
  EventPlace where{.index = index, .chunk = at->chunk, .record = at->index};
  if (!open_ || open_chunk_ != at->chunk) {
    // Emptied before reopening: if the open fails, no chunk stays recorded as open, and the next
    // fetch tries to open again.
    open_.reset();
    // A chunk that no longer opens: the event is out of reach, as for a walk of its own.
    auto chunk = ReadChunkFile::open_with_index(*acquisition_, at->chunk);
    if (!chunk)
      return std::unexpected(with_detail(AcquisitionError(AcquisitionError::Kind::IndexOutOfBounds),
                                         where.name() + ": the chunk's files no longer open"));
    open_.emplace(std::move(*chunk));
    open_chunk_ = at->chunk;
  }
  auto r = open_->get_into(at->index, sink, &where);
  // Filled even when the read fails, with the offset and length get_into set once the record was
  // read.
  if (place != nullptr) *place = where;
  if (!r) r.error().prefix(where.name());
  return r;
}

}  // namespace tavroacq
