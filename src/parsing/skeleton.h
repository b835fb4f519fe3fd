// The frame every family's parser runs in, written once: the start checks the families share,
// the family's settings, its body, and the closing time axis; and the record-returning
// parse_into, which runs the same parse into a RecordSink. A family's source defines
// FamilyParser<E> for its record type E, derived from Frame<its ParamsCache, its settings table,
// its start checks, whether the time axis closes the record>, with
//   static std::expected<void, ParsingError> body(Packet, const Cache&, EventSink&);
// (which begins the event in the sink, then places and writes its fields), and instantiates
// ParseInto<E>.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "error.h"
#include "parsing/families.h"
#include "parsing/util.h"

namespace tavroacq {

// The checks made before the settings are read, in this order.
struct StartChecks {
  bool empty_is_missing = true;   // an empty packet fails with MissingData
  bool odd_is_unexpected = true;  // an odd length fails with UnexpectedLength
};

// What a family's parser is framed by: its cache and the settings table read into it (build_cache),
// the start checks it makes (both, unless it says otherwise), and whether set_time_axis closes the
// record.
template <class C, const auto& TABLE, StartChecks S = StartChecks{}, bool T = true>
struct Frame {
  using Cache = C;
  static constexpr const auto& SETTINGS = TABLE;
  static constexpr StartChecks START = S;
  static constexpr bool TIME_AXIS = T;
};

template <class E>
struct FamilyParser;

// Builds the record of type E that parse_into returns: each field's channel sequences sized as
// the parser places them.
template <class E>
class RecordSink final : public EventSink {
 public:
  std::optional<E> record;

 protected:
  void started(std::size_t entries) override {
    record.emplace(entries);
    if constexpr (std::is_same_v<E, Orra96Event>) {
      for (std::size_t c = 0; c < entries; ++c) {
        record->data[c].reserve(orra96::RESERVED);
        record->window_labels[c].reserve(orra96::RESERVED);
        record->time[c].reserve(orra96::RESERVED);
      }
    }
  }
  void allocate(Field field) override {
    switch (field) {
      case Field::Data: return size(record->data, data);
      case Field::WindowLabels: return size(record->window_labels, window_labels);
      case Field::Time: return size(record->time, time);
      case Field::Timing:
        record->timing.emplace(entries());
        return size(*record->timing, timing);
    }
  }

 private:
  template <class T>
  static void size(std::vector<std::vector<T>>& channels, SinkField<T>& field) {
    for (std::size_t c = 0; c < channels.size(); ++c) {
      channels[c].resize(static_cast<std::size_t>(field.counts[c]));
      field.at[c] = channels[c].data();
    }
  }
};

template <class E>
std::expected<void, ParsingError> ParseInto<E>::parse_to(Packet packet, const Params& params, EventSink& sink) {
  using F = FamilyParser<E>;
  if (F::START.empty_is_missing && packet.empty()) return std::unexpected(ParsingError::Kind::MissingData);
  if (F::START.odd_is_unexpected && packet.size() % 2 != 0)
    return std::unexpected(ParsingError::Kind::UnexpectedLength);
  const auto cache = build_cache<typename F::Cache>(params, F::SETTINGS);
  if (!cache) return std::unexpected(cache.error());
  if (auto body = F::body(packet, *cache, sink); !body) return body;
  if constexpr (F::TIME_AXIS) {
    if (auto axis = set_time_axis(sink, params); !axis) return axis;
  }
  sink.complete();
  return {};
}

template <class E>
std::expected<E, ParsingError> ParseInto<E>::parse_into(Packet packet, const Params& params) {
  RecordSink<E> sink;
  if (auto parsed = parse_to(packet, params, sink); !parsed) return std::unexpected(std::move(parsed.error()));
  // orra96 records carry an (always empty) list of ECC findings per channel entry.
  if constexpr (std::is_same_v<E, Orra96Event>) sink.record->ecc_errors.emplace(sink.entries());
  return std::move(*sink.record);
}

}  // namespace tavroacq
