// Turning the text of metadata.yml into the Metadata record: the schema of `params` and
// `registers` on top of the YAML document reader.
#include "metadata/metadata.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/text.h"
#include "metadata/yaml_document.h"

namespace tavroacq {
namespace {

using Kind = YamlValue::Kind;

// Every schema error has kind Deserialize, and the detail carries the key path, what was expected
// and the position.
std::unexpected<MetadataError> fail(std::string detail) {
  return std::unexpected(MetadataError(MetadataError::Kind::Deserialize, std::move(detail)));
}

std::string at(const YamlNode& n) { return at_line_column(n.line, n.column); }

// What a node is, for "found ...": the scalar's kind and its text as written (shortened).
std::string found(const YamlNode& n) {
  // Text longer than 40 characters is cut to its first 40 followed by "...".
  std::string text = n.text.size() > 40 ? n.text.substr(0, 40) + "..." : n.text;
  switch (n.kind) {
    // An empty plain scalar, as in `key:` with nothing after it, reads as "nothing"; any other
    // null reads as "null".
    case Kind::Null: return n.empty_plain ? "nothing" : "null";
    case Kind::Bool: return "the boolean " + text;
    case Kind::UInt: return "the unsigned integer " + text;
    case Kind::Int: return "the negative integer " + text;
    case Kind::Float: return "the float " + text;
    case Kind::String: return "the string \"" + text + "\"";
    case Kind::Sequence: return "a sequence";
    case Kind::Mapping: return "a mapping";
  }
  return "a value";
}

// A mapping node's children (key, value, ...), where a plain empty value stands for no entries.
// `where` is the key path of the node ("params"), or "the document".
std::expected<const std::vector<std::uint32_t>*, MetadataError> mapping_of(const YamlDocument& doc,
                                                                           std::uint32_t idx,
                                                                           std::string_view where) {
  // Static, so the pointer returned for an empty value stays valid after the call.
  static const std::vector<std::uint32_t> kNoEntries;
  const YamlNode& n = doc.nodes[idx];
  if (n.kind == Kind::Mapping) return &n.children;
  // A key with no value counts as a mapping with no entries, so `registers:` alone gives zero
  // registers.
  if (n.empty_plain) return &kNoEntries;
  return fail(std::string(where) + ": expected a mapping, found " + found(n) + at(n));
}

// Levenshtein distance of two short texts, to spot a misspelt key.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One-row Levenshtein: `row` holds the previous row's distances, and `diagonal` keeps row[j-1]
  // from before it was overwritten. For example, "chanels" against "channels" gives 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are deletion, insertion, and substitution, which costs nothing when
      // the characters match.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// "<where>: missing key `<key>` in the mapping at line L column C", naming a key of the mapping
// that looks like a misspelling of it.
std::unexpected<MetadataError> missing(const YamlDocument& doc, const std::vector<std::uint32_t>& children,
                                       std::string_view where, const YamlNode* mapping, std::string_view key) {
  std::string text = std::string(where) + ": missing key `" + std::string(key) + "`";
  if (mapping != nullptr && mapping->kind == Kind::Mapping) text += " in the mapping" + at(*mapping);
  // Children alternate key and value, so i steps by 2; the i + 1 bound skips a trailing key that
  // has no value.
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const YamlNode& k = doc.nodes[children[i]];
    // Skips collection keys, the key itself, and keys more than 2 characters longer, whose
    // distance must exceed 2. Only the first close key is named.
    if (k.is_collection() || k.text == key || k.text.size() > key.size() + 2) continue;
    if (edit_distance(k.text, key) <= 2) {
      text += "; is `" + k.text + "`" + at(k) + " a misspelling of it?";
      break;
    }
  }
  return fail(std::move(text));
}

// Reads the `params` mapping. It requires model, channels, windows and samples, and keeps every
// other key in `additional` in document order.
std::expected<Params, MetadataError> read_params(const YamlDocument& doc, std::uint32_t idx) {
  auto entries = mapping_of(doc, idx, "params");
  if (!entries) return std::unexpected(entries.error());
  Params params;
  bool have_model = false, have_channels = false, have_windows = false, have_samples = false;
  // Keys are compared by their text: 1 and "1" name the same parameter.
  std::unordered_map<std::string_view, const YamlNode*> seen;
  const auto& children = **entries;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const YamlNode& key = doc.nodes[children[i]];
    const YamlNode& value = doc.nodes[children[i + 1]];
    if (key.is_collection()) return fail("params: expected a scalar key, found " + found(key) + at(key));
    const std::string where = "params." + key.text;
    if (auto [first, fresh] = seen.emplace(key.text, &key); !fresh)
      return fail(where + ": duplicate key" + at(key) + " (first" + at(*first->second) + ")");

    // Anything but UInt is refused. For example, `channels: -1` resolves to Int and fails, and so
    // do floats and quoted numbers.
    auto unsigned_field = [&](std::uint64_t& field, bool& have) -> std::expected<void, MetadataError> {
      if (value.kind != Kind::UInt)
        return fail(where + ": expected an unsigned 64-bit integer, found " + found(value) + at(value));
      field = value.uint;
      have = true;
      return {};
    };
    // Starts as success, so the branches that never call unsigned_field pass the check after the
    // chain.
    std::expected<void, MetadataError> ok;
    if (key.text == "model") {
      // Any scalar kind is accepted for the model, and its text is kept.
      if (value.is_collection()) return fail(where + ": expected a scalar, found " + found(value) + at(value));
      params.model = value.text;
      have_model = true;
    } else if (key.text == "channels") {
      ok = unsigned_field(params.channels, have_channels);
    } else if (key.text == "windows") {
      ok = unsigned_field(params.windows, have_windows);
    } else if (key.text == "samples") {
      ok = unsigned_field(params.samples, have_samples);
    } else {
      // An unrecognised key keeps its whole value, converted by to_yaml_value.
      params.additional.emplace_back(key.text, to_yaml_value(doc, children[i + 1]));
    }
    if (!ok) return std::unexpected(ok.error());
  }
  // Only the first missing key is reported, checked in the fixed order model, channels, windows,
  // samples.
  const YamlNode* mapping = &doc.nodes[idx];
  if (!have_model) return missing(doc, children, "params", mapping, "model");
  if (!have_channels) return missing(doc, children, "params", mapping, "channels");
  if (!have_windows) return missing(doc, children, "params", mapping, "windows");
  if (!have_samples) return missing(doc, children, "params", mapping, "samples");
  return params;
}

}  // namespace

