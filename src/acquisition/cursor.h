// A reading position that moves through an acquisition event by event, remembering its chunk and
// its place in it, so that each step opens one chunk however many come before. It serves
// iteration over an acquisition that is being appended to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "acquisition.h"

namespace tavroacq {

class EventCursor {
 public:
  // The next event's place, and the place of the event the last call of next() gave or failed on.
  const EventPlace& place() const { return place_; }
  const EventPlace& taken() const { return taken_; }

  // The bytes of the event at the cursor, and the cursor moves past it. Nothing (the cursor
  // unchanged) at the end of the data as it stands now: past the last event, when the next chunk
  // does not open, or when an event of the last chunk is not all written yet. An event of an
  // earlier chunk that cannot be read gives its error, and the cursor moves past it.
  std::expected<std::optional<std::vector<std::uint8_t>>, AcquisitionError> next(const Acquisition& acquisition);

 private:
  EventPlace place_;
  EventPlace taken_;
};

}  // namespace tavroacq
