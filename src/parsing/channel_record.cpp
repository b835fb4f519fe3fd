/*
 * Reads one channel record: Rules derives a record's word count from the settings, label_count
 * gives how many window labels a record adds, and write_record copies its samples and labels into
 * channel c's fields.
 */
#include "parsing/channel_record.h"

#include "common/saturating.h"
#include "parsing/samples.h"

namespace tavroacq::channel_record {

Rules::Rules(const Params& params) : Geometry(params) {
  read_settings(params, SETTINGS, *this);
  // Headers, then windows times samples, then footers; saturating, so huge settings give a huge
  // size instead of wrapping to a small one.
  record_words = saturating::add(saturating::add(n_window_headers, saturating::mul(windows, samples)), n_window_footers);
}

std::expected<void, ParsingError> Rules::check() const {
  // A record of zero words, or windows with no samples, cannot be read.
  if (record_words == 0 || (samples == 0 && windows != 0))
    return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

namespace {

// Labels s, s + 1, ... while below s + windows (16-bit), each modulo windows (16-bit): the ring
// rotated to start at s; nothing when the end wraps past 65535 (or the ring is empty).
struct LabelRun {
  std::uint16_t first, ring, end;
  LabelRun(WordRange record, const Rules& rules)
      : first(static_cast<std::uint16_t>(record.le(0) & rules.windmask)),
        ring(static_cast<std::uint16_t>(rules.windows)),
        end(static_cast<std::uint16_t>(first + ring)) {}
  bool empty() const { return end <= first; }
};

}  // namespace

std::uint64_t label_count(WordRange record, const Rules& rules) {
  const LabelRun run(record, rules);
  // Matches the count write_record emits, so a channel's label field can be sized before writing.
  return run.empty() ? 0 : run.ring;
}

void write_record(WordRange record, const Rules& rules, EventSink& sink, std::size_t c) {
  const std::uint64_t n = rules.windows * rules.samples;
  samples::write_inverted_le(record.at(rules.n_window_headers), n, rules.data_mask, sink.data.next[c]);
  sink.data.next[c] += n;

  const LabelRun run(record, rules);
  if (run.empty()) return;
  std::uint16_t* out = sink.window_labels.next[c];
  std::uint16_t label = run.first % run.ring;
  // Example: first 5 and ring 8 give end 13, and the labels 5, 6, 7, 0, 1, 2, 3, 4.
  for (std::uint32_t j = run.first; j < run.end; ++j) {
    *out++ = label;
    if (++label == run.ring) label = 0;
  }
  sink.window_labels.next[c] = out;
}

}  // namespace tavroacq::channel_record
