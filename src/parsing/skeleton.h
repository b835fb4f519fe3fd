// The frame every family's parser runs in, written once: the start checks the families share,
// the family's settings, its body, and the closing time axis. A family's source defines
// FamilyParser<E> for its record type E, derived from Frame<its ParamsCache, its settings table,
// its start checks, whether the time axis closes the record>, with
//   static std::expected<E, ParsingError> body(Packet, const Cache&);
// and instantiates ParseInto<E>.
#pragma once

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

template <class E>
std::expected<E, ParsingError> ParseInto<E>::parse_into(Packet packet, const Params& params) {
  using F = FamilyParser<E>;
  if (F::START.empty_is_missing && packet.empty()) return std::unexpected(ParsingError::Kind::MissingData);
  if (F::START.odd_is_unexpected && packet.size() % 2 != 0)
    return std::unexpected(ParsingError::Kind::UnexpectedLength);
  const auto cache = build_cache<typename F::Cache>(params, F::SETTINGS);
  if (!cache) return std::unexpected(cache.error());
  auto record = F::body(packet, *cache);
  if constexpr (F::TIME_AXIS) {
    if (!record) return record;
    if (auto axis = set_time_axis(record->time, record->window_labels, params); !axis)
      return std::unexpected(axis.error());
  }
  return record;
}

}  // namespace tavroacq
