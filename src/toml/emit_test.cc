/*
 * Tests for emit. Each test builds a value tree, either by parsing TOML text with Document::parse
 * and to_value or by filling Tables directly. It emits the tree and checks, through round_trip,
 * that parsing the emitted text gives an equal tree; most tests also compare the exact text. The
 * cases cover layout order, inline arrays and empty tables, key quoting and escapes, multi-line
 * strings, bit-exact floats and integer extremes, and date-times. They also cover the errors for
 * bad UTF-8, a root that is not a table, and nesting one level too deep. A last test runs the
 * round trip over an installed corpus of valid files and is skipped when none is found.
 */
#include "toml/emit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "toml/document.h"
#include "toml/value.h"

namespace zirm::toml {
namespace {

// Records a test failure instead of aborting, with the parse error framed in its text. On any
// failure it returns a default-constructed Value, so the caller goes on and its own checks report
// the mismatch.
Value parse_value(const std::string& text) {
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text << "\n" << (doc.ok() ? "" : doc.error().display(text));
  if (!doc.ok()) return Value();
  auto v = to_value(doc.value());
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : Value();
}

// Emits `v` and parses the text again: the value must come back as it was.
std::string round_trip(const Value& v) {
  auto text = emit(v);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().message);
  // An empty result marks an emit failure that the EXPECT above has already reported. Callers that
  // compare the text then fail as well.
  if (!text.ok()) return "";
  EXPECT_EQ(parse_value(text.value()), v) << text.value();
  return text.value();
}

// Each table's plain values come before its subtables. The first [[list]] element's [list.sub]
// follows that element's own `n`. The [[list.deep]] block follows the second element's `n`, so a
// subtable stays with the element it belongs to. The literal string 'q' comes back as the basic
// string "q".
TEST(Emit, LaysOutPlainValuesThenTablesThenArraysOfTables) {
  const Value v = parse_value(R"(
z = 1
[a]
x = "s"
[a.b]
y = [1, 2]
[[list]]
n = 1
[list.sub]
m = true
[[list]]
n = 2
[[list.deep]]
k = 'q'
)");
  EXPECT_EQ(round_trip(v),
            "z = 1\n"
            "\n[a]\nx = \"s\"\n"
            "\n[a.b]\ny = [1, 2]\n"
            "\n[[list]]\nn = 1\n"
            "\n[list.sub]\nm = true\n"
            "\n[[list]]\nn = 2\n"
            "\n[[list.deep]]\nk = \"q\"\n");
}

// `mixed` and `nested` hold non-table elements, so they stay inline, with inline tables inside
// them. The empty table `t` still gets its own header. `u` exists only because of [u.v], yet it is
// written with a [u] header of its own. Keys come out in byte order.
TEST(Emit, KeepsMixedAndEmptyArraysAndEmptyTablesInline) {
  const Value v = parse_value(R"(
mixed = [{a = 1}, 2, [], {}]
empty = []
nested = [[{a = {b = []}}]]
[t]
[u.v]
)");
  EXPECT_EQ(round_trip(v),
            "empty = []\n"
            "mixed = [{ a = 1 }, 2, [], {}]\n"
            "nested = [[{ a = { b = [] } }]]\n"
            "\n[t]\n"
            "\n[u]\n"
            "\n[u.v]\n");
}

TEST(Emit, QuotesKeysAndEscapesStrings) {
  Table t;
  t.emplace("bare-key_1", Value::string("plain"));
  t.emplace("", Value::string(""));
  t.emplace("a.b", Value::string("q\"\\\b\t\f\r\x01\x7f end"));
  t.emplace("caf\xc3\xa9", Value::string("\xe2\x98\x83"));
  Table inner;
  inner.emplace("sp ace", Value(int64_t{1}));
  t.emplace("t.x", Value(std::move(inner)));
  const std::string text = round_trip(Value(std::move(t)));
  EXPECT_EQ(text,
            "\"\" = \"\"\n"
            "\"a.b\" = \"q\\\"\\\\\\b\\t\\f\\r\\u0001\\u007F end\"\n"
            "bare-key_1 = \"plain\"\n"
            "\"caf\xc3\xa9\" = \"\xe2\x98\x83\"\n"
            "\n[\"t.x\"]\n\"sp ace\" = 1\n");
}

// Inside the multi-line form, quotes and backslashes are escaped while tab and LF stay raw. The
// opening delimiter is followed by a line break. A trailing run of three quotes in `b` is escaped
// quote by quote, so it cannot close the string early. In `c`, CR is escaped so that CRLF is not
// read back as LF. A string inside an array stays single-line, with \n.
TEST(Emit, WritesTextsOfSeveralLinesAsMultiLineStrings) {
  Table t;
  t.emplace("a", Value::string("line one\n  \"quoted\" \\ back\tslash\n"));
  t.emplace("b", Value::string("\nends with quotes\"\"\""));
  t.emplace("c", Value::string("cr\r\nlf\x01\n"));
  t.emplace("d", Value(Array{Value::string("in\narray")}));
  EXPECT_EQ(round_trip(Value(std::move(t))),
            "a = \"\"\"\nline one\n  \\\"quoted\\\" \\\\ back\tslash\n\"\"\"\n"
            "b = \"\"\"\n\nends with quotes\\\"\\\"\\\"\"\"\"\n"
            "c = \"\"\"\ncr\\r\nlf\\u0001\n\"\"\"\n"
            "d = [\"in\\narray\"]\n");
}

// The doubles include both zeros, the smallest subnormal, the largest finite double, an
// integer-valued double above 2^53, and both infinities. memcmp compares bits, so -0.0 must come
// back as -0.0, not 0.0.
TEST(Emit, WritesNumbersThatReadBackToTheSameBits) {
  const double kDoubles[] = {0.0,
                             -0.0,
                             1.0,
                             3.0,
                             0.1,
                             -2.5,
                             1e300,
                             1e-300,
                             5e-324,
                             1.7976931348623157e308,
                             123456789012345678.0,
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
  for (double d : kDoubles) {
    Table t;
    t.emplace("f", Value(d));
    const std::string text = round_trip(Value(std::move(t)));
    SCOPED_TRACE(text);
    // NaN reads back as NaN, whose bits the value tree does not compare.
    if (!std::isnan(d)) {
      const Value back = parse_value(text);
      const double r = back.table().at("f").floating();
      EXPECT_EQ(std::memcmp(&r, &d, sizeof d), 0);
    }
  }
  // 3.0 must keep its ".0", or it would read back as an integer. The int64 extremes are written in
  // full. Keys appear in byte order: max, min, three.
  Table t;
  t.emplace("three", Value(3.0));
  t.emplace("min", Value(INT64_MIN));
  t.emplace("max", Value(INT64_MAX));
  EXPECT_EQ(round_trip(Value(std::move(t))),
            "max = 9223372036854775807\nmin = -9223372036854775808\nthree = 3.0\n");
}

// Only the round trip is checked. The values are an offset date-time with a fraction, a local
// date, a local time, and a space-separated local date-time inside an array.
TEST(Emit, WritesDatetimesAsWritten) {
  round_trip(parse_value(
      "a = 1979-05-27T07:32:00.5-07:00\nb = 1979-05-27\nc = 07:32:00\nd = [1979-05-27 07:32:00]"));
}

TEST(Emit, RefusesWhatNoTomlTextHolds) {
  Table t;
  t.emplace("k", Value::string("bad \xff byte"));
  auto r = emit(Value(std::move(t)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Error::Kind::Encoding);
  // "bad " is four bytes, so the 0xff byte is reported at index 4.
  EXPECT_EQ(r.error().message, "text is not UTF-8: invalid utf-8 sequence of 1 bytes from index 4");
  Table key;
  // A lone lead byte in a key is refused just as it would be in a value.
  key.emplace("\xc3", Value(true));
  EXPECT_FALSE(emit(Value(std::move(key))).ok());
  EXPECT_EQ(emit(Value(int64_t{1})).error().message, "the top level of a document is a table");

  // Containers 127 levels deep are written; one more level is refused, as the parser refuses it.
  for (int levels : {kMaxDepth, kMaxDepth + 1}) {
    Value v = Value(Array{});
    // The innermost empty array counts as one level, and each pass wraps one more, giving `levels`
    // nested arrays in all.
    for (int i = 1; i < levels; ++i) v = Value(Array{std::move(v)});
    Table root;
    root.emplace("deep", std::move(v));
    auto text = emit(Value(std::move(root)));
    ASSERT_EQ(text.ok(), levels == kMaxDepth) << levels;
    if (text.ok()) {
      EXPECT_TRUE(Document::parse(text.value()).ok());
    } else {
      EXPECT_EQ(text.error().kind, Error::Kind::Depth);
      EXPECT_EQ(text.error().message, "value nested deeper than 127 levels");
    }
  }
  for (int levels : {kMaxDepth, kMaxDepth + 1}) {
    // The same check with nested tables. Only success or failure and reparsability are checked,
    // not the message.
    Value v = Value(Table{});
    for (int i = 1; i < levels; ++i) {
      Table t;
      t.emplace("t", std::move(v));
      v = Value(std::move(t));
    }
    Table root;
    root.emplace("deep", std::move(v));
    auto text = emit(Value(std::move(root)));
    ASSERT_EQ(text.ok(), levels == kMaxDepth) << levels;
    if (text.ok()) EXPECT_TRUE(Document::parse(text.value()).ok());
  }
}

// Every valid file of the toml-test corpus, where Debian installs it: its value tree written out
// and parsed again is the same value tree.
TEST(Emit, EveryValueOfTheCorpusReadsBack) {
  namespace fs = std::filesystem;
  fs::path corpus;
  std::error_code ec;
  const fs::path base = "/usr/share/gocode/src";
  if (fs::is_directory(base, ec)) {
    for (auto it = fs::recursive_directory_iterator(base, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An unreadable directory stops the search. The corpus then stays empty and the test is
      // skipped.
      if (ec) break;
      // Matches a "tests" directory whose parent is named "toml-test" and which holds a "valid"
      // subdirectory.
      if (it->path().filename() == "tests" && it->path().parent_path().filename() == "toml-test" &&
          fs::is_directory(it->path() / "valid")) {
        corpus = it->path() / "valid";
        break;
      }
    }
  }
  if (corpus.empty()) GTEST_SKIP() << "toml-test corpus not installed";
  int checked = 0;
  for (const auto& entry : fs::recursive_directory_iterator(corpus)) {
    if (entry.path().extension() != ".toml") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = Document::parse(text);
    if (!doc.ok()) continue;  // a file of a later TOML version
    auto value = to_value(doc.value());
    if (!value.ok()) continue;
    SCOPED_TRACE(entry.path().string());
    round_trip(value.value());
    ++checked;
  }
  // At least 100 files must reach the round trip. A corpus found but mostly refused by the parser
  // or by to_value would otherwise pass silently.
  EXPECT_GE(checked, 100);
}

}  // namespace
}  // namespace zirm::toml
