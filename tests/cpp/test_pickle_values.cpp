// The pickle reader's Python-values dialect: exact values, the standard types and numpy values
// taken apart and checked, and the limits (depth, memory, digits) that hold whatever the stream.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>

#include "calibration/pickle.h"
#include "calibration_support.h"

namespace tavroacq {
namespace {

using pickle::Document;
using pickle::Error;
using pickle::Kind;
using pickle::Value;
using testing::bytes_of;
using testing::ByteVec;

// Formats each byte as two lowercase hex digits. Each char is read as unsigned char, so a byte
// above 0x7f stays two digits instead of sign-extending. For example, "\x0f\xff" becomes "0fff".
// The three-char buffer holds the two digits and snprintf's terminator.
std::string hex(std::string_view s) {
  std::string out;
  char buf[3];
  for (const unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// The value in a compact notation that keeps every bit of it.
std::string sig(const Document& doc, Value v) {
  // Renders each item of v's object recursively, with commas between items and the given brackets
  // around them. An object with no items gives only the brackets, as "[]" does for an empty list.
  auto join = [&](const std::string& open, const std::string& close) {
    std::string out = open;
    const auto items = doc.items(v);
    for (std::size_t i = 0; i < items.size(); ++i) out += (i > 0 ? "," : "") + sig(doc, items[i]);
    return out + close;
  };
  // Scalars have no object (a document may hold none at all).
  static const pickle::Object NONE;
  // No kind in this list uses o in the switch below, so binding o to the static empty Object for
  // them is never observed.
  const bool scalar = v.kind == Kind::None || v.kind == Kind::Bool || v.kind == Kind::Int || v.kind == Kind::Float ||
                      v.kind == Kind::Type || v.kind == Kind::Global;
  const pickle::Object& o = scalar ? NONE : doc.object(v);
  switch (v.kind) {
    case Kind::None: return "N";
    case Kind::Bool: return v.bits ? "T" : "F";
    // integer and real are static and take only v, so the number travels in the Value itself and
    // no object is looked up.
    case Kind::Int: return std::to_string(Document::integer(v));
    case Kind::Float: {
      char buf[40];
      // "%.17g" prints enough significant digits to tell any two doubles apart. The stored double
      // nearest 0.1 shows as 0.10000000000000001, so a value that was rounded on reading would not
      // match.
      std::snprintf(buf, sizeof buf, "%.17g", Document::real(v));
      return buf;
    }
    // A big int read from decimal text keeps its text, as "big-1234…". One read from bytes shows
    // those bytes in hex after "big0x". The two forms can never be confused.
    case Kind::BigInt: return o.decimal ? "big" + o.text : "big0x" + hex(o.text);
    case Kind::Text: return "'" + o.text + "'";
    case Kind::Bytes: return "b" + hex(o.text);
    case Kind::ByteArray: return "ba" + hex(o.text);
    case Kind::List: return join("[", "]");
    case Kind::Tuple: return join("(", ")");
    case Kind::Set: return join("{", "}");
    case Kind::FrozenSet: return join("z{", "}");
    case Kind::Dict: return join("<", ">");
    case Kind::OrderedDict: return join("od<", ">");
    case Kind::Complex: return join("complex(", ")");
    case Kind::Slice: return join("slice(", ")");
    case Kind::Range: return join("range(", ")");
    case Kind::Date: return join("date(", ")");
    case Kind::Time: return join("time(", ")");
    case Kind::DateTime: return join("datetime(", ")");
    case Kind::TimeDelta: return join("timedelta(", ")");
    case Kind::TimeZone: return join("timezone(", ")");
    // Types print only their numeric bits. The "classes" case expects type0, type6, type8 and
    // type14 for its four classes.
    case Kind::Type: return "type" + std::to_string(v.bits);
    case Kind::NumpyDtype: return "dtype" + o.text;
    case Kind::NumpyArray: {
      std::string dims;
      // items[0] is the object that holds the data bytes, and each later item is one dimension
      // read from its bits. The "frombuffer" case, with shape (1,2), prints as
      // "array|u1F(1,2)0102", where F marks Fortran order.
      for (std::size_t k = 1; k < o.items.size(); ++k) dims += (k > 1 ? "," : "") + std::to_string(o.items[k].bits);
      return "array" + o.text + (o.fortran ? "F" : "") + "(" + dims + ")" + hex(doc.object(o.items[0]).text);
    }
    case Kind::NumpyScalar: return "scalar" + o.text + hex(doc.object(o.items[0]).text);
    case Kind::Global: return "GLOBAL";
  }
  // Reached only when kind holds a value that none of the cases above names.
  return "?";
}

// Reads the stream through a SpanSource built with the given piece size. Returns either the
// signature of the root value or "error N", where N is the Error as an int. Either way, every case
// compares as one string. The table runs each stream a second time with piece 1, byte by byte.
std::string outcome(std::string_view stream, const pickle::ValueOptions& options = {}, std::size_t piece = SIZE_MAX) {
  const ByteVec b = bytes_of(stream);
  testing::SpanSource src(b, piece);
  const auto doc = pickle::read_values(src, options);
  if (!doc) return "error " + std::to_string(static_cast<int>(doc.error().error));
  return sig(*doc, doc->root());
}

// Builds the same text that outcome gives for a failure, so expected results can name the enum
// instead of its number.
std::string err(Error e) { return "error " + std::to_string(static_cast<int>(e)); }

// The numpy dtype of `typestr` with the state numpy writes (order, item size).
std::string dtype(std::string_view typestr, std::string_view order, std::string elsize = "J\xff\xff\xff\xff") {
  using namespace std::string_literals;
  // The std::string literal suffix keeps embedded zero bytes, which a plain literal would end at.
  std::string s = "\x80\x02" "cnumpy\ndtype\n"s;
  // The length is written as one byte followed by three zero bytes, a four-byte little-endian
  // count, so typestr must be shorter than 256 bytes.
  s += "X"s + static_cast<char>(typestr.size()) + "\0\0\0"s + std::string(typestr);
  // order is spliced in as one character of text. elsize replaces the item-size field, and the U2
  // and S3 cases pass their own encoding of it.
  s += "\x89\x88\x87R(K\x03X\x01\0\0\0"s + std::string(order) + "NNN"s + elsize + "J\xff\xff\xff\xffK\x00tb"s;
  return s;
}

TEST(PickleValues, HandWrittenStreams) {
  using namespace std::string_literals;
  // f8 is shared by the array and scalar cases. reconstruct is the head shared by the array cases,
  // each of which then gives the array its state and BUILDs it.
  const std::string f8 = dtype("f8", "<");
  const std::string reconstruct = "cnumpy.core.multiarray\n_reconstruct\ncnumpy\nndarray\nK\x00\x85" "C\x01" "b\x87R"s;
  // Each case has a name for failure messages, a stream, and the expected signature or error
  // string.
  struct Case {
    const char* name;
    std::string stream;
    std::string expected;
  };
  // Neighbouring cases pin limits from both sides. 4300 digits are read and 4301 give TooLong. 100
  // nested lists are read and 101 give TooDeep. Data one byte short of the shape times the item
  // size is Malformed.
  const Case cases[] = {
      // Exact values, where plain data keeps only a 32-bit float or nothing.
      {"int64 extremes", "\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x80\x8a\x08\xff\xff\xff\xff\xff\xff\xff\x7f\x86."s,
       "(-9223372036854775808,9223372036854775807)"},
      {"double kept", "G\x3f\xb9\x99\x99\x99\x99\x99\x9a."s, "0.10000000000000001"},
      {"big int from bytes", "\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01."s, "big0x000000000000000001"},
      {"big int from text", "L-123456789012345678901234567890L\n."s, "big-123456789012345678901234567890"},
      {"4300 digits", "L" + std::string(4300, '7') + "L\n.", "big" + std::string(4300, '7')},
      {"4301 digits", "L" + std::string(4301, '7') + "L\n.", err(Error::TooLong)},
      {"big hex text", "L0x1_0000_0000_0000_0000\n."s, err(Error::Malformed)},
      {"long text kept", "X\x50\x00\x00\x00"s + std::string(80, 'a') + ".", "'" + std::string(80, 'a') + "'"},
      {"bytes after STOP ignored", "N.junk"s, "N"},
      // Classes as values; functions never.
      {"classes", "(c__builtin__\nset\nc__builtin__\nxrange\ncdatetime\ndate\ncnumpy\nndarray\nt."s,
       "(type0,type6,type8,type14)"},
      {"xrange at protocol 3", "\x80\x03" "c__builtin__\nxrange\n."s, err(Error::Reference)},
      {"builtins.xrange", "cbuiltins\nxrange\n."s, err(Error::Reference)},
      {"function as a value", "c_codecs\nencode\n."s, err(Error::Reference)},
      {"os.system", "cos\nsystem\n."s, err(Error::Reference)},
      {"numpy.load", "cnumpy\nload\n."s, err(Error::Reference)},
      // The standard types, from what their pickles hold.
      {"bytearray of latin-1 text", "c__builtin__\nbytearray\n(V\\u00e9a\nVlatin-1\ntR."s, "bae961"},
      {"bytearray of a size", "c__builtin__\nbytearray\n(I5\ntR."s, err(Error::Reference)},
      {"bytearray8", "\x96\x02\x00\x00\x00\x00\x00\x00\x00\xff\x00."s, "baff00"},
      {"set of a range", "c__builtin__\nset\n(c__builtin__\nxrange\n(I3\ntRtR."s, err(Error::Reference)},
      {"set of a tuple", "c__builtin__\nset\n((I1\nttR."s, "{1}"},
      {"complex", "c__builtin__\ncomplex\n(F1.5\nI2\ntR."s, "complex(1.5,2)"},
      {"complex of a text", "c__builtin__\ncomplex\n(V1j\ntR."s, err(Error::Reference)},
      {"slice of a stop", "c__builtin__\nslice\n(I4\ntR."s, "slice(N,4,N)"},
      {"range of big ints", "c__builtin__\nxrange\n(I0\nL" + std::string(30, '9') + "\ntR.", "range(0,big" + std::string(30, '9') + ",1)"},
      {"range step 0", "c__builtin__\nxrange\n(I0\nI5\nI0\ntR."s, err(Error::Malformed)},
      {"OrderedDict then SETITEM", "ccollections\nOrderedDict\n)RVb\nI1\nsVa\nI2\ns."s, "od<'b',1,'a',2>"},
      {"OrderedDict of pairs", "ccollections\nOrderedDict\n(((Va\nI1\nt(Vb\nI2\ntltR."s, "od<'a',1,'b',2>"},
      {"reconstructor of set, memo", "ccopy_reg\n_reconstructor\n(c__builtin__\nset\np1\ng1\n(I1\nltR."s, "{1}"},
      {"reconstructor of a class", "ccopy_reg\n_reconstructor\n(ccollections\nOrderedDict\np1\ng1\nNtR."s, err(Error::Reference)},
      // datetime, from the packed state its __reduce__ writes, checked.
      {"date", "cdatetime\ndate\n(C\x04\x07\xe8\x02\x1dtR."s, "date(2024,2,29)"},
      {"date 29 February 2023", "cdatetime\ndate\n(C\x04\x07\xe7\x02\x1dtR."s, err(Error::Malformed)},
      {"date month 13", "cdatetime\ndate\n(C\x04\x07\xe8\x0d\x01tR."s, err(Error::Malformed)},
      {"time with fold", "cdatetime\ntime\n(C\x06\x81\x02\x03\x00\x00\x05tR."s, "time(1,2,3,5,1,N)"},
      {"datetime in a zone",
       "cdatetime\ndatetime\n(C\x0a\x07\xe8\x01\x01\x0c\x00\x00\x00\x00\x00" "cdatetime\ntimezone\n(cdatetime\ntimedelta\n(I0\nI7200\nI0\ntRVCEST\ntRtR."s,
       "datetime(2024,1,1,12,0,0,0,0,timezone(timedelta(0,7200,0),'CEST'))"},
      {"timezone of a day", "cdatetime\ntimezone\n(cdatetime\ntimedelta\n(I1\nI0\nI0\ntRtR."s, err(Error::Malformed)},
      {"timedelta of 10^9 days", "cdatetime\ntimedelta\n(I1000000000\nI0\nI0\ntR."s, err(Error::Malformed)},
      {"datetime of 9 bytes", "cdatetime\ndatetime\n(C\x09\x07\xe8\x01\x01\x0c\x00\x00\x00\x00tR."s, err(Error::Reference)},
      // BUILD gives state to numpy's dtypes and arrays only.
      {"BUILD on a class", "c__builtin__\nset\n(}tb."s, err(Error::Reference)},
      {"BUILD on a datetime class", "cdatetime\ndatetime\n(}tb."s, err(Error::Reference)},
      {"BUILD on a dict", "}(}tb."s, err(Error::Reference)},
      {"BUILD with a dict state", "]}b."s, err(Error::Reference)},
      // numpy dtypes: plain kinds only, with a byte order of our own making.
      {"dtype f8", f8 + ".", "dtype<f8"},
      {"dtype U2", dtype("U2", "<", "K\x08"s) + ".", "dtype<U2"},
      {"dtype S3 ignores order", dtype("S3", "<", "K\x03"s) + ".", "dtype|S3"},
      {"dtype without state", "\x80\x02" "cnumpy\ndtype\nX\x02\x00\x00\x00i4\x89\x88\x87R."s, "dtype=i4"},
      {"dtype O8", dtype("O8", "|") + ".", err(Error::Reference)},
      {"dtype V8", dtype("V8", "|") + ".", err(Error::Reference)},
      {"dtype f3", dtype("f3", "<") + ".", err(Error::Reference)},
      {"dtype U2 claiming 100 bytes", dtype("U2", "<", "Kd") + ".", err(Error::Reference)},
      {"dtype of several bytes without order", dtype("f8", "|") + ".", err(Error::Reference)},
      {"dtype with fields",
       "\x80\x02" "cnumpy\ndtype\nX\x02\x00\x00\x00V8\x89\x88\x87R(K\x03X\x01\x00\x00\x00|N(Vx\nt}J\x08\x00\x00\x00K\x01K\x10tb."s,
       err(Error::Reference)},
      // numpy arrays: the data exactly the shape times the item size.
      {"array", reconstruct + "(K\x01K\x02\x85" + f8 + "\x89" "C\x10" + std::string(8, '\0') + "\x00\x00\x00\x00\x00\x00\xf0\x3f"s + "tb.",
       "array<f8(2)0000000000000000000000000000f03f"},
      {"array, data one byte short", reconstruct + "(K\x01K\x02\x85" + f8 + "\x89" "C\x0f" + std::string(15, '\0') + "tb.",
       err(Error::Malformed)},
      {"array of negative dimension", reconstruct + "(K\x01J\xff\xff\xff\xff\x85" + f8 + "\x89" "C\x00tb."s, err(Error::Reference)},
      {"array of objects", reconstruct + "(K\x01K\x01\x85" + f8 + "\x89]tb.", err(Error::Reference)},
      {"array never given its state", reconstruct + ".", err(Error::Malformed)},
      {"array of 2^62 items of 8 bytes",
       reconstruct + "(K\x01\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40\x85"s + f8 + "\x89" "C\x00tb."s, err(Error::Malformed)},
      {"big-endian array made native",
       reconstruct + "(K\x01K\x01\x85" + dtype("i4", ">") + "\x89" "C\x04\x00\x00\x00\x01"s + "tb.", "array=i4(1)01000000"},
      {"frombuffer in Fortran order",
       "\x80\x05\x8c\x12numpy.core.numeric\x8c\x0b_frombuffer\x93(\x96\x02\x00\x00\x00\x00\x00\x00\x00\x01\x02"s +
           dtype("u1", "|") + "K\x01K\x02\x86\x8c\x01" "FtR."s,
       "array|u1F(1,2)0102"},
      {"the array keeps the dtype it was made with",
       "\x80\x05" + dtype("i4", "<").substr(2) + "\x94\x8c\x12numpy.core.numeric\x8c\x0b_frombuffer\x93(C\x04\x07\x00\x00\x00h\x00K\x01\x85\x8c\x01"s "CtR" +
           "h\x00(K\x03X\x01\x00\x00\x00>NNNJ\xff\xff\xff\xffJ\xff\xff\xff\xffK\x00tb0."s,
       "array<i4(1)07000000"},
      {"scalar", "\x80\x02" "cnumpy.core.multiarray\nscalar\n" + f8.substr(2) + "C\x08\x00\x00\x00\x00\x00\x00\xf8\x3f\x86R."s,
       "scalar<f8000000000000f83f"},
      {"scalar of two items", "\x80\x02" "cnumpy.core.multiarray\nscalar\n" + dtype("u1", "|").substr(2) + "C\x02\x00\x00\x86R."s,
       err(Error::Malformed)},
      // Depth: nesting beyond the limit, and values that hold themselves.
      {"100 levels", std::string(100, '(') + std::string(100, 'l') + ".", std::string(100, '[') + std::string(100, ']')},
      {"101 levels", std::string(101, '(') + std::string(101, 'l') + ".", err(Error::TooDeep)},
      {"a list that holds itself", "]q\x00h\x00"s "a."s, err(Error::TooDeep)},
      {"a deep chain of slices", [] {
         // Builds 200000 nestings of slice around None, far beyond the depth at which "101 levels"
         // fails. This shows depth is counted for values built by a call, not only for nested
         // lists.
         std::string s;
         // Pushes every slice class first, so each later "\x85R" pair applies to the innermost
         // value built so far.
         for (int k = 0; k < 200000; ++k) s += "c__builtin__\nslice\n";
         s += "N";
         for (int k = 0; k < 200000; ++k) s += "\x85R";
         return s + ".";
       }(),
       err(Error::TooDeep)},
  };
  // Each stream is read once whole and once a byte at a time. The result must not depend on where
  // reads split the stream, for example in the middle of a length field.
  for (const Case& c : cases) {
    // The case name is attached so a failure shows which stream it came from.
    EXPECT_EQ(outcome(c.stream), c.expected) << c.name;
    EXPECT_EQ(outcome(c.stream, {}, 1), c.expected) << c.name << " (byte by byte)";
  }
}

// A value shared through the memo stays one object, however many places hold it.
TEST(PickleValues, SharedValuesStayOneObject) {
  // The length 18 is given explicitly because the stream contains zero bytes, and a string_view
  // built from the literal alone would stop at the first one. Memo slot 0 holds the list, and it
  // is fetched three times into the tuple.
  const ByteVec b = bytes_of(std::string_view("](K\x01K\x02" "eq\x00(h\x00h\x00h\x00t.", 18));
  testing::SpanSource src(b);
  const auto doc = pickle::read_values(src);
  ASSERT_TRUE(doc);
  const auto items = doc->items(doc->root());
  ASSERT_EQ(items.size(), 3u);
  // Equal indexes show the memo hands back the same object each time, not a fresh one per fetch.
  EXPECT_EQ(items[0].index, items[1].index);
  EXPECT_EQ(items[1].index, items[2].index);
  EXPECT_EQ(doc->build_order().size(), 2u);  // the list, then the tuple
}

// Streams that never end, each growing what the reader holds faster than twice what it reads:
// refused once past 64 MiB plus twice the bytes read.
TEST(PickleValues, WhatIsHeldStaysWithinTwiceTheStreamPlus64MiB) {
  using namespace std::string_view_literals;
  // The head is read once, then the body is repeated without end by RepeatSource.
  struct Case {
    const char* name;
    std::string_view head, body;
  };
  const Case cases[] = {
      {"empty lists", "]"sv, "]a"sv},
      {"empty sets", "]"sv, "\x8f" "a"sv},
      {"memo gets", "]N\x94"sv, "h\x00"sv},
      {"dups", "N"sv, "2"sv},
  };
  // Each endless stream must be refused with TooLarge, not run on.
  for (const Case& c : cases) {
    testing::RepeatSource src(bytes_of(c.head), bytes_of(c.body));
    const auto doc = pickle::read_values(src);
    ASSERT_FALSE(doc) << c.name;
    EXPECT_EQ(doc.error().error, Error::TooLarge) << c.name;
    // The failing offset is below 64 MiB, so the refusal comes before the bytes read alone reach
    // the fixed part of the limit.
    EXPECT_LT(doc.error().offset, std::uint64_t{64} << 20) << c.name;
  }
}

// A length that lies costs no more than the memory the limit allows, however large it claims.
TEST(PickleValues, LengthsThatLieAreNotAllocated) {
  // Each stream is one opcode byte, an eight-byte length and three data bytes, 12 bytes in all.
  // The expected Truncated, not TooLarge, shows the claimed length alone does not trip the memory
  // limit; only the stream running out ends the read.
  for (const auto* stream : {"\x8e\xff\xff\xff\xff\xff\xff\xff\x7f" "abc", "\x96\xff\xff\xff\xff\xff\xff\xff\x7f" "abc",
                             "\x8d\xff\xff\xff\xff\xff\xff\xff\x7f" "abc"}) {
    const auto got = outcome(std::string_view(stream, 12));
    EXPECT_EQ(got, err(Error::Truncated)) << stream;
  }
}

TEST(PickleValues, FailuresSayWhatAndWhere) {
  // The refused global is named as module.attribute, joined with a dot.
  const ByteVec b = bytes_of("(K\x01" "cposix\nsystem\n.");
  testing::SpanSource src(b);
  const auto doc = pickle::read_values(src);
  ASSERT_FALSE(doc);
  EXPECT_EQ(pickle::describe(doc.error()), "refusing to load global 'posix.system'");
  // 0xff is the fourth byte (index 3) and is reported as "byte 4".
  const ByteVec bad = bytes_of("(K\x01\xff.");
  testing::SpanSource src2(bad);
  EXPECT_EQ(pickle::describe(pickle::read_values(src2).error()), "malformed pickle (opcode 0xff at byte 4)");
}

}  // namespace
}  // namespace tavroacq
