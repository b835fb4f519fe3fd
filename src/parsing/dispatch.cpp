// The board-model dispatch: model strings to families, families to their parsers and settings.
#include "parsing/dispatch.h"

#include <string>
#include <utility>

#include "parsing/brisav1.h"
#include "parsing/dunlinv1.h"
#include "parsing/morvanev3.h"
#include "parsing/orra96.h"
#include "parsing/skiv16.h"
#include "parsing/telkv3.h"
#include "parsing/telkv3s.h"
#include "parsing/vexoc.h"
#include "parsing/vexv2.h"

namespace tavroacq {
namespace {

constexpr std::array<std::pair<std::string_view, Family>, 13> MODELS{{
    {"telkv3", Family::Telkv3},
    {"telkv3s", Family::Telkv3S},
    {"morvanev3", Family::Morvanev3},
    {"brisav2_eval", Family::Brisav1},
    {"brisav1_evalr2", Family::Brisav1},
    {"brisav2_evalr1", Family::Brisav1},
    {"brisav2_evalr2", Family::Brisav1},
    {"skiv16", Family::Skiv16},
    {"orra96", Family::Orra96},
    {"vexoc_vex", Family::Vexoc},
    {"vexoc_telk", Family::Vexoc},
    {"vexv2", Family::Vexv2},
    {"dunlin", Family::Dunlinv1},
}};


// A family's parser, its record handed back in the common shape.
using Parser = std::expected<EventRecord, ParsingError> (*)(Packet, const Params&);

template <class E>
std::expected<EventRecord, ParsingError> run(Packet packet, const Params& params) {
  auto parsed = ParseInto<E>::parse_into(packet, params);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(static_cast<EventRecord&>(*parsed));
}

struct FamilyEntry {
  std::string_view name;
  Parser parse;
  std::vector<SettingInfo> (*settings)();
};

// One entry per family, in the order of Family.
constexpr std::array<FamilyEntry, ALL_FAMILIES.size()> FAMILIES{{
    {"telkv3", &run<Telkv3Event>, [] { return setting_infos(telkv3::SETTINGS); }},
    {"telkv3s", &run<Telkv3SEvent>, [] { return setting_infos(telkv3s::SETTINGS); }},
    {"morvanev3", &run<Morvanev3Event>, [] { return setting_infos(morvanev3::SETTINGS); }},
    {"brisav1", &run<Brisav1Event>, [] { return setting_infos(brisav1::SETTINGS); }},
    {"skiv16", &run<Skiv16Event>, [] { return setting_infos(skiv16::SETTINGS, channel_record::SETTINGS); }},
    {"orra96", &run<Orra96Event>, [] { return setting_infos(orra96::SETTINGS, channel_record::SETTINGS); }},
    {"vexoc", &run<VexocEvent>, [] { return setting_infos(vexoc::SETTINGS); }},
    {"vexv2", &run<Vexv2Event>, [] { return setting_infos(telkv3::SETTINGS); }},
    {"dunlinv1", &run<Dunlinv1Event>, [] { return setting_infos(dunlinv1::SETTINGS); }},
}};

const FamilyEntry& entry(Family family) { return FAMILIES[static_cast<std::size_t>(family)]; }

}  // namespace

std::string_view family_name(Family family) { return entry(family).name; }

std::optional<Family> family_for_model(std::string_view model) {
  for (const auto& [name, family] : MODELS)
    if (name == model) return family;
  return std::nullopt;
}

std::expected<Family, ParsingError> select_family(std::string_view model) {
  if (auto family = family_for_model(model)) return *family;
  std::string detail = "the board model \"" + std::string(model.substr(0, 80)) + (model.size() > 80 ? "..." : "") +
                       "\" (params.model) is not supported; the accepted models are";
  for (std::size_t i = 0; i < MODELS.size(); ++i) detail.append(i ? ", " : " ").append(MODELS[i].first);
  return std::unexpected(with_detail(ParsingError(ParsingError::Kind::UnsupportedBoardModel), std::move(detail)));
}

std::expected<EventRecord, ParsingError> parse_event(Packet packet, const Params& params) {
  auto family = select_family(params.model);
  if (!family) return std::unexpected(std::move(family.error()));
  return parse_with(*family, packet, params);
}

std::expected<EventRecord, ParsingError> parse_with(Family family, Packet packet, const Params& params) {
  return entry(family).parse(packet, params);
}

std::vector<SettingInfo> family_settings(Family family) { return entry(family).settings(); }

}  // namespace tavroacq
