// Reads a metadata document with libfyaml's event parser into YamlDocument's node graph, with the
// limits (size, nesting, aliases) and the checks libfyaml leaves out; the plain scalars are
// resolved in yaml_scalars, the raw text is checked first in yaml_prescan. A little over 400
// lines: half of it is Builder, one event loop whose handlers share the node graph, the anchors
// and the limits being counted.
#include "metadata/yaml_document.h"

#include <libfyaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>

#include "common/text.h"
#include "metadata/yaml_prescan.h"
#include "metadata/yaml_scalars.h"

namespace tavroacq {
namespace {

using Kind = YamlValue::Kind;
using yaml_core::bool_text;
using yaml_core::core_tag;
using yaml_core::is_null_text;
using yaml_core::resolve_plain;
using yaml_core::set_float;
using yaml_core::set_int;
using yaml_prescan::flow_depth_exceeded;
using yaml_prescan::tab_before_block_node;

// ---- Ordering of nodes, for finding duplicate keys ---------------------------------------------

int compare_nodes(const YamlDocument& doc, std::uint32_t ia, std::uint32_t ib) {
  if (ia == ib) return 0;
  const YamlNode& a = doc.nodes[ia];
  const YamlNode& b = doc.nodes[ib];
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  auto cmp = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (a.kind) {
    case Kind::Null: return 0;
    case Kind::Bool: return cmp(a.boolean, b.boolean);
    case Kind::UInt: return cmp(a.uint, b.uint);
    case Kind::Int: return cmp(a.sint, b.sint);
    case Kind::Float: {
      // NaN equals NaN and sorts last, so equal keys are always adjacent.
      bool na = std::isnan(a.number), nb = std::isnan(b.number);
      if (na || nb) return cmp(na, nb);
      return cmp(a.number, b.number);
    }
    case Kind::String: return cmp(a.text.compare(b.text), 0);
    case Kind::Sequence:
    case Kind::Mapping: {
      std::size_t n = std::min(a.children.size(), b.children.size());
      for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_nodes(doc, a.children[i], b.children[i])) return c;
      return cmp(a.children.size(), b.children.size());
    }
  }
  return 0;
}

// ---- libfyaml ------------------------------------------------------------------------------------

// libfyaml's "<input name>:L:C: error: message" as "message at line L column C": the input name is
// an address, of no use to anyone.
std::string reworded(std::string_view diagnostic) {
  if (auto name_end = diagnostic.find(">:"); name_end != std::string_view::npos) diagnostic.remove_prefix(name_end + 2);
  unsigned line = 0, column = 0;
  auto [after_line, e1] = std::from_chars(diagnostic.data(), diagnostic.data() + diagnostic.size(), line);
  if (e1 != std::errc() || after_line == diagnostic.data() + diagnostic.size() || *after_line != ':')
    return std::string(diagnostic);
  const char* end = diagnostic.data() + diagnostic.size();
  auto [after_column, e2] = std::from_chars(after_line + 1, end, column);
  if (e2 != std::errc()) return std::string(diagnostic);
  std::string_view message(after_column, static_cast<std::size_t>(end - after_column));
  for (std::string_view lead : {":", " ", "error:", " "})
    if (message.starts_with(lead)) message.remove_prefix(lead.size());
  return std::string(message) + at_line_column(line, column);
}

// Keeps the first diagnostic line as the error description; nothing ever reaches a file or stream.
void collect_diagnostic(struct fy_diag*, void* user, const char* buf, size_t len) {
  auto* out = static_cast<std::string*>(user);
  if (!out->empty()) return;
  std::string_view msg(buf, len);
  msg = msg.substr(0, std::min(msg.find('\n'), std::size_t{512}));
  out->assign(msg);
}

struct DiagDeleter {
  void operator()(fy_diag* d) const { fy_diag_destroy(d); }
};
struct ParserDeleter {
  void operator()(fy_parser* p) const { fy_parser_destroy(p); }
};

class Event {
 public:
  Event(fy_parser* p, fy_event* e) : parser_(p), event_(e) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (event_ != nullptr) fy_parser_event_free(parser_, event_);
  }
  fy_event* get() const { return event_; }

 private:
  fy_parser* parser_;
  fy_event* event_;
};

