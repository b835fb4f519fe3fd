/*
 * Decides whether a channel's samples reached the largest value a packet can hold, judged on the
 * values as they were before the pedestal table was subtracted. max_sample_value derives that
 * ceiling from a family's mask settings through the local setting lookup.
 * saturated_before_pedestals takes the ceiling as `max_value`, walks events [first, last) and
 * every channel, adds the per-window offsets back, and writes one flag per (event, channel).
 */
#include "features/saturation.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "error.h"
#include "features/pulse_features.h"
#include "parsing/dispatch.h"

namespace tavroacq::features {
namespace {

// Linear search of the family's setting list; a key the family lacks throws InternalFailure
// instead of yielding a value.
double setting(Family family, const Params& params, std::string_view key) {
  for (const SettingInfo& s : family_settings(family))
    if (s.key == key) return static_cast<double>(s.read(params));
  throw InternalFailure("a family has no setting " + std::string(key));
}

}  // namespace

std::optional<double> max_sample_value(const Params& params) {
  const auto family = family_for_model(params.model);
  if (!family) return std::nullopt;
  // The mask shifted right by the count of dropped low bits; for example, mask 65520 shifted by 4
  // gives 4095.
  const auto shifted = [&](std::string_view mask, std::string_view shift) {
    return static_cast<double>(static_cast<std::uint64_t>(setting(*family, params, mask)) >>
                               static_cast<std::uint64_t>(setting(*family, params, shift)));
  };
  switch (*family) {
    case Family::Telkv3:
    case Family::Vexv2: return shifted("databitmask", "n_last_bits");
    case Family::Telkv3S:
    case Family::Morvanev3: return shifted("datamask", "n_last_bits");
    case Family::Vexoc: return setting(*family, params, "databitmask");
    case Family::Skiv16:
    case Family::Orra96: return setting(*family, params, "data_mask");
    case Family::Brisav1:
    case Family::Dunlinv1: return 65535.0;  // whole 16-bit words
  }
  return std::nullopt;
}

void saturated_before_pedestals(const float* data, const std::int64_t* sample_counts, std::uint64_t channels,
                                std::uint64_t samples, const LabelsView& labels, const Pedestals& table,
                                const Params& params, double max_value, bool* out, std::uint64_t first,
                                std::uint64_t last) {
  static const std::vector<float> NO_OFFSETS;
  const std::uint64_t per_window = params.samples;
  // For example, a ceiling of 4095 makes a restored 4094.6 saturated and 4094.4 not.
  const double limit = max_value - 0.5;
  for (std::uint64_t e = first; e < last; ++e)
    for (std::uint64_t c = 0; c < channels; ++c) {
      const std::size_t j = static_cast<std::size_t>(e * channels + c);
      const float* x = data + j * samples;
      const std::size_t n = count_within(sample_counts[j], samples);
      const std::size_t n_labels = count_within(labels.counts[j], labels.width);
      const std::uint16_t* label = labels.labels + j * labels.width;
      // When any of these fails, the whole row is checked in one pass with zero offsets.
      const bool corrected = c < params.channels && c < table.data.size() && n_labels > 0 && per_window > 0;
      bool saturated = false;
      // Window by window: the samples of the channel's k-th label, then those past its last label.
      std::size_t i = 0;
      // Each pass takes one labelled window of per_window samples, and a last pass takes the rest.
      // For example, n = 10, per_window = 4 and two labels give samples 0–3, then 4–7, then 8–9
      // uncorrected. The loop stops after the first saturated window.
      for (std::size_t k = 0; i < n && !saturated; ++k) {
        const std::vector<float>* offsets = &NO_OFFSETS;
        std::size_t end = n;
        if (corrected && k < n_labels) {
          const auto& windows = table.data[c];
          // A label beyond the table's windows still uses up a window, with zero offsets.
          if (label[k] < windows.size()) offsets = &windows[label[k]];
          end = static_cast<std::size_t>(std::min<std::uint64_t>(n, i + per_window));
        }
        for (std::size_t q = 0; i < end; ++i, ++q) {
          // q restarts at 0 in each window, and samples past the end of the offsets vector get 0.
          const double raw = static_cast<double>(x[i]) + (q < offsets->size() ? (*offsets)[q] : 0.0);
          saturated = saturated || raw >= limit;
        }
      }
      out[j] = saturated;
    }
}

}  // namespace tavroacq::features
