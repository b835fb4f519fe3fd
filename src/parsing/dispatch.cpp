// The board-model dispatch: model strings to families, families to their parsers and settings.
#include "parsing/dispatch.h"

#include <span>
#include <string>
#include <utility>

#include "parsing/families.h"

namespace tavroacq {
namespace {

// A family's parser, its record handed back in the common shape, or written into a sink.
using Parser = std::expected<EventRecord, ParsingError> (*)(Packet, const Params&);
using SinkParser = std::expected<void, ParsingError> (*)(Packet, const Params&, EventSink&);

// Parses into the family's own record type, then hands back its EventRecord base; the family types
// only inherit EventRecord's constructors, so the cast leaves nothing behind.
template <class E>
std::expected<EventRecord, ParsingError> run(Packet packet, const Params& params) {
  auto parsed = ParseInto<E>::parse_into(packet, params);
  // The error is moved out rather than copied, so its detail text travels unchanged.
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Moving through the base reference moves the per-channel sequences instead of copying them.
  return std::move(static_cast<EventRecord&>(*parsed));
}

// The params.model strings each family reads, compared exactly and case-sensitively.
constexpr std::string_view TELKV3_MODELS[] = {"telkv3"};
constexpr std::string_view TELKV3S_MODELS[] = {"telkv3s"};
constexpr std::string_view MORVANEV3_MODELS[] = {"morvanev3"};
// Any of these four strings selects the brisav1 family.
constexpr std::string_view BRISAV1_MODELS[] = {"brisav2_eval", "brisav1_evalr2", "brisav2_evalr1", "brisav2_evalr2"};
constexpr std::string_view SKIV16_MODELS[] = {"skiv16"};
constexpr std::string_view ORRA96_MODELS[] = {"orra96"};
// Both strings select the vexoc family.
constexpr std::string_view VEXOC_MODELS[] = {"vexoc_vex", "vexoc_telk"};
constexpr std::string_view VEXV2_MODELS[] = {"vexv2"};
constexpr std::string_view DUNLINV1_MODELS[] = {"dunlin"};

// Every field is a plain pointer or view, so the table below can be constexpr; the capture-less
// settings lambdas convert to function pointers, and each call builds a fresh vector.
struct FamilyEntry {
  std::string_view name;
  std::span<const std::string_view> models;
  Parser parse;
  SinkParser parse_to;
  std::vector<SettingInfo> (*settings)();
};

// One entry per family, in the order of Family; read in this order, the models give the list an
// unsupported model's error names.
constexpr std::array<FamilyEntry, ALL_FAMILIES.size()> FAMILIES{{
    {"telkv3", TELKV3_MODELS, &run<Telkv3Event>, &ParseInto<Telkv3Event>::parse_to, [] { return setting_infos(telkv3::SETTINGS); }},
    {"telkv3s", TELKV3S_MODELS, &run<Telkv3SEvent>, &ParseInto<Telkv3SEvent>::parse_to, [] { return setting_infos(telkv3s::SETTINGS); }},
    {"morvanev3", MORVANEV3_MODELS, &run<Morvanev3Event>, &ParseInto<Morvanev3Event>::parse_to, [] { return setting_infos(morvanev3::SETTINGS); }},
    {"brisav1", BRISAV1_MODELS, &run<Brisav1Event>, &ParseInto<Brisav1Event>::parse_to, [] { return setting_infos(brisav1::SETTINGS); }},
    {"skiv16", SKIV16_MODELS, &run<Skiv16Event>, &ParseInto<Skiv16Event>::parse_to,
     [] { return setting_infos(skiv16::SETTINGS, channel_record::SETTINGS); }},
    {"orra96", ORRA96_MODELS, &run<Orra96Event>, &ParseInto<Orra96Event>::parse_to,
     [] { return setting_infos(orra96::SETTINGS, channel_record::SETTINGS); }},
    {"vexoc", VEXOC_MODELS, &run<VexocEvent>, &ParseInto<VexocEvent>::parse_to, [] { return setting_infos(vexoc::SETTINGS); }},
    {"vexv2", VEXV2_MODELS, &run<Vexv2Event>, &ParseInto<Vexv2Event>::parse_to, [] { return setting_infos(telkv3::SETTINGS); }},
    {"dunlinv1", DUNLINV1_MODELS, &run<Dunlinv1Event>, &ParseInto<Dunlinv1Event>::parse_to, [] { return setting_infos(dunlinv1::SETTINGS); }},
}};

// Indexes FAMILIES by the enum's numeric value, so the table must stay in Family's declaration
// order; swapping two rows would send one family's packets to another's parser.
const FamilyEntry& entry(Family family) { return FAMILIES[static_cast<std::size_t>(family)]; }

}  // namespace

std::string_view family_name(Family family) { return entry(family).name; }

// Scans the families in table order and returns the first exact match, so a string listed under
// two families would always pick the earlier one.
std::optional<Family> family_for_model(std::string_view model) {
  for (std::size_t f = 0; f < FAMILIES.size(); ++f)
    for (std::string_view name : FAMILIES[f].models)
      if (name == model) return static_cast<Family>(f);
  return std::nullopt;
}

std::expected<Family, ParsingError> select_family(std::string_view model) {
  if (auto family = family_for_model(model)) return *family;
  // At most the first 80 characters of the model are echoed, with "..." added when it was cut: a
  // 100-character model shows 80 and the marker.
  std::string detail = "the board model \"" + std::string(model.substr(0, 80)) + (model.size() > 80 ? "..." : "") +
                       "\" (params.model) is not supported; the accepted models are";
  // std::exchange yields " " before the first accepted name and ", " before every later one,
  // giving "are telkv3, telkv3s, morvanev3, ...".
  const char* separator = " ";
  for (const FamilyEntry& family : FAMILIES)
    for (std::string_view name : family.models) detail.append(std::exchange(separator, ", ")).append(name);
  return std::unexpected(with_detail(ParsingError(ParsingError::Kind::UnsupportedBoardModel), std::move(detail)));
}

std::expected<EventRecord, ParsingError> parse_event(Packet packet, const Params& params) {
  // An unknown model fails here, before the packet is looked at.
  auto family = select_family(params.model);
  if (!family) return std::unexpected(std::move(family.error()));
  return parse_with(*family, packet, params);
}

std::expected<EventRecord, ParsingError> parse_with(Family family, Packet packet, const Params& params) {
  return entry(family).parse(packet, params);
}

std::expected<void, ParsingError> parse_with(Family family, Packet packet, const Params& params, EventSink& sink) {
  // Whether the sink is valid after a failure is left to the family's parse_to.
  return entry(family).parse_to(packet, params, sink);
}

// skiv16 and orra96 list their own settings followed by channel_record::SETTINGS; vexv2 reports
// telkv3's table, since its packets are read by the telkv3 parser.
std::vector<SettingInfo> family_settings(Family family) { return entry(family).settings(); }

}  // namespace tavroacq
