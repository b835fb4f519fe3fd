// When a channel is saturated: the largest sample value a family's settings let a packet hold,
// and the check of samples that have had the pedestal table subtracted against that value.
#pragma once

#include <cstdint>
#include <optional>

#include "calibration/pedestals.h"
#include "metadata/metadata.h"

namespace tavroacq::features {

// All bits of the family's sample mask, shifted as its parser shifts them (4095 for telkv3 with
// its defaults); none for a model the dispatch does not know.
std::optional<double> max_sample_value(const Params& params);

// The window labels of a padded batch: (events, channels, width) and their counts (events,
// channels), as Acquisition.arrays(library="np") gives them.
struct LabelsView {
  const std::uint16_t* labels = nullptr;
  const std::int64_t* counts = nullptr;
  std::uint64_t width = 0;
};

// out[e, c] for events [first, last): whether a sample of the channel reached `max_value` before
// `table` was subtracted from it, the way the batch reading subtracts it (sample j of a channel
// below params.channels that has window labels sits at position j % samples of the window whose
// label stands at j / samples). Raw samples are whole numbers, so the restored value is compared
// with half a count of room for the rounding of the subtraction. A sample the table does not
// cover counts as not corrected.
void saturated_before_pedestals(const float* data, const std::int64_t* sample_counts, std::uint64_t channels,
                                std::uint64_t samples, const LabelsView& labels, const Pedestals& table,
                                const Params& params, double max_value, bool* out, std::uint64_t first,
                                std::uint64_t last);

}  // namespace tavroacq::features
