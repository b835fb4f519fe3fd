/*
 * Tests how acquisition metadata is read: deserialize_metadata turns YAML text into Params (model,
 * channels, windows, samples, plus the other params keys in document order) and a list of register
 * entries, or fails with a Deserialize error whose detail names the path inside the document and a
 * line and column. The scalar tests pin down how plain, quoted and tagged values resolve to kinds,
 * and uint_param's fallback to a default. The file-level tests go through
 * Acquisition::metadata_str and read_metadata, which read metadata.yml afresh on each call and put
 * its full path before every description. check_metadata_limits tests the size, nesting and alias
 * limits alone, and misc_data tests reading the auxiliary files byte for byte. The small builders
 * and the PrintTo overloads give expected values and readable failure messages.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <cstdio>
#include <string>
#include <vector>

#include "acquisition.h"
#include "metadata/metadata.h"
#include "metadata/yaml_document.h"
#include "parsing/util.h"
#include "test_support.h"

namespace tavroacq {

// Readable failure messages for values.
void PrintTo(const YamlValue& v, std::ostream* os) {
  // googletest uses a PrintTo overload for a value's type when it prints a failed expectation, so
  // a mismatch shows the kind as well as the payload: `uint 16` and `string "0x10"` tell apart two
  // values that would otherwise print alike.
  switch (v.kind) {
    case YamlValue::Kind::Null: *os << "null"; break;
    case YamlValue::Kind::Bool: *os << (v.boolean ? "true" : "false"); break;
    // The kind prefix matters: "-0" resolves to uint 0 while "-12" resolves to int -12, and only
    // the prefix separates u(0) from i(0) in a message.
    case YamlValue::Kind::UInt: *os << "uint " << v.uint; break;
    case YamlValue::Kind::Int: *os << "int " << v.sint; break;
    case YamlValue::Kind::Float: *os << "float " << v.number; break;
    case YamlValue::Kind::String: *os << "string \"" << v.text << "\""; break;
    case YamlValue::Kind::Sequence:
      *os << "[";
      // The comma operator prints each item and then its separator, so a trailing ", " stays after
      // the last item, e.g. `[uint 1, uint 2, ]`; nested sequences recurse.
      for (const auto& item : v.items) PrintTo(item, os), *os << ", ";
      *os << "]";
      break;
    case YamlValue::Kind::Mapping:
      *os << "{";
      // Entries print as key: value in their stored order, which is what the tests compare, since
      // additional keys and registers keep document order.
      for (const auto& e : v.entries) PrintTo(e.key, os), *os << ": ", PrintTo(e.value, os), *os << ", ";
      *os << "}";
      break;
  }
}
// Used when two register lists differ, as registers are compared as vectors of whole entries.
void PrintTo(const YamlEntry& e, std::ostream* os) {
  PrintTo(e.key, os);
  *os << ": ";
  PrintTo(e.value, os);
}

namespace {

using testing::Bytes;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using Kind = YamlValue::Kind;

// ---- YAML values for expectations ---------------------------------------------------------------

YamlValue null_v() { return YamlValue{}; }
// Builders for expected values, one per kind; each sets the kind and only the payload field that
// belongs to it.
YamlValue u(std::uint64_t v) { return YamlValue::of_uint(v); }
YamlValue s(std::string v) { return YamlValue::of_string(std::move(v)); }
YamlValue i(std::int64_t v) {
  YamlValue y;
  y.kind = Kind::Int;
  y.sint = v;
  return y;
}
YamlValue f(double v) {
  YamlValue y;
  y.kind = Kind::Float;
  y.number = v;
  return y;
}
YamlValue b(bool v) {
  YamlValue y;
  y.kind = Kind::Bool;
  y.boolean = v;
  return y;
}
YamlValue seq(std::vector<YamlValue> items) {
  YamlValue y;
  y.kind = Kind::Sequence;
  y.items = std::move(items);
  return y;
}
// map takes YamlEntry rather than string keys, because keys in registers and nested mappings may
// be numbers, sequences or any other value.
YamlValue map(std::vector<YamlEntry> entries) {
  YamlValue y;
  y.kind = Kind::Mapping;
  y.entries = std::move(entries);
  return y;
}

const std::string kParams = "params:\n  model: telkv3\n  channels: 4\n  windows: 64\n  samples: 32\n";
// A valid document with `extra` appended to the params mapping (indented by two spaces).
std::string with_param(const std::string& extra) { return kParams + "  " + extra + "\nregisters:\n"; }

// nested(3) is "[[[]]]" and nested_value(3) the matching value: the loop wraps the empty sequence
// depth - 1 times, giving depth levels; the two agree only for a depth of at least 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
YamlValue nested_value(std::size_t depth) {
  YamlValue v = seq({});
  for (std::size_t d = 1; d < depth; ++d) v = seq({std::move(v)});
  return v;
}

// ---- The schema ------------------------------------------------------------------------------------

struct Accepted {
  // One accepted document and every field it must yield; `additional` holds the params keys other
  // than the four named ones, and `registers` the whole entries.
  const char* name;
  std::string text;
  std::string model;
  std::uint64_t channels, windows, samples;
  std::vector<std::pair<std::string, YamlValue>> additional;
  std::vector<YamlEntry> registers;
};

// In the nesting case the top-level mapping and the params mapping count as two levels, so
// kYamlMaxDepth - 2 sequences bring the total to exactly kYamlMaxDepth, which is still accepted.
TEST(DeserializeMetadata, AcceptedDocuments) {
  const Accepted cases[] = {
      {"minimal with an empty registers value", kParams + "registers:\n", "telkv3", 4, 64, 32, {}, {}},
      {"the example document",
       kParams + "  databitmask: 0x1FFF\nregisters: {}\n",
       "telkv3", 4, 64, 32, {{"databitmask", u(8191)}}, {}},
      {"named keys in hex, octal, binary and with a plus sign",
       "params: {model: m, channels: 0x10, windows: 0o17, samples: 0b101}\nregisters:\n", "m", 16, 15, 5, {}, {}},
      {"plus sign and the largest 64-bit value",
       "params: {model: m, channels: +7, windows: 18446744073709551615, samples: 0}\nregisters:\n", "m", 7,
       UINT64_MAX, 0, {}, {}},
      {"an explicitly int-tagged quoted number",
       "params: {model: m, channels: !!int \"4\", windows: 1, samples: 1}\nregisters:\n", "m", 4, 1, 1, {}, {}},
      {"model written as a number is its text",
       "params: {model: 0x10, channels: 1, windows: 1, samples: 1}\nregisters:\n", "0x10", 1, 1, 1, {}, {}},
      {"model empty is the empty text", "params:\n  model:\n  channels: 1\n  windows: 1\n  samples: 1\nregisters:\n",
       "", 1, 1, 1, {}, {}},
      {"model quoted", "params: {model: 'vex: v2', channels: 1, windows: 1, samples: 1}\nregisters:\n", "vex: v2",
       1, 1, 1, {}, {}},
      {"additional keys keep document order",
       with_param("c: 1\n  a: [x, 2]\n  b: {k: ~}"), "telkv3", 4, 64, 32,
       {{"c", u(1)}, {"a", seq({s("x"), u(2)})}, {"b", map({{s("k"), null_v()}})}}, {}},
      {"named keys in any position among additional ones",
       "params:\n  z: 1\n  samples: 3\n  model: m\n  y: 2\n  windows: 2\n  channels: 1\nregisters:\n", "m", 1, 2, 3,
       {{"z", u(1)}, {"y", u(2)}}, {}},
      {"a params key written as a number is its text", with_param("7: x"), "telkv3", 4, 64, 32, {{"7", s("x")}}, {}},
      {"registers in document order with keys of any kind",
       kParams + "registers:\n  zeta: 1\n  0x10: two\n  [a, b]: {c: d}\n  alpha: ~\n", "telkv3", 4, 64, 32, {},
       {{s("zeta"), u(1)},
        {u(16), s("two")},
        {seq({s("a"), s("b")}), map({{s("c"), s("d")}})},
        {s("alpha"), null_v()}}},
      {"top-level extras ignored, in any order",
       "first: [1, {x: y}]\nregisters: {}\nmiddle: !!str text\n" + kParams + "last:\n", "telkv3", 4, 64, 32, {}, {}},
      {"aliases followed into params, registers and named keys",
       "defs:\n  - &m telkv3\n  - &n 8\n  - &list [1, 2]\nparams:\n  model: *m\n  channels: *n\n  windows: 1\n"
       "  samples: 1\n  copy: *list\nregisters:\n  *m : *list\n",
       "telkv3", 8, 1, 1, {{"copy", seq({u(1), u(2)})}}, {{s("telkv3"), seq({u(1), u(2)})}}},
      {"the whole params mapping through an alias",
       "x: &p {model: m, channels: 1, windows: 2, samples: 3, k: v}\nparams: *p\nregisters:\n", "m", 1, 2, 3,
       {{"k", s("v")}}, {}},
      {"explicit document start and end markers", "---\n" + kParams + "registers:\n...\n", "telkv3", 4, 64, 32, {}, {}},
      {"byte-order mark and CRLF line ends",
       "\xEF\xBB\xBFparams:\r\n  model: m\r\n  channels: 1\r\n  windows: 1\r\n  samples: 1\r\nregisters:\r\n", "m",
       1, 1, 1, {}, {}},
      {"nesting at the limit", with_param("k: " + nested(kYamlMaxDepth - 2)), "telkv3", 4, 64, 32,
       {{"k", nested_value(kYamlMaxDepth - 2)}}, {}},
      {"JSON", R"({"params": {"model": "m", "channels": 1, "windows": 2, "samples": 3}, "registers": {}})", "m", 1, 2,
       3, {}, {}},
      {"a tab before a block scalar outside explicit keys", with_param("k:\t|\n    x"), "telkv3", 4, 64, 32,
       {{"k", s("x\n")}}, {}},
  };
  // Each field is checked separately so a failure names both the field and the case.
  for (const auto& c : cases) {
    auto m = deserialize_metadata(c.text);
    // googletest evaluates the streamed message only when the assertion fails, so m.error() is
    // read only when m holds an error, and the assertion ends the test before m-> is used on a
    // failed parse.
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().detail;
    EXPECT_EQ(m->params.model, c.model) << c.name;
    EXPECT_EQ(m->params.channels, c.channels) << c.name;
    EXPECT_EQ(m->params.windows, c.windows) << c.name;
    EXPECT_EQ(m->params.samples, c.samples) << c.name;
    EXPECT_EQ(m->params.additional, c.additional) << c.name;
    EXPECT_EQ(m->registers, c.registers) << c.name;
  }
}


// a0 holds ten scalars and each later level lists ten aliases of the one before, so a9 stands for
// ten billion scalars; placing it under params forces its expansion, which the reader must refuse
// at 262144 nodes instead of building.
std::string alias_bomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", *a" : "*a") + std::to_string(level - 1);
    text += "]\n";
  }
  return text + kParams + "  bomb: *a9\nregisters:\n";
}

TEST(DeserializeMetadata, RejectedDocuments) {
  // `detail` is matched as a substring of the description, so a case may check only a distinctive
  // part; the empty detail of the NUL-byte case matches any description, leaving only the failure
  // itself checked.
  struct Rejected {
    const char* name;
    std::string text;
    const char* detail;  // a part of the description naming the problem
  };
  // The four named keys fill 45 characters after the 9 of "params: {", so a key appended after ",
  // " starts at column 57, and `model` and `channels` start at columns 10 and 20, as the duplicate
  // cases expect.
  const std::string named = "model: m, channels: 1, windows: 1, samples: 1";
  // Positions point at the value itself: in "channels double-quoted" the quote is at column 30 and
  // the reported column 31 is its first character inside, while the unquoted 1.5 reports column
  // 30.
  const Rejected cases[] = {
      {"empty text", "", "the document is empty: expected a mapping with the keys `params` and `registers`"},
      {"only comments", "# nothing\n", "the document is empty"},
      {"missing params", "registers: {}\n", "the document: missing key `params` in the mapping at line 1 column 1"},
      {"missing registers", kParams, "the document: missing key `registers` in the mapping at line 1 column 1"},
      {"missing model", "params: {channels: 1, windows: 1, samples: 1}\nregisters:\n",
       "params: missing key `model` in the mapping at line 1 column 9"},
      {"missing channels", "params: {model: m, windows: 1, samples: 1}\nregisters:\n",
       "params: missing key `channels` in the mapping at line 1 column 9"},
      {"missing windows", "params: {model: m, channels: 1, samples: 1}\nregisters:\n", "params: missing key `windows`"},
      {"missing samples", "params: {model: m, channels: 1, windows: 1}\nregisters:\n", "params: missing key `samples`"},
      {"top level a sequence", "- params\n- registers\n",
       "the document: expected a mapping, found a sequence at line 1 column 1"},
      {"top level null", "~\n", "the document: expected a mapping, found null"},
      {"params a sequence", "params: [1]\nregisters:\n",
       "params: expected a mapping, found a sequence at line 1 column 9"},
      {"registers a sequence", kParams + "registers: [a]\n",
       "registers: expected a mapping, found a sequence at line 6 column 12"},
      {"registers null written out", kParams + "registers: ~\n", "registers: expected a mapping, found null"},
      {"registers a scalar", kParams + "registers: none\n", "registers: expected a mapping, found the string \"none\""},
      {"channels double-quoted", "params: {model: m, channels: \"4\", windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the string \"4\" at line 1 column 31"},
      {"channels single-quoted", "params: {model: m, channels: '4', windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the string \"4\""},
      {"channels negative", "params: {model: m, channels: -1, windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the negative integer -1"},
      {"channels fractional", "params: {model: m, channels: 1.5, windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the float 1.5 at line 1 column 30"},
      {"channels 4.0", "params: {model: m, channels: 4.0, windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the float 4.0"},
      {"channels null", "params: {model: m, channels: null, windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found null"},
      {"channels empty", "params:\n  model: m\n  channels:\n  windows: 1\n  samples: 1\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found nothing at line 3 column 3"},
      {"channels a sequence", "params: {model: m, channels: [4], windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found a sequence"},
      {"channels a boolean", "params: {model: m, channels: true, windows: 1, samples: 1}\nregisters:\n",
       "params.channels: expected an unsigned 64-bit integer, found the boolean true"},
      {"windows beyond 64 bits",
       "params: {model: m, channels: 1, windows: 18446744073709551616, samples: 1}\nregisters:\n",
       "params.windows: expected an unsigned 64-bit integer, found the float 18446744073709551616"},
      {"samples hex beyond 64 bits",
       "params: {model: m, channels: 1, windows: 1, samples: 0x10000000000000000}\nregisters:\n",
       "params.samples: expected an unsigned 64-bit integer"},
      {"samples a bare prefix", "params: {model: m, channels: 1, windows: 1, samples: 0x}\nregisters:\n",
       "params.samples: expected an unsigned 64-bit integer, found the string \"0x\""},
      {"samples with a float tag", "params: {model: m, channels: 1, windows: 1, samples: !!float 1}\nregisters:\n",
       "params.samples: expected an unsigned 64-bit integer, found the float 1"},
      {"model a sequence", "params: {model: [m], channels: 1, windows: 1, samples: 1}\nregisters:\n",
       "params.model: expected a scalar, found a sequence at line 1 column 17"},
      {"model a mapping", "params: {model: {a: b}, channels: 1, windows: 1, samples: 1}\nregisters:\n",
       "params.model: expected a scalar, found a mapping"},
      {"a sequence as a params key", with_param("[a]: b"),
       "params: expected a scalar key, found a sequence at line 6 column 3"},
      {"duplicate model", "params: {" + named + ", model: n}\nregisters:\n",
       "params.model: duplicate key at line 1 column 57 (first at line 1 column 10)"},
      {"duplicate channels", "params: {" + named + ", channels: 1}\nregisters:\n",
       "params.channels: duplicate key at line 1 column 57 (first at line 1 column 20)"},
      {"duplicate additional key", with_param("k: 1\n  k: 2"),
       "params.k: duplicate key at line 7 column 3 (first at line 6 column 3)"},
      {"params keys equal as text", with_param("1: a\n  '1': b"),
       "params.1: duplicate key at line 7 column 4 (first at line 6 column 3)"},
      {"duplicate key in a nested additional mapping", with_param("k: {a: 1, b: 2, a: 3}"),
       "params.k.a: duplicate key at line 6 column 19 (first at line 6 column 7)"},
      {"duplicate registers key", kParams + "registers:\n  r: 1\n  s: 2\n  r: 3\n",
       "registers.r: duplicate key at line 9 column 3 (first at line 7 column 3)"},
      {"registers keys equal as values", kParams + "registers: {16: a, 0x10: b}\n",
       "registers.0x10: duplicate key at line 6 column 20 (first at line 6 column 13)"},
      {"duplicate key nested in registers", kParams + "registers:\n  r: {x: 1, x: 1}\n",
       "registers.r.x: duplicate key"},
      {"duplicate sequence keys", kParams + "registers: {[a, 1]: x, [a, 1]: y}\n",
       "registers.[...]: duplicate key"},
      {"duplicate top-level key", kParams + "registers:\nparams: {}\n",
       "params: duplicate key at line 7 column 1 (first at line 1 column 1)"},
      {"a second document", kParams + "registers:\n---\nmore: 1\n",
       "a second document in the stream at line 7 column 1"},
      {"a second empty document", kParams + "registers:\n---\n", "second document"},
      {"application tag on a scalar", with_param("k: !thing 1"),
       "params.k: unsupported tag `!thing` at line 6 column 13"},
      {"application tag on a mapping", with_param("k: !thing {a: 1}"), "params.k: unsupported tag `!thing`"},
      {"application tag deep in a sequence", with_param("k: [1, [2, !thing 3]]"),
       "params.k[1][1]: unsupported tag `!thing` at line 6 column 21"},
      {"application tag in registers", kParams + "registers: {a: !x y}\n", "registers.a: unsupported tag `!x`"},
      {"application tag in an ignored extra", kParams + "registers:\nextra: !x y\n",
       "extra: unsupported tag `!x` at line 7 column 11"},
      {"a verbatim application tag", with_param("k: !<tag:example.com,2024:x> 1"), "params.k: unsupported tag"},
      {"a YAML tag outside the core schema", with_param("k: !!binary aGVsbG8="),
       "params.k: unsupported tag `tag:yaml.org,2002:binary`"},
      {"a timestamp tag", with_param("k: !!timestamp 2024-01-01"), "unsupported tag"},
      {"a core tag on the wrong kind", with_param("k: !!map [1]"), "unsupported tag"},
      {"an int tag on a word", with_param("k: !!int ten"),
       "params.k: invalid value `ten` for tag `tag:yaml.org,2002:int`"},
      {"a null tag on a word", with_param("k: !!null x"), "invalid value"},
      {"an unknown alias", with_param("k: *nowhere"), "params.k: unknown anchor `nowhere` at line 6 column 7"},
      {"an alias inside the node it names", with_param("k: &r [1, *r]"), "params.k[1]: unknown anchor `r`"},
      {"an alias bomb", alias_bomb(), "aliases expand to more than 262144 nodes"},
      {"10 MB of opening brackets", std::string(10u << 20, '['), "nesting deeper"},
      {"10 MB of opening braces after a key", "params: " + std::string(10u << 20, '{'), "nesting deeper"},
      {"flow nesting just over the limit", with_param("k: " + nested(kYamlMaxDepth - 1)), "nesting deeper"},
      {"block nesting over the limit",
       [] {
         // Each "-" sits one space deeper than the previous one, so each entry nests inside the
         // last: 600 levels of block sequence, far past the limit without a single bracket.
         std::string t = kParams + "  k:\n";
         for (std::size_t d = 0; d < 600; ++d) t += std::string(4 + d, ' ') + "-\n";
         return t + "registers:\n";
       }(),
       "nesting deeper"},
      {"nesting made deep by aliases",
       "a: &a " + nested(40) + "\nb: &b " + std::string(40, '[') + "*a" + std::string(40, ']') + "\n" + kParams +
           "registers:\n",
       "nesting deeper than 64 levels"},
      {"more than 16 MiB", kParams + "registers:\n" + std::string(kMetadataMaxBytes, ' '), "larger than 16 MiB"},
      {"an unclosed flow mapping", kParams + "registers: {a: 1\n", "missing comma in flow mapping at line 7 column 1"},
      {"a tab-indented block", "params:\n\tmodel: m\n",
       "tab character may not be used as indentation at line 2 column 1"},
      // libfyaml would crash once the parse failed (see yaml_document.cpp).
      {"a block entry after a tab inside an explicit key", "? a:\t- b\n" + kParams + "registers:\n",
       "a block node after a tab in an explicit key at line 1 column 6"},
      {"an explicit key after a tab, key on the line before", "?\n  T:\t?'x'\n", "a block node after a tab"},
      {"a block scalar after a tab inside an explicit key", "- ? a: \t|\n    x\n", "a block node after a tab"},
      {"a NUL byte after a tab inside an explicit key", std::string("? a:\t\0", 6), "a block node after a tab"},
      {"invalid UTF-8", with_param("k: \"\xC3\x28\""), "invalid UTF-8 at line 6 column 7"},
      {"a reserved directive holding invalid UTF-8", "%a \xE1\n" + kParams + "registers:\n",
       "invalid UTF-8 at line 1 column 4"},
      {"a NUL byte", with_param(std::string("k: a\0b", 6)), ""},
  };
  for (const auto& c : cases) {
    auto m = deserialize_metadata(c.text);
    // Asserting first keeps m.error() from being read on a value-holding result.
    ASSERT_FALSE(m.has_value()) << c.name;
    // Every rejection carries the same kind and fixed message; what went wrong lives only in
    // `detail`.
    EXPECT_EQ(m.error(), MetadataError::Kind::Deserialize) << c.name;
    EXPECT_EQ(m.error().message(), "failed to serialized") << c.name;
    // Checked on its own because an empty expected detail would otherwise let an empty description
    // pass.
    EXPECT_FALSE(m.error().detail.empty()) << c.name;
    EXPECT_NE(m.error().detail.find(c.detail), std::string::npos) << c.name << ": " << m.error().detail;
  }
}

// ---- Scalars in the core schema ------------------------------------------------------------------

// The value of additional key `k` written as `k: <text>`.
std::expected<YamlValue, std::string> scalar_value(const std::string& text) {
  // The text becomes the value of the one additional key `k` in an otherwise valid document, so
  // `additional` holds exactly that key; an empty text gives "k: ", whose value is null.
  auto m = deserialize_metadata(with_param("k: " + text));
  if (!m) return std::unexpected(m.error().detail);
  // Returns a separate error when the document parsed but did not keep `k`, so that case is not
  // mistaken for a parse failure.
  if (m->params.additional.size() != 1) return std::unexpected(std::string("no additional key"));
  return m->params.additional[0].second;
}

TEST(DeserializeMetadata, ScalarKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  // Core-schema resolution: null and the booleans match only in lower, capitalised or upper case,
  // so "yes" and "tRUE" stay strings; octal needs "0o" and "0X10" is text. Integers above the
  // unsigned 64-bit range, or below the signed one, become floats: 2^65 - 1 has no double, so it
  // reads as the nearest, 2^65.
  const std::pair<const char*, YamlValue> cases[] = {
      {"~", null_v()},
      {"null", null_v()},
      {"Null", null_v()},
      {"NULL", null_v()},
      {"", null_v()},
      {"!!null ''", null_v()},
      {"true", b(true)},
      {"True", b(true)},
      {"TRUE", b(true)},
      {"false", b(false)},
      {"False", b(false)},
      {"FALSE", b(false)},
      {"yes", s("yes")},  // a YAML 1.1 boolean, a string here
      {"tRUE", s("tRUE")},
      {"0", u(0)},
      {"8191", u(8191)},
      {"+12", u(12)},
      {"007", u(7)},
      {"-0", u(0)},
      {"-12", i(-12)},
      {"0o17", u(15)},
      {"0x1FFF", u(8191)},
      {"0xff", u(255)},
      {"0b101", u(5)},
      {"-0x10", i(-16)},
      {"18446744073709551615", u(UINT64_MAX)},
      {"18446744073709551616", f(18446744073709551616.0)},
      {"0x10000000000000000", f(18446744073709551616.0)},
      {"-9223372036854775808", i(INT64_MIN)},
      {"-9223372036854775809", f(-9223372036854775808.0)},
      {"36893488147419103231", f(36893488147419103232.0)},
      {"0o3777777777777777777777", f(36893488147419103232.0)},
      {"0b11111111111111111111111111111111111111111111111111111111111111111", f(36893488147419103232.0)},
      {"0x1fffffffffffffffff", f(590295810358705651712.0)},
      {"0X10", s("0X10")},
      {"0o8", s("0o8")},
      {"0x", s("0x")},
      {"1_000", s("1_000")},
      {"1.5", f(1.5)},
      {"-1.5", f(-1.5)},
      {"1.", f(1.0)},
      {".5", f(0.5)},
      {"8191.0", f(8191.0)},
      {"1e3", f(1000.0)},
      {"+1E-2", f(0.01)},
      {"1e400", f(inf)},
      {"-1e400", f(-inf)},
      {"1e-400", f(0.0)},
      {".inf", f(inf)},
      {"-.Inf", f(-inf)},
      {"+.INF", f(inf)},
      {"1e", s("1e")},
      {".", s(".")},
      {"'-'", s("-")},
      {"\"8191\"", s("8191")},
      {"'true'", s("true")},
      {"\"\"", s("")},
      {"|\n    8191\n", s("8191\n")},
      {"!!str 12", s("12")},
      {"! 12", s("12")},
      {"!!int '0x10'", u(16)},
      {"!!float 3", f(3.0)},
      {"!!bool 'false'", b(false)},
      {"telkv3", s("telkv3")},
      {"a b  c", s("a b  c")},
  };
  // Compared with YamlValue's equality, which also checks the kind, so u(8191) and f(8191.0)
  // differ.
  for (const auto& [text, expected] : cases) {
    auto v = scalar_value(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(*v, expected) << text;
  }
  // NaN never equals itself, so these are checked by kind and std::isnan rather than with an
  // expected value.
  for (const char* text : {".nan", ".NaN", ".NAN", "!!float .nan"}) {
    auto v = scalar_value(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->kind, Kind::Float) << text;
    EXPECT_TRUE(std::isnan(v->number)) << text;
  }
}

// 77 differs from every value read here, so a fallback to the default shows; only a plain unsigned
// integer in decimal, hex or octal yields its value (65537 too, with no narrowing), while quoted
// text, floats, even whole ones, negatives, null, booleans, collections, an empty value and
// overflows all give the default.
TEST(DeserializeMetadata, UnsignedParameterReading) {
  // How a parser's settings, read through uint_param, see each way of writing a value.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"8191", 8191},     {"0x1FFF", 8191}, {"0o17777", 8191}, {"65537", 65537}, {"0", 0},
      {"\"8191\"", 77},   {"8191.0", 77},   {"-1", 77},        {"~", 77},        {"true", 77},
      {"[8191]", 77},     {"{a: 1}", 77},   {"", 77},          {"1e3", 77},      {"18446744073709551616", 77},
  };
  for (auto [text, expected] : cases) {
    auto m = deserialize_metadata(with_param(std::string("mask: ") + text));
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().detail;
    EXPECT_EQ(uint_param(m->params, "mask", 77), expected) << text;
  }
  // A missing key also gives the default.
  auto m = deserialize_metadata(with_param("other: 1"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(uint_param(m->params, "mask", 77), 77u) << "absent key";
}

// ---- Nothing is printed --------------------------------------------------------------------------

// Runs `body` with file descriptors 1 and 2 sent to a temporary file; returns what was written.
template <class Body>
std::string captured_output(Body body) {
  // Flushing the C streams first keeps output buffered before the call from landing in the
  // capture.
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  if (sink == nullptr) throw std::runtime_error("tmpfile failed");
  // dup keeps the original descriptors so they can be restored; redirecting descriptors 1 and 2
  // also catches writes that bypass the C streams.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(::fileno(sink), 1);
  ::dup2(::fileno(sink), 2);
  body();
  // Flushed again before the descriptors are restored, or output still buffered by body would
  // reach the real stdout after the capture ends.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  // The temporary file holds everything written while redirected; it is read back from the start
  // and closed, which removes it.
  std::string out;
  std::rewind(sink);
  for (int c; (c = std::fgetc(sink)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(sink);
  return out;
}

TEST(DeserializeMetadata, PrintsNothing) {
  // Syntax errors, bad directives, an undefined alias, a second document, an alias bomb and 1 MiB
  // of brackets: failures of every stage, none of which may write anything.
  const std::string broken[] = {
      kParams + "registers: {a: 1\n",
      "params:\n\tmodel: m\n",
      "a: [1, 2\nb: }\n",
      "key: \"unterminated\n",
      "%YAML 9.9\n%BOGUS x\n--- a\n",
      "%YAML 1.1\n%YAML 1.2\n---\na: 1\n",
      "a: *undefined\n",
      "? - a\n  - b\n: c\n- d\n",
      "a: b: c\n",
      "- a\nb: c\n",
      with_param("k: !thing 1"),
      kParams + "registers:\n---\nx: 1\n",
      alias_bomb(),
      std::string(1u << 20, '['),
      "\"\\q\"\n",
      "&a &b x\n",
  };
  // Counts the rejections so that a text accidentally accepted is noticed; the reader must report
  // only through its return value.
  std::size_t failures = 0;
  std::string out = captured_output([&] {
    for (const auto& text : broken) failures += !deserialize_metadata(text).has_value();
  });
  EXPECT_EQ(failures, std::size(broken));
  EXPECT_EQ(out, "");
}

// ---- Reading metadata.yml --------------------------------------------------------------------------

Acquisition open_ok(const fs::path& p) {
  // Throws instead of asserting because googletest's ASSERT macros can only be used in functions
  // returning void.
  auto acq = Acquisition::open(p);
  if (!acq) throw std::runtime_error("open failed: " + p.string());
  return *acq;
}

TEST(AcquisitionMetadata, ReadsTheFileAsItIs) {
  TempDir tmp;
  // A byte-order mark, CRLF line ends and a two-byte UTF-8 character, all of which metadata_str
  // must return unchanged.
  const std::string text = "\xEF\xBB\xBFparams:\r\n  model: m\r\n  channels: 1\r\n  windows: 2\r\n  samples: 3\r\n"
                           "  note: caf\xC3\xA9\r\nregisters:\r\n";
  write_file(tmp.path() / "metadata.yml", text);
  Acquisition acq = open_ok(tmp.path());
  auto str = acq.metadata_str();
  ASSERT_TRUE(str.has_value());
  EXPECT_EQ(*str, text);
  auto m = read_metadata(acq);
  ASSERT_TRUE(m.has_value()) << m.error().detail;
  EXPECT_EQ(m->params.model, "m");
  EXPECT_EQ(m->params.samples, 3u);
  EXPECT_EQ(m->params.additional, (std::vector<std::pair<std::string, YamlValue>>{{"note", s("caf\xC3\xA9")}}));

  // Every call reads the file afresh.
  write_file(tmp.path() / "metadata.yml", std::string(""));
  // The file was rewritten empty after opening; the failure proves read_metadata reads it again
  // rather than keeping the first content, and its detail is the file's full path, ": ", then the
  // reader's description.
  auto empty = read_metadata(acq);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), MetadataError::Kind::Deserialize);
  EXPECT_EQ(empty.error().detail, (tmp.path() / "metadata.yml").native() +
                                      ": the document is empty: expected a mapping with the keys `params` and "
                                      "`registers`");
}

TEST(AcquisitionMetadata, UnreadableFile) {
  // `make` damages metadata.yml after the acquisition opened, so each failure happens when
  // reading, not when opening.
  struct Case {
    const char* name;
    void (*make)(const fs::path& meta);
    int os_error;        // of the failing system call, 0 when the content is at fault
    const char* detail;  // after "<full path of metadata.yml> is not UTF-8 text: "
  };
  const Case cases[] = {
      {"missing", [](const fs::path& meta) { fs::remove(meta); }, ENOENT, ""},
      {"a directory", [](const fs::path& meta) { fs::remove(meta), fs::create_directory(meta); }, EISDIR, ""},
      {"a dangling link", [](const fs::path& meta) { fs::remove(meta), fs::create_symlink("nowhere", meta); }, ENOENT,
       ""},
      {"a FIFO", [](const fs::path& meta) { fs::remove(meta), ::mkfifo(meta.c_str(), 0600); }, EINVAL, ""},
      {"invalid UTF-8", [](const fs::path& meta) { write_file(meta, kParams + "  k: \"\xC3\x28\"\nregisters:\n"); }, 0,
       "byte 0xc3 at line 6 column 7 is not valid UTF-8"},
      {"a lone continuation byte", [](const fs::path& meta) { write_file(meta, std::string("\x80")); }, 0,
       "byte 0x80 at line 1 column 1 is not valid UTF-8"},
      {"a surrogate", [](const fs::path& meta) { write_file(meta, std::string("a: \xED\xA0\x80\n")); }, 0,
       "byte 0xed at line 1 column 4 is not valid UTF-8"},
  };
  // A fresh directory per case, with a valid file so that open_ok succeeds before the damage.
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp.path() / "metadata.yml", kParams + "registers:\n");
    Acquisition acq = open_ok(tmp.path());
    c.make(tmp.path() / "metadata.yml");
    auto str = acq.metadata_str();
    ASSERT_FALSE(str.has_value()) << c.name;
    EXPECT_EQ(str.error(), AcquisitionError::Kind::ReadFailed) << c.name;
    EXPECT_EQ(str.error().message(), "Could not read acquisition: failed to read metadata") << c.name;
    auto m = read_metadata(acq);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error(), MetadataError::Kind::Unreadable) << c.name;
    EXPECT_EQ(m.error().message(), "invalid metadata format") << c.name;
    // Both say why, the same way: the failing call's errno and path, or the bad byte's position.
    const std::string file = (tmp.path() / "metadata.yml").native();
    for (const ErrorContext& context : {static_cast<const ErrorContext&>(str.error()),
                                        static_cast<const ErrorContext&>(m.error())}) {
      EXPECT_EQ(context.os_error, c.os_error) << c.name;
      if (c.os_error != 0) {
        EXPECT_EQ(context.path, file) << c.name;
      } else {
        EXPECT_EQ(context.detail, file + " is not UTF-8 text: " + c.detail) << c.name;
      }
    }
  }
}

// The reader's limits on their own: what goes past one is refused naming it (after the file's
// path), anything else passes, valid or not.
TEST(AcquisitionMetadata, LimitsCheckedAlone) {
  // check_metadata_limits looks only at size, nesting depth and alias expansion, so text that is
  // not YAML, misses the schema or holds a second document passes; a null detail means within the
  // limits.
  struct Case {
    const char* name;
    std::string text;
    const char* detail;  // after the path; null: within the limits
  };
  const Case cases[] = {
      {"a valid document", kParams + "registers:\n", nullptr},
      {"at the nesting limit", with_param("k: " + nested(kYamlMaxDepth - 2)), nullptr},
      {"not YAML", "params: [unclosed\n", nullptr},
      {"not the schema", "registers:\n", nullptr},
      {"a second document", kParams + "registers:\n---\na: 1\n", nullptr},
      {"over the nesting limit", with_param("k: " + nested(kYamlMaxDepth - 1)), "nesting deeper than 64 levels"},
      {"over it in block style after an error-free start", with_param("k:\n" + [] {
         // Seventy block levels under `k`: the limit is crossed only partway through valid text,
         // so the detail carries the position where it was passed.
         std::string t;
         for (std::size_t d = 0; d < 70; ++d) t += std::string(4 + d, ' ') + "-\n";
         return t;
       }()),
       "nesting deeper than 64 levels at line"},
      {"an alias bomb", alias_bomb(), "aliases expand to more than 262144 nodes"},
      {"more than 16 MiB", kParams + "registers:\n" + std::string(kMetadataMaxBytes, '#'), "the text is larger than 16 MiB"},
  };
  // One acquisition serves every case: the text is passed directly, and the acquisition gives only
  // the path that starts each detail.
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", kParams + "registers:\n");
  const Acquisition acq = open_ok(tmp.path());
  const std::string file = (tmp.path() / "metadata.yml").native();
  for (const auto& c : cases) {
    auto checked = check_metadata_limits(acq, c.text);
    if (c.detail == nullptr) {
      EXPECT_TRUE(checked.has_value()) << c.name << ": " << checked.error().detail;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << c.name;
    EXPECT_EQ(checked.error(), MetadataError::Kind::Deserialize) << c.name;
    // The detail must start with the path, ": " and the limit's description, so the path is
    // checked as well as the reason.
    EXPECT_TRUE(checked.error().detail.starts_with(file + ": " + c.detail)) << c.name << ": " << checked.error().detail;
  }
}

// A metadata.yml larger than the reader takes is refused without being read (a sparse file of
// 1 GiB would otherwise take that much memory).
TEST(AcquisitionMetadata, TooLargeIsRefusedUnread) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml", kParams + "registers:\n");
  const Acquisition acq = open_ok(tmp.path());
  // truncate extends the file to 1 GiB without writing data, so the file is large on paper but
  // costs no disk space.
  ASSERT_EQ(::truncate((tmp.path() / "metadata.yml").c_str(), off_t{1} << 30), 0);
  // Given the limit, metadata_str fails with EFBIG from the size alone; read_metadata reports the
  // same case as Deserialize with a size message, unlike the unreadable files above.
  auto str = acq.metadata_str(kMetadataMaxBytes);
  ASSERT_FALSE(str.has_value());
  EXPECT_EQ(str.error().os_error, EFBIG);
  auto m = read_metadata(acq);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error(), MetadataError::Kind::Deserialize);
  EXPECT_EQ(m.error().detail, (tmp.path() / "metadata.yml").native() +
                                  ": the file is larger than 16 MiB, the limit for metadata.yml");
}

// A document that does not match the schema is reported with the file's full path before the
// reader's description.
TEST(AcquisitionMetadata, DeserializeNamesTheFile) {
  TempDir tmp;
  write_file(tmp.path() / "metadata.yml",
             "params:\n  model: m\n  chanels: 1\n  windows: 1\n  samples: 1\nregisters:\n");
  auto m = read_metadata(open_ok(tmp.path()));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), MetadataError::Kind::Deserialize);
  EXPECT_EQ(m.error().detail, (tmp.path() / "metadata.yml").native() +
                                  ": params: missing key `channels` in the mapping at line 2 column 3; is `chanels` "
                                  "at line 3 column 3 a misspelling of it?");
}

// ---- Auxiliary files -------------------------------------------------------------------------------

TEST(MiscData, ReadsEachKindByteExact) {
  TempDir tmp;
  // An empty metadata.yml is enough to open, since misc_data does not depend on the metadata's
  // content.
  write_file(tmp.path() / "metadata.yml", std::string());
  const std::pair<MiscDataKind, const char*> kinds[] = {
      {MiscDataKind::ReadoutMetadata, "readout_metadata"},
      {MiscDataKind::PedestalsCalibration, "pedestals_calibration"},
      {MiscDataKind::TimingCalibration, "timing_calibration"},
      {MiscDataKind::Adc2MvCalibration, "adc2mv_calibration"},
  };
  Acquisition acq = open_ok(tmp.path());
  for (auto [kind, file] : kinds) {
    // Before any file exists, every kind reports NoSuchMiscData.
    auto absent = acq.misc_data(kind);
    ASSERT_FALSE(absent.has_value()) << file;
    EXPECT_EQ(absent.error(), AcquisitionError::Kind::NoSuchMiscData) << file;
  }
  // Distinct content per file, with NUL, high bytes and the gzip magic; one file empty.
  std::uint8_t tag = 0;
  for (auto [kind, file] : kinds) {
    // The content starts like a gzip header and holds CR, LF, NUL and 0xff, yet must come back
    // byte for byte, so nothing is decompressed or translated; the last byte (1 to 4) differs per
    // file, so reading the wrong file shows.
    Bytes content = {0x1f, 0x8b, 0x08, 0x00, 0xff, 0x0d, 0x0a, ++tag};
    // An empty file is present, not absent: it must read as zero bytes.
    if (kind == MiscDataKind::TimingCalibration) content.clear();
    write_file(tmp.path() / file, content);
    auto got = acq.misc_data(kind);
    ASSERT_TRUE(got.has_value()) << file;
    EXPECT_EQ(got->bytes, content) << file;
    EXPECT_EQ(got->kind, kind) << file;
  }
  Bytes big(3u << 20);
  // The byte at position k is k * 131 + k / 512, kept to 8 bits, so content varies with position
  // and a dropped, repeated or reordered block of the 3 MiB would not compare equal.
  for (std::size_t k = 0; k < big.size(); ++k) big[k] = static_cast<std::uint8_t>(k * 131 + (k >> 9));
  write_file(tmp.path() / "pedestals_calibration", big);
  auto got = acq.misc_data(MiscDataKind::PedestalsCalibration);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, big);
}

TEST(MiscData, AbsenceAndFailures) {
  // Absence covers a missing file, one only under another name, a dangling link and a removed or
  // replaced directory; a directory, a FIFO, a link to /dev/zero and a link loop are read failures
  // whose text is the system's message with its error number.
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir);
    AcquisitionError::Kind kind;
    const char* text;  // the ReadFailed text
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, AcquisitionError::Kind::NoSuchMiscData, ""},
      {"only under the Python property's name",
       [](const fs::path& dir) { write_file(dir / "adc_to_mv_calibration", std::string("x")); },
       AcquisitionError::Kind::NoSuchMiscData, ""},
      {"a dangling link", [](const fs::path& dir) { fs::create_symlink("nowhere", dir / "adc2mv_calibration"); },
       AcquisitionError::Kind::NoSuchMiscData, ""},
      {"acquisition directory removed", [](const fs::path& dir) { fs::remove_all(dir); },
       AcquisitionError::Kind::NoSuchMiscData, ""},
      {"acquisition directory replaced by a file",
       [](const fs::path& dir) { fs::remove_all(dir), write_file(dir, std::string("x")); },
       AcquisitionError::Kind::NoSuchMiscData, ""},
      {"a directory", [](const fs::path& dir) { fs::create_directory(dir / "adc2mv_calibration"); },
       AcquisitionError::Kind::ReadFailed, "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& dir) { ::mkfifo((dir / "adc2mv_calibration").c_str(), 0600); },
       AcquisitionError::Kind::ReadFailed, "Invalid argument (os error 22)"},
      {"a link to an endless device",
       [](const fs::path& dir) { fs::create_symlink("/dev/zero", dir / "adc2mv_calibration"); },
       AcquisitionError::Kind::ReadFailed, "Invalid argument (os error 22)"},
      {"a link loop", [](const fs::path& dir) { fs::create_symlink("adc2mv_calibration", dir / "adc2mv_calibration"); },
       AcquisitionError::Kind::ReadFailed, "Too many levels of symbolic links (os error 40)"},
  };
  // A fresh directory per case, opened before `make` changes it, so each failure happens at the
  // read itself.
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "acq";
    fs::create_directory(dir);
    write_file(dir / "metadata.yml", std::string());
    Acquisition acq = open_ok(dir);
    c.make(dir);
    auto got = acq.misc_data(MiscDataKind::Adc2MvCalibration);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), c.kind) << c.name;
    // Only ReadFailed carries text; message() puts "Could not read acquisition: " before it.
    if (c.kind == AcquisitionError::Kind::ReadFailed) {
      EXPECT_EQ(got.error().text, c.text) << c.name;
      EXPECT_EQ(got.error().message(), std::string("Could not read acquisition: ") + c.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace tavroacq
