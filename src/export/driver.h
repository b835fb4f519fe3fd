// The CSV export of chosen events of an acquisition: the indices cut into chunks, one file per
// chunk. Each file takes two passes over its events, so that memory does not grow with the number
// of events: the first reads, parses and corrects every event only to learn the file's channel
// list (the header and every row's columns follow from it), the second reads them again and
// writes their rows. Both passes run on a set of worker threads; the rows reach the file in event
// order, so the bytes do not depend on the number of workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "acquisition.h"
#include "acquisition/chunk.h"
#include "calibration.h"
#include "error.h"

namespace tavroacq {

// "<acquisition name> (chunk <k>).csv"
std::string chunk_file_name(const std::string& acquisition_name, std::uint64_t k);

// Each worker keeps a few MiB of buffers: far more workers than cores would only take memory.
inline constexpr std::size_t MAX_EXPORT_WORKERS = 256;

// An event that the export left out of its file, and why.
struct LeftOut {
  enum class Why : std::uint8_t { Unreadable, Unparsable, DoesNotFit };
  std::uint64_t index = 0;  // in the acquisition
  Why why = Why::Unreadable;
  // Unreadable: the read error, whose context names the event. Unparsable: the parsing error, its
  // context naming the event, its bytes and where they lie. DoesNotFit: what the table lacks.
  AcquisitionError read{AcquisitionError::Kind::Unknown};
  ParsingError parse{ParsingError::Kind::Unknown};
  CorrectionError correction;
  EventPlace place;  // where the event was read from (DoesNotFit)

  // "could not be read: Index out of bounds (event 9 is past the last event: ...)": the fixed
  // text, then what the error's context says.
  std::string reason() const;
};

struct ExportOptions {
  // Threads that read, parse and format events: at least one, at most one per event and
  // MAX_EXPORT_WORKERS. The calling thread is the first; the others are the export's own, started
  // and joined within the call.
  std::size_t workers = 1;
  // Called on the calling thread (between its tasks) about every `tick_interval` while the export
  // runs, and once more after the last file is complete, with the events done so far (of all
  // files) and their total.
  // Returning false cancels the export: workers stop after the events in their hands, finished
  // files stay, the unfinished ones are removed.
  std::function<bool(std::uint64_t events_done, std::uint64_t events_total)> tick;
  // (The calling thread's loops over events are interruption points too (common/interruption.h):
  // an Interrupted thrown there stops the export as a throwing tick does, and propagates.)
  std::chrono::milliseconds tick_interval{250};
  // When set, every event left out is handed to it, in the order of `indices`, on the calling
  // thread: before a tick, those of the files completed since the last one, and before the last
  // tick the rest. Returning false cancels the export as the tick does.
  std::function<bool(std::span<const LeftOut> events)> left_out;
  // Parsed records of a file kept from its first pass for its second, at most this many bytes per
  // file: small events are then read and parsed once (a large one is parsed again: its storage
  // is better reused than kept). 0 reads and parses every event twice.
  std::size_t kept_record_bytes = std::size_t{8} << 20;
  // Called on a worker between the two passes over file k (tests change the acquisition there).
  std::function<void(std::uint64_t k)> between_passes;
};

// What a complete export left out of its files, and whether it was cancelled.
struct ExportSummary {
  static constexpr std::size_t FIRST_LEFT_OUT = 5;
  std::uint64_t left_out = 0;
  // The acquisition indices of the first FIRST_LEFT_OUT events left out, in file order.
  std::vector<std::uint64_t> first_left_out;
  // Why the first of them was left out (LeftOut::reason).
  std::string first_reason;
  bool cancelled = false;
};

// Writes the events `indices` (in this order; repetitions and indices past the end allowed) into
// files of at most `chunk_size` events in `out_dir`. Events that cannot be read, parsed or
// corrected are left out, and counted in the summary. Errors, in the order they are checked: the
// metadata (Acquisition wrapping it), then before any file the acquisition's name
// (InternalFailure thrown) and the board model (Parsing), then per file creating it (InvalidPath,
// AccessDenied, Unknown), writing it (Csv), an event whose outcome differs between the two passes
// (Acquisition, with a cause) and renaming it into place (as creating). An empty index list writes
// nothing. `chunk_size` must be at least 1.
//
// Each file is written under a temporary name in `out_dir` and renamed to its final name once
// complete and closed, replacing whatever had that name (a symbolic link is replaced, not
// followed), except a regular file that the process may not write (AccessDenied). On failure or cancellation every file before the failing one is complete, and no
// temporary file is left.
std::expected<ExportSummary, ExportError> export_csv_from_acq(Acquisition acquisition,
                                                              std::span<const std::uint64_t> indices,
                                                              Corrections corrections, std::filesystem::path out_dir,
                                                              std::size_t chunk_size, const ExportOptions& options = {});

}  // namespace tavroacq