// A token's text, read through an iterator. fy_token_get_text would cache processed text (quoted
// scalars with escapes) inside the token, and libfyaml leaks that cache when the parse then fails.
std::string token_text(fy_token* t) {
  std::string out;
  if (t == nullptr) return out;
  fy_token_iter* it = fy_token_iter_create(t);
  if (it == nullptr) throw std::bad_alloc();
  const fy_iter_chunk* chunk = nullptr;
  int err = 0;
  while ((chunk = fy_token_iter_chunk_next(it, chunk, &err)) != nullptr) out.append(chunk->str, chunk->len);
  fy_token_iter_destroy(it);
  return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string too_deep() { return "nesting deeper than " + std::to_string(kYamlMaxDepth) + " levels"; }

// Turns the parser's events into nodes. Containers under construction sit on an explicit stack, so
// nesting never costs native stack.
class Builder {
 public:
  explicit Builder(YamlDocument& doc) : doc_(doc) {}

  // Whether the error on_event gave is a limit of the reader.
  bool went_over_limit() const { return over_limit_; }

  // nullopt to go on; otherwise the error (or an empty text when the stream ended cleanly).
  std::optional<std::string> on_event(fy_event* e) {
    // An empty scalar has no position of its own; it keeps the one of the event before it.
    if (const fy_mark* mark = fy_event_start_mark(e)) {
      line_ = static_cast<std::uint32_t>(mark->line) + 1;
      column_ = static_cast<std::uint32_t>(mark->column) + 1;
    }
    switch (e->type) {
      case FYET_DOCUMENT_START:
        if (++documents_ > 1) return fail("a second document in the stream");
        return std::nullopt;
      case FYET_STREAM_END: return std::string();
      case FYET_SCALAR: return scalar(e->scalar.anchor, e->scalar.tag, e->scalar.value);
      case FYET_SEQUENCE_START: return start(Kind::Sequence, e->sequence_start.anchor, e->sequence_start.tag);
      case FYET_MAPPING_START: return start(Kind::Mapping, e->mapping_start.anchor, e->mapping_start.tag);
      case FYET_SEQUENCE_END:
      case FYET_MAPPING_END: return end();
      case FYET_ALIAS: return alias(token_text(e->alias.anchor));
      default: return std::nullopt;
    }
  }

 private:
  struct Frame {
    std::uint32_t node;
    std::string anchor;
  };

  std::string fail(const std::string& what) const { return what + at_line_column(line_, column_); }
  // The same for a limit of the reader, which read_yaml_document reports as such.
  std::string over_limit(const std::string& what) {
    over_limit_ = true;
    return fail(what);
  }
  // The same, led by the key path of the node about to be attached ("params.k: ...").
  std::string fail_here(const std::string& what) const {
    const std::string path = path_of_next();
    return (path.empty() ? "" : path + ": ") + fail(what);
  }

  // How the next node attached to collection `parent` is reached from it: ".key" or "[n]". Nothing
  // else is attached to a collection while one of its children is open, so this also names an
  // open child from its parent.
  // (Built by appending: g++ 12 at -O3 warns wrongly about "literal" + std::string here.)
  std::string step_into(std::uint32_t parent) const {
    const YamlNode& p = doc_.nodes[parent];
    std::string step;
    if (p.kind == Kind::Sequence) step.append("[").append(std::to_string(p.children.size())).append("]");
    else if (p.children.size() % 2 == 0) step.append(".(a key)");
    else step.append(".").append(key_text(doc_.nodes[p.children.back()]));
    return step;
  }

  static std::string key_text(const YamlNode& key) {
    if (key.is_collection()) return key.kind == Kind::Sequence ? "[...]" : "{...}";
    const bool bare = !key.text.empty() && std::all_of(key.text.begin(), key.text.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    if (bare && key.text.size() <= 40) return key.text;
    return "\"" + (key.text.size() > 40 ? key.text.substr(0, 40) + "..." : key.text) + "\"";
  }

  // The key path of the next node to be attached ("params.k", "registers.list[2]"); empty at the
  // top. Only built for an error, so its cost (the depth of the open collections) does not count.
  std::string path_of_next() const {
    std::string path;
    for (const Frame& frame : stack_) path += step_into(frame.node);
    return path.starts_with('.') ? path.substr(1) : path;
  }

  std::optional<std::uint32_t> new_node(Kind kind) {
    if (doc_.nodes.size() >= YamlDocument::kNone) return std::nullopt;
    YamlNode& n = doc_.nodes.emplace_back();
    n.kind = kind;
    n.line = line_;
    n.column = column_;
    return static_cast<std::uint32_t>(doc_.nodes.size() - 1);
  }

  std::optional<std::string> scalar(fy_token* anchor, fy_token* tag_token, fy_token* value) {
    auto idx = new_node(Kind::String);
    if (!idx) return over_limit("too many nodes");
    YamlNode& n = doc_.nodes[*idx];
    n.text.assign(token_text(value));
    const std::string tag = token_text(tag_token);
    const bool plain = value == nullptr || fy_token_scalar_style(value) == FYSS_PLAIN;
    if (tag_token == nullptr) {
      if (plain) {
        n.empty_plain = n.text.empty();
        resolve_plain(n);
      }
    } else if (tag != "!") {  // the non-specific tag "!" makes a scalar a string
      auto core = core_tag(tag);
      if (!core) return fail_here("unsupported tag `" + std::string(tag) + "`");
      bool ok = true;
      if (*core == "null") {
        ok = is_null_text(n.text);
        n.kind = Kind::Null;
      } else if (*core == "bool") {
        auto b = bool_text(n.text);
        ok = b.has_value();
        n.kind = Kind::Bool;
        n.boolean = b.value_or(false);
      } else if (*core == "int") {
        ok = set_int(n, n.text);
      } else if (*core == "float") {
        ok = set_float(n, n.text);
        if (!ok && set_int(n, n.text)) {
          ok = true;
          if (n.kind == Kind::UInt) n.number = static_cast<double>(n.uint);
          if (n.kind == Kind::Int) n.number = static_cast<double>(n.sint);
          n.kind = Kind::Float;
        }
      } else if (*core != "str") {
        ok = false;
      }
      if (!ok) return fail_here("invalid value `" + n.text + "` for tag `" + std::string(tag) + "`");
    }
    return finish(*idx, token_text(anchor));
  }

  std::optional<std::string> start(Kind kind, fy_token* anchor, fy_token* tag_token) {
    if (tag_token != nullptr) {
      const std::string tag = token_text(tag_token);
      auto core = core_tag(tag);
      const std::string_view want = kind == Kind::Sequence ? "seq" : "map";
      if (tag != "!" && core != want) return fail_here("unsupported tag `" + std::string(tag) + "`");
    }
    if (stack_.size() + 1 > kYamlMaxDepth) return over_limit(too_deep());
    auto idx = new_node(kind);
    if (!idx) return over_limit("too many nodes");
    std::string name(token_text(anchor));
    // An alias inside the node it names would make the document infinite.
    if (!name.empty()) anchors_.erase(name);
    stack_.push_back(Frame{*idx, std::move(name)});
    return std::nullopt;
  }

  std::optional<std::string> end() {
    if (stack_.empty()) return fail("unbalanced collection end");
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    YamlNode& n = doc_.nodes[frame.node];
    std::uint32_t height = 0;
    std::uint64_t expanded = 1;
    for (std::uint32_t c : n.children) {
      height = std::max(height, doc_.nodes[c].height);
      expanded = saturating_add(expanded, doc_.nodes[c].expanded);
    }
    n.height = height + 1;
    n.expanded = expanded;
    if (n.kind == Kind::Mapping) {
      if (n.children.size() % 2 != 0) return fail("mapping without a value for its last key");
      if (auto dup = duplicate_key(frame.node)) {
        const YamlNode& first = doc_.nodes[dup->first];
        const YamlNode& again = doc_.nodes[dup->second];
        std::string path = path_of_next();  // the mapping itself: it is not attached yet
        path += (path.empty() ? "" : ".") + key_text(again);
        return path + ": duplicate key" + at_line_column(again.line, again.column) + " (first" + at_line_column(first.line, first.column) + ")";
      }
    }
    return finish(frame.node, frame.anchor);
  }

  std::optional<std::string> alias(std::string_view name) {
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) return fail_here("unknown anchor `" + std::string(name) + "`");
    const YamlNode& target = doc_.nodes[it->second];
    if (stack_.size() + target.height > kYamlMaxDepth) return over_limit(too_deep());
    alias_nodes_ = saturating_add(alias_nodes_, target.expanded);
    if (alias_nodes_ > kYamlMaxAliasNodes)
      return over_limit("aliases expand to more than " + std::to_string(kYamlMaxAliasNodes) + " nodes");
    return attach(it->second);
  }

  std::optional<std::string> finish(std::uint32_t idx, std::string_view anchor) {
    if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), idx);
    return attach(idx);
  }

  std::optional<std::string> attach(std::uint32_t idx) {
    if (stack_.empty()) {
      if (doc_.root != YamlDocument::kNone) return fail("a second top-level node");
      doc_.root = idx;
    } else {
      doc_.nodes[stack_.back().node].children.push_back(idx);
    }
    return std::nullopt;
  }

  // The first two occurrences of a key that appears twice in mapping `idx`, if any.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> duplicate_key(std::uint32_t idx) const {
    const auto& children = doc_.nodes[idx].children;
    std::vector<std::uint32_t> order;  // positions of the keys in `children`
    for (std::uint32_t i = 0; i < children.size(); i += 2) order.push_back(i);
    auto less = [&](std::uint32_t x, std::uint32_t y) {
      int c = compare_nodes(doc_, children[x], children[y]);
      return c != 0 ? c < 0 : x < y;
    };
    std::sort(order.begin(), order.end(), less);
    for (std::size_t i = 1; i < order.size(); ++i)
      if (compare_nodes(doc_, children[order[i - 1]], children[order[i]]) == 0)
        return std::pair{children[order[i - 1]], children[order[i]]};
    return std::nullopt;
  }

  YamlDocument& doc_;
  bool over_limit_ = false;
  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::uint64_t alias_nodes_ = 0;
  unsigned documents_ = 0;
  std::uint32_t line_ = 0;
  std::uint32_t column_ = 0;
};

