#include "acquisition/cursor.h"

#include "common/interruption.h"

namespace tavroacq {

std::expected<std::optional<std::vector<std::uint8_t>>, AcquisitionError> EventCursor::next(
    const Acquisition& acquisition) {
  auto next_chunk_opens = [&] { return ReadChunkFile::open_with_index(acquisition, place_.chunk + 1).has_value(); };
  for (;;) {
    interruption_point();  // between chunks (a run of empty ones): the cursor is where it was
    auto chunk = ReadChunkFile::open_with_index(acquisition, place_.chunk);
    if (!chunk) return std::nullopt;
    auto count = chunk->event_count();
    if (!count) return std::nullopt;
    if (place_.record < *count) {
      VectorSink sink;
      EventPlace taken = place_;
      auto got = chunk->get_counted(place_.record, sink, &taken);
      if (!got && !next_chunk_opens()) return std::nullopt;  // the last chunk: perhaps still being written
      taken_ = taken;
      ++place_.index;
      ++place_.record;
      if (!got) {
        got.error().prefix(taken_.name());
        return std::unexpected(got.error());
      }
      return std::move(sink.bytes);
    }
    if (!next_chunk_opens()) return std::nullopt;
    ++place_.chunk;
    place_.record = 0;
  }
}

}  // namespace tavroacq
