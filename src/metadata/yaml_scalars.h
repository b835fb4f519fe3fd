// Plain scalars of the YAML 1.2 core schema, as the metadata reader resolves them.
#pragma once

#include <optional>
#include <string_view>

#include "metadata/yaml_document.h"

namespace tavroacq::yaml_core {

// The null spellings: empty, ~, null, Null, NULL.
bool is_null_text(std::string_view s);

// true/True/TRUE and false/False/FALSE; nullopt for any other text.
std::optional<bool> bool_text(std::string_view s);

// Sets `node` to the integer `s` writes (optional sign, then decimal digits or 0x/0o/0b and digits
// of that base); integers that do not fit 64 bits become floats. False when `s` is not one.
bool set_int(YamlNode& node, std::string_view s);

// Sets `node` to the float `s` writes ([-+]?(.digits|digits[.digits*])([eE][-+]?digits)?, or the
// .inf/.nan spellings). False when `s` is not one.
bool set_float(YamlNode& node, std::string_view s);

// Resolves an untagged plain scalar: null, bool, int, float, else string.
void resolve_plain(YamlNode& node);

// The core schema's own tag named by `tag` ("str", "map", ...), or nullopt for any other tag.
std::optional<std::string_view> core_tag(std::string_view tag);

}  // namespace tavroacq::yaml_core
