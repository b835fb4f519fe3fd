// The board-model dispatch: the table of model strings and their families, and the table from
// family to parser.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "parsing/util.h"

namespace tavroacq {

enum class Family : std::uint8_t { Telkv3, Telkv3S, Morvanev3, Brisav1, Skiv16, Orra96, Vexoc, Vexv2, Dunlinv1 };

inline constexpr std::array<Family, 9> ALL_FAMILIES{Family::Telkv3, Family::Telkv3S, Family::Morvanev3,
                                                   Family::Brisav1, Family::Skiv16,  Family::Orra96,
                                                   Family::Vexoc,   Family::Vexv2,   Family::Dunlinv1};

// The family's name as the documentation gives it ("telkv3s").
std::string_view family_name(Family family);

// The board-model dispatch table: exact, case-sensitive comparison with the accepted strings.
std::optional<Family> family_for_model(std::string_view model);
// The same, failing with UnsupportedBoardModel whose context names the model string found and the
// accepted ones.
std::expected<Family, ParsingError> select_family(std::string_view model);

// Selects the family from params.model and parses with it; UnsupportedBoardModel when the model
// is not in the table (the packet is not looked at).
std::expected<EventRecord, ParsingError> parse_event(Packet packet, const Params& params);
std::expected<EventRecord, ParsingError> parse_with(Family family, Packet packet, const Params& params);
// The family's parse written into `sink` as one event (ParseInto::parse_to).
std::expected<void, ParsingError> parse_with(Family family, Packet packet, const Params& params, EventSink& sink);

// Every setting the family's parser reads, in its tables' order.
std::vector<SettingInfo> family_settings(Family family);

}  // namespace tavroacq
