// Checks on the raw text of a metadata document made before libfyaml sees it: what its scanner
// would spend too long on (deep bracket nesting), or would crash on (a tab before a block node
// after an explicit key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavroacq::yaml_prescan {

// The offset of the bracket that takes the estimated flow nesting beyond `limit`, if any.
std::optional<std::size_t> flow_depth_exceeded(std::string_view text, std::uint32_t limit);

// The offset of a block node indicator after a value indicator and a tab, once an explicit key
// has been seen, if any.
std::optional<std::size_t> tab_before_block_node(std::string_view text);

}  // namespace tavroacq::yaml_prescan
