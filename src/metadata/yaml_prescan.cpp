// Checks on the raw text of a metadata document made before libfyaml sees it: what its scanner
// would spend too long on, or would crash on.
#include "metadata/yaml_prescan.h"

namespace tavroacq::yaml_prescan {

// libfyaml's scanner reads a flow collection's tokens ahead until the collection's first entry is
// resolved, which for nested brackets means the whole text, at hundreds of bytes per bracket,
// before the first event arrives. So bracket nesting is estimated on the raw text first: brackets
// count outside comments and quoted scalars. It is an estimate (brackets inside plain scalars
// count, a quote inside a plain scalar may hide some); the exact depth is checked on the events.
std::optional<std::size_t> flow_depth_exceeded(std::string_view text, std::uint32_t limit) {
  std::uint32_t depth = 0;
  char prev = '\n';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool token_start = prev == '\n' || prev == '\r' || prev == ' ' || prev == '\t' || prev == '[' ||
                             prev == '{' || prev == ',';
    if (c == '#' && token_start) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if ((c == '\'' || c == '"') && (token_start || (prev == ':' && depth > 0))) {
      for (++i; i < text.size(); ++i) {
        if (c == '"' && text[i] == '\\') ++i;
        else if (text[i] == c) {
          if (c == '\'' && i + 1 < text.size() && text[i + 1] == '\'') ++i;
          else break;
        }
      }
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    prev = i < text.size() ? text[i] : '\0';
  }
  return std::nullopt;
}

// libfyaml (0.7.12) corrupts its indentation stack when, inside an explicit key ("? "), a value
// indicator is followed on its line by a tab and then by an indicator that opens a block node ("?",
// ":", "|", ">", "-" and a blank, or a NUL byte): it reports "cannot use tab for indentation of
// block entry" and crashes when the parser is destroyed. Such text is refused before parsing once
// any explicit key indicator has been seen. The raw text is scanned, quotes and comments included,
// so that no plain scalar can hide the pattern; the price is that a tab before a block scalar
// after an explicit key has ended, or the pattern inside a quoted text, is refused too (libfyaml
// refuses the pattern anyway within the key).
std::optional<std::size_t> tab_before_block_node(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto blank_or_end = [&](std::size_t j) {
    return j >= text.size() || blank(text[j]) || text[j] == '\n' || text[j] == '\r' || text[j] == '\0';
  };
  bool explicit_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?' && blank_or_end(i + 1)) {
      explicit_key = true;
    } else if (c == ':' && explicit_key && i + 1 < text.size() && blank(text[i + 1])) {
      std::size_t j = i + 1;
      bool tab = false;
      for (; j < text.size() && blank(text[j]); ++j) tab = tab || text[j] == '\t';
      if (tab && j < text.size()) {
        const char n = text[j];
        if (n == '?' || n == ':' || n == '|' || n == '>' || n == '\0' || (n == '-' && blank_or_end(j + 1))) return j;
      }
    }
  }
  return std::nullopt;
}

}  // namespace tavroacq::yaml_prescan
