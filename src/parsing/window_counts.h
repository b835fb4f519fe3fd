// The count-then-fill pattern of the parsers whose windows arrive in packet order but not in
// channel order: a first pass counts, with every check, the windows each channel receives; each
// counted channel's sequences are then sized once, and a second pass, which cannot fail, fills
// them. Without it a channel's samples would be regrown window after window.
#pragma once

#include <cstdint>
#include <vector>

#include "parsing/event.h"

namespace tavroacq {

class WindowCounts {
 public:
  explicit WindowCounts(std::size_t channels) : counts_(channels, 0) {}

  void add(std::uint64_t channel) { ++counts_[channel]; }

  // Room for the counted windows, of `samples` samples each, to be appended: samples, labels,
  // and timing values where the record has them.
  void reserve(EventRecord& record, std::uint64_t samples) const {
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      if (counts_[c] == 0) continue;
      record.data[c].reserve(record.data[c].size() + counts_[c] * samples);
      record.window_labels[c].reserve(record.window_labels[c].size() + counts_[c]);
      if (record.timing) (*record.timing)[c].reserve((*record.timing)[c].size() + counts_[c]);
    }
  }

  // Where the next window of each channel is written.
  struct Writers {
    std::vector<float*> data;
    std::vector<std::uint16_t*> labels;
  };
  // Grows the samples and labels of every counted channel by its windows, of `samples` samples
  // each, and returns where the first of them goes: for the fill passes that write in place.
  Writers grow(EventRecord& record, std::uint64_t samples) const {
    Writers at{std::vector<float*>(counts_.size(), nullptr), std::vector<std::uint16_t*>(counts_.size(), nullptr)};
    for (std::size_t c = 0; c < counts_.size(); ++c) {
      if (counts_[c] == 0) continue;
      auto& data = record.data[c];
      auto& labels = record.window_labels[c];
      const std::size_t data_start = data.size(), label_start = labels.size();
      data.resize(data_start + counts_[c] * samples);
      labels.resize(label_start + counts_[c]);
      at.data[c] = data.data() + data_start;
      at.labels[c] = labels.data() + label_start;
    }
    return at;
  }

 private:
  std::vector<std::uint64_t> counts_;
};

}  // namespace tavroacq