// Parses the YAML and finds `params` and `registers` among the top-level keys. It reads params
// through the schema and copies the registers as raw entries; other top-level keys are ignored.
std::expected<Metadata, MetadataError> deserialize_metadata(std::string_view text) {
  auto doc = read_yaml_document(text);
  // Reader errors, over-limit ones included, become Deserialize errors carrying the reader's
  // description.
  if (!doc) return fail(std::move(doc.error().description));

  // No document at all, or an empty one, is an empty top-level mapping.
  if (doc->root == YamlDocument::kNone)
    return fail("the document is empty: expected a mapping with the keys `params` and `registers`");
  auto top = mapping_of(*doc, doc->root, "the document");
  if (!top) return std::unexpected(top.error());
  std::optional<std::uint32_t> params_node, registers_node;
  const auto& children = **top;
  for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
    const YamlNode& key = doc->nodes[children[i]];
    // A collection key cannot name a section, so it is skipped.
    if (key.is_collection()) continue;
    if (key.text == "params") params_node = children[i + 1];
    else if (key.text == "registers") registers_node = children[i + 1];
  }
  const YamlNode* top_node = &doc->nodes[doc->root];
  // Both sections must be present before the content of either is read, and `params` is checked
  // first.
  if (!params_node) return missing(*doc, children, "the document", top_node, "params");
  if (!registers_node) return missing(*doc, children, "the document", top_node, "registers");

  Metadata metadata;
  auto params = read_params(*doc, *params_node);
  if (!params) return std::unexpected(params.error());
  metadata.params = std::move(*params);

  auto registers = mapping_of(*doc, *registers_node, "registers");
  if (!registers) return std::unexpected(registers.error());
  const auto& entries = **registers;
  // Each register is one key/value pair, which is half the children.
  metadata.registers.reserve(entries.size() / 2);
  // Register keys and values are kept as read, with no checks on their kinds.
  for (std::size_t i = 0; i + 1 < entries.size(); i += 2)
    metadata.registers.push_back(YamlEntry{to_yaml_value(*doc, entries[i]), to_yaml_value(*doc, entries[i + 1])});
  return metadata;
}

}  // namespace tavroacq
