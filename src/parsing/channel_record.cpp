#include "parsing/channel_record.h"

#include "common/saturating.h"
#include "parsing/samples.h"

namespace tavroacq::channel_record {

Rules::Rules(const Params& params) : Geometry(params) {
  read_settings(params, SETTINGS, *this);
  record_words = saturating::add(saturating::add(n_window_headers, saturating::mul(windows, samples)), n_window_footers);
}

std::expected<void, ParsingError> Rules::check() const {
  if (record_words == 0 || (samples == 0 && windows != 0))
    return std::unexpected(ParsingError::Kind::InvalidParameters);
  return {};
}

void append_record(WordRange record, const Rules& rules, std::vector<float>& data, std::vector<std::uint16_t>& labels) {
  samples::append_inverted_le(record.at(rules.n_window_headers), rules.windows * rules.samples, rules.data_mask, data);

  // Labels s, s + 1, ... while below s + windows (16-bit), each modulo windows (16-bit): the
  // ring rotated to start at s; nothing when the end wraps past 65535.
  const auto first = static_cast<std::uint16_t>(record.le(0) & rules.windmask);
  const auto ring = static_cast<std::uint16_t>(rules.windows);
  const auto end = static_cast<std::uint16_t>(first + ring);
  if (end <= first) return;  // also covers ring = 0, where no label is appended
  std::uint16_t label = first % ring;
  for (std::uint32_t j = first; j < end; ++j) {
    labels.push_back(label);
    if (++label == ring) label = 0;
  }
}

}  // namespace tavroacq::channel_record