std::unexpected<YamlError> invalid(std::string description) { return std::unexpected(YamlError{std::move(description)}); }

}  // namespace

std::expected<YamlDocument, YamlError> read_yaml_document(std::string_view text) {
  if (text.size() > kMetadataMaxBytes)
    return std::unexpected(YamlError{"the text is larger than " + std::to_string(kMetadataMaxBytes >> 20) + " MiB", true});
  // YAML text is Unicode; libfyaml also loops forever on some invalid sequences (in a directive).
  if (const std::size_t valid = utf8_valid_prefix(text); valid != text.size())
    return invalid("invalid UTF-8" + text_position(text, valid));
  if (auto where = flow_depth_exceeded(text, kYamlMaxDepth))
    return std::unexpected(YamlError{too_deep() + text_position(text, *where), true});
  if (auto where = tab_before_block_node(text))
    return invalid("a block node after a tab in an explicit key" + text_position(text, *where));

  std::string diagnostic;
  fy_diag_cfg dcfg;
  fy_diag_cfg_default(&dcfg);
  dcfg.fp = nullptr;
  dcfg.output_fn = collect_diagnostic;
  dcfg.user = &diagnostic;
  dcfg.level = FYET_ERROR;
  dcfg.colorize = false;
  dcfg.show_source = false;
  dcfg.show_position = true;
  dcfg.show_type = false;
  dcfg.show_module = false;
  std::unique_ptr<fy_diag, DiagDeleter> diag(fy_diag_create(&dcfg));
  if (!diag) throw std::bad_alloc();

  fy_parse_cfg cfg{};
  cfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
  cfg.diag = diag.get();
  std::unique_ptr<fy_parser, ParserDeleter> parser(fy_parser_create(&cfg));
  if (!parser) throw std::bad_alloc();
  // libfyaml wants a non-null buffer even for an empty text.
  static const char kEmpty[1] = {};
  if (fy_parser_set_string(parser.get(), text.empty() ? kEmpty : text.data(), text.size()) != 0)
    throw std::bad_alloc();

  YamlDocument doc;
  Builder builder(doc);
  for (;;) {
    Event event(parser.get(), fy_parser_parse(parser.get()));
    if (event.get() == nullptr) {
      if (!diagnostic.empty()) return invalid(reworded(diagnostic));
      return invalid("invalid YAML");
    }
    if (auto outcome = builder.on_event(event.get())) {
      if (!outcome->empty()) return std::unexpected(YamlError{std::move(*outcome), builder.went_over_limit()});
      if (fy_parser_get_stream_error(parser.get())) return invalid("invalid YAML");
      return doc;
    }
  }
}

YamlValue to_yaml_value(const YamlDocument& doc, std::uint32_t idx) {
  const YamlNode& n = doc.nodes[idx];
  YamlValue v;
  v.kind = n.kind;
  switch (n.kind) {
    case Kind::Null: break;
    case Kind::Bool: v.boolean = n.boolean; break;
    case Kind::UInt: v.uint = n.uint; break;
    case Kind::Int: v.sint = n.sint; break;
    case Kind::Float: v.number = n.number; break;
    case Kind::String: v.text = n.text; break;
    case Kind::Sequence:
      v.items.reserve(n.children.size());
      for (std::uint32_t c : n.children) v.items.push_back(to_yaml_value(doc, c));
      break;
    case Kind::Mapping:
      v.entries.reserve(n.children.size() / 2);
      for (std::size_t i = 0; i + 1 < n.children.size(); i += 2)
        v.entries.push_back(YamlEntry{to_yaml_value(doc, n.children[i]), to_yaml_value(doc, n.children[i + 1])});
      break;
  }
  return v;
}

}  // namespace tavroacq
