#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "json/reader.h"

namespace zirm::json {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parse_text(text);
  return r.ok() ? "ok" : r.error().display();
}

TEST(JsonParse, SyntaxErrorsCarryTheirPositions) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingIsCappedAt127Levels) {
  std::string ok(127, '[');
  ok.append(127, ']');
  EXPECT_TRUE(parse_text(ok).ok());
  std::string deep(128, '[');
  deep.append(128, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 128");
  // A huge nesting fails quickly instead of exhausting the stack.
  EXPECT_EQ(parse_error(std::string(1 << 20, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, ValueModel) {
  auto v = parse_text(R"({"b":[1,-2,2.5,-0,18446744073709551616],"a":"x","a":null})");
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(to_text(v.value()), R"({"a":null,"b":[1,-2,2.5,-0.0,1.8446744073709552e19]})");
  auto big = parse_text("-9223372036854775808");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->kind(), Value::Kind::I64);
  EXPECT_EQ(to_text(parse_text("-9223372036854775809").value()), "-9.223372036854776e18");
  EXPECT_EQ(to_text(parse_text("1e-400").value()), "0.0");
  EXPECT_EQ(to_text(parse_text(R"("\ud83d\ude00\u00e9\/")").value()), "\"\xF0\x9F\x98\x80\xC3\xA9/\"");
}

// Escaped and raw text interleaved over many buffer growths, as texts written with every
// non-ASCII character escaped arrive.
TEST(JsonParse, LongStringsOfEscapesDecode) {
  std::string text = "\"", expected;
  for (int i = 0; i < 20000; ++i) {
    text += i % 3 == 0 ? "\\u00e9" : i % 3 == 1 ? "\\ud83d\\ude00" : "ab\\n";
    expected += i % 3 == 0 ? "\xc3\xa9" : i % 3 == 1 ? "\xf0\x9f\x98\x80" : "ab\n";
  }
  text += "\"";
  auto v = parse_bytes(text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->as_string(), expected);
}

TEST(JsonParse, BytesMustHoldUtf8Strings) {
  EXPECT_EQ(parse_bytes("\"\xff\"").error().display(), "invalid unicode code point at line 1 column 3");
  EXPECT_TRUE(parse_bytes("\"\xc3\xa9\"").ok());
}

TEST(JsonWrite, FloatsAreShortestAndKeepTheirPoint) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"}, {-1.5, "-1.5"}, {0.1, "0.1"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"}, {1.5e16, "1.5e16"}, {123456.789, "123456.789"}, {0.0001, "0.0001"},
      {1e-5, "0.00001"}, {1.5e-6, "1.5e-6"}, {1e-7, "1e-7"}, {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"}, {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_f64(c.v, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscaped) {
  std::string out;
  write_escaped_str(std::string("a\"\\\b\t\n\f\r\x01\x1b/\x7f\xc3\xa9", 14), out);
  EXPECT_EQ(out, "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001b/\x7f\xc3\xa9\"");
}

// A structure of two fields read through the typed helpers.
constexpr std::string_view kPairFields[] = {"start", "end"};
const StructShape kPair{"struct Span", "struct Span with 2 elements", {kPairFields, 2}};

std::string read_pair(std::string_view text) {
  uint64_t v[2] = {0, 0};
  auto r = read_whole<uint64_t>(text, [&](Reader& rd) {
    return rd.read_struct(kPair, [&](size_t i) -> JStatus {
      ZIRM_ASSIGN_OR_RETURN(v[i], rd.read_u64());
      return Unit{};
    });
  });
  if (!r.ok()) return r.error().display();
  return std::to_string(v[0]) + "," + std::to_string(v[1]);
}

TEST(JsonStruct, ObjectAndArrayForms) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {R"({"end":2,"start":1})", "1,2"},
      {"[1,2]", "1,2"},
      {" [ 1 , 2 ] \n", "1,2"},
      {"{}", "missing field `start` at line 1 column 2"},
      {R"({"start":1})", "missing field `end` at line 1 column 11"},
      {R"({"start":1,"start":2})", "duplicate field `start` at line 1 column 18"},
      {R"({"x":1})", "unknown field `x`, expected `start` or `end` at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Span with 2 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct Span with 2 elements at line 1 column 3"},
      {"[1,2,3]", "trailing characters at line 1 column 6"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"\"x\"", "invalid type: string \"x\", expected struct Span at line 1 column 3"},
      {"null", "invalid type: null, expected struct Span at line 1 column 4"},
      {"[-1,2]", "invalid value: integer `-1`, expected u64 at line 1 column 3"},
      {"[1.0,2]", "invalid type: floating point `1.0`, expected u64 at line 1 column 4"},
      {"[\"1\",2]", "invalid type: string \"1\", expected u64 at line 1 column 4"},
      {"[[],2]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {"[1,2] x", "trailing characters at line 1 column 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_pair(c.text), c.result) << c.text;
}

constexpr std::string_view kColours[] = {"red", "green", "blue"};
const NameSet kColourSet{kColours, 3};

TEST(JsonEnum, NamesAndOneMemberObjects) {
  auto read = [](std::string_view text) -> std::string {
    auto r = read_whole<size_t>(text, [](Reader& rd) { return rd.read_unit_enum(kColourSet); });
    return r.ok() ? std::to_string(r.value()) : r.error().display();
  };
  EXPECT_EQ(read("\"green\""), "1");
  EXPECT_EQ(read("{\"blue\":null}"), "2");
  EXPECT_EQ(read("\"Red\""),
            "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 5");
  EXPECT_EQ(read("{\"red\":1}"), "invalid type: integer `1`, expected unit at line 1 column 8");
  EXPECT_EQ(read("{\"red\":null,\"x\":1}"), "expected value at line 1 column 11");
  EXPECT_EQ(read("1"), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace zirm::json

namespace zirm::json {
namespace {

// The size escaped_size promises is what write_escaped_to writes, which stays within that size
// plus kEscapeOverrun, and the ASCII flag tells whether the text has a byte above 0x7f.
void expect_sized_write(std::string_view s, const std::string& expected) {
  const EscapedSize size = escaped_size(s);
  ASSERT_EQ(size.bytes, expected.size()) << expected;
  EXPECT_EQ(size.ascii, std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  std::string buffer(size.bytes + kEscapeOverrun + 16, '#');
  char* end = write_escaped_to(s, buffer.data());
  ASSERT_EQ(std::string_view(buffer.data(), static_cast<size_t>(end - buffer.data())), expected);
  EXPECT_EQ(buffer.substr(size.bytes + kEscapeOverrun), std::string(16, '#'));
}

// The escaping skips plain runs sixteen and eight bytes at a time and writes ahead of its output;
// every position of every special byte, in strings of every length around those widths, must come
// out as a byte-at-a-time escaper writes it.
TEST(JsonWrite, EscapingAgreesWithAByteAtATimeEscaper) {
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      char buf[8];
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else if (c == '\r') out += "\\r";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c < 0x20) std::snprintf(buf, sizeof buf, "\\u%04x", c), out += buf;
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  const std::string specials = std::string("\"\\\n\x01\x1f\x7f ", 7) + "\xc3\xa9";
  for (size_t len = 0; len <= 40; ++len) {
    for (size_t at = 0; at < len; ++at) {
      for (char special : specials) {
        std::string s(len, 'a');
        s[at] = special;
        std::string out;
        write_escaped_str(s, out);
        ASSERT_EQ(out, reference(s)) << len << " " << at;
        expect_sized_write(s, out);
        auto back = parse_bytes(out);
        if (static_cast<unsigned char>(special) < 0x80) {  // a lone UTF-8 byte is no text
          ASSERT_TRUE(back.ok()) << back.error().display();
          EXPECT_EQ(back->as_string(), s);
        }
      }
    }
  }
  // Text made only of bytes that grow sixfold outruns any room reserved for it, and the writer
  // appends to what the output already holds.
  for (size_t len = 0; len <= 70; ++len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(i % 3 == 2 ? 'z' : i % 0x20));
    std::string out = "prefix";
    write_escaped_str(s, out);
    ASSERT_EQ(out, "prefix" + reference(s)) << len;
    expect_sized_write(s, reference(s));
  }
  // Long texts, whose escapes are counted in byte lanes emptied every few hundred bytes: every
  // byte a \u00XX escape, every byte a one-letter escape, and prose.
  for (std::string s : {std::string(5000, '\x01'), std::string(5000, '\n'), std::string(5003, '"'),
                        std::string(4099, 'x') + "\x02\xc3\xa9"}) {
    expect_sized_write(s, reference(s));
  }
}

}  // namespace
}  // namespace zirm::json

namespace zirm::json {
namespace {

// Written in parts, each on its own thread, the string form of a text given as pieces is exactly
// the form of the joined text, every cut and piece boundary falling anywhere (inside runs of
// escapes, right after a backslash, on a control byte, around empty and one-byte pieces), and
// nothing past its size is written.
TEST(JsonWrite, SplitEscapingMatchesTheWholeForm) {
  std::string mixed;
  for (size_t i = 0; i < 300; ++i) {
    const char pattern[] = "ab\"\\\\\n\x01 cd\x1f\\\"x";
    mixed.push_back(pattern[(i * 7 + i / 5) % (sizeof pattern - 1)]);
  }
  for (const std::string& s : {std::string(), std::string("\""), mixed, std::string(200, '\x02'), std::string(97, 'q')}) {
    std::string whole;
    write_escaped_str(s, whole);
    for (size_t stride : {0, 1, 3, 7, 64}) {  // 0: the text as one piece
      std::vector<std::string_view> pieces;
      for (size_t at = 0, k = 0; at < s.size() || pieces.empty(); ++k) {
        const size_t length = stride == 0 ? s.size() : std::min(s.size() - at, stride + k % 3);
        pieces.push_back(std::string_view(s).substr(at, length));
        if (k % 4 == 1) pieces.push_back({});
        at += length;
      }
      std::vector<EscapedSize> sizes;
      for (std::string_view piece : pieces) sizes.push_back(escaped_size(piece));
      for (size_t parts = 1; parts <= 9; ++parts) {
        // Cut anywhere and sized here, or cut between pieces whose sizes are given.
        for (const EscapeSplit& split : {split_escape(pieces, parts), split_escape_between(pieces, sizes, parts)}) {
          ASSERT_EQ(split.size.bytes, whole.size()) << stride << " " << parts;
          EXPECT_TRUE(split.size.ascii);
          EXPECT_LE(split.offsets.size(), parts);
          std::string out(split.size.bytes + 32, '#');
          write_escaped_split(pieces, split, out.data());
          EXPECT_EQ(out.substr(0, split.size.bytes), whole) << stride << " " << parts;
          EXPECT_EQ(out.substr(split.size.bytes), std::string(32, '#')) << stride << " " << parts;
        }
      }
    }
  }
  const std::string_view accented[] = {"caf", "\xc3\xa9 and more text"};
  EXPECT_FALSE(split_escape(accented, 3).size.ascii);
}

std::string outcome(const JResult<std::vector<Value>>& r) {
  return r.ok() ? values_to_text(r.value()) : "error: " + r.error().display();
}

// An array read in pieces gives what reading it in one go gives, values or error, for texts
// whose strings hold every byte the cut looks for (brackets, commas, quotes, runs of backslashes
// of every length) at every offset around the 64-byte blocks it scans.
TEST(JsonArraySplit, PiecesReadLikeTheWholeText) {
  std::vector<std::string> texts;
  for (size_t pad = 0; pad < 70; ++pad) {
    for (size_t run = 1; run <= 4; ++run) {
      const std::string backslashes(2 * run - 1, '\\');  // an odd run escapes what follows
      texts.push_back("[\"" + std::string(pad, 'p') + backslashes + "\"],[{\\\"\", {\"k\": [1, \"]\"]}, \"" +
                      std::string(run, ',') + "\", [[]], 2.5e3 , null,true]");
    }
  }
  const std::string nest = std::string(126, '[') + std::string(126, ']');
  const std::string element = "{\"role\":\"user\",\"content\":\"a,b]c}d[\\\"e\\\\\"}";
  std::string many = "[";
  for (int i = 0; i < 40; ++i) many += (i ? " ,\n " : "") + element;
  many += "]";
  // Objects whose strings, or whose nested arrays, hold commas between objects: cut there, a run
  // does not read, and the array is read another way.
  const std::string inside = "{\"content\":\"x}, {y\\\"}, {\\\"z},{\",\"role\":\"user\"}";
  const std::string deeper = "{\"a\":[{\"b\":1},{\"c\":[{},{}]}]}";
  std::string tricky = "[", nested = "[";
  for (int i = 0; i < 40; ++i) {
    tricky += (i ? "," : "") + inside;
    nested += (i ? ", " : "") + deeper;
  }
  tricky += "]";
  nested += "]";
  for (const std::string& t : std::vector<std::string>{
           tricky, nested, tricky.substr(0, tricky.size() - 1) + ",]",
           std::string("[]"), std::string(" [ \n ] "), std::string("[1]"), many, "[" + nest + "]",
           "[1, " + nest + "]", "[1, [" + nest + "]]",  // one level too deep, in the second element
           many.substr(0, many.size() - 1) + ",]",      // trailing comma
           many.substr(0, many.size() - 1),             // never closed
           many + " x",                                 // trailing characters
           "[1 2, 3]", "[1,,2]", "[{\"a\":1]}, 2]", "[\"open, 1]", "{\"a\": [1, 2]}", "[1, 2] ]",
           "[\"\\q\", 1]", "[1, \"tab\there\"]", "[-, 1]"}) {
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    const std::string whole = outcome(read_value_array(text, 1));
    // The scan on this processor's widest vectors cuts where the portable one does.
    EXPECT_EQ(array_element_pieces(text), array_element_pieces(text, ScanWidth::Portable)) << text;
    // A valid array is cut exactly at its elements, so that its pieces are really read apart.
    if (whole.substr(0, 6) != "error:") {
      auto pieces = array_element_pieces(text);
      ASSERT_TRUE(pieces.has_value()) << text;
      std::vector<Value> alone;
      for (const Piece& p : *pieces) {
        auto v = parse_text(std::string_view(text).substr(p.begin, p.end - p.begin));
        ASSERT_TRUE(v.ok()) << text << ": " << v.error().display();
        alone.push_back(std::move(v).value());
      }
      EXPECT_EQ(values_to_text(alone), whole) << text;
    }
    for (size_t parts = 2; parts <= 9; ++parts) {
      ASSERT_EQ(outcome(read_value_array(text, parts)), whole) << text << " in " << parts;
    }
    // Work hooked on each element sees every element of the array read, once and in order
    // within its run, in the last round.
    std::vector<std::vector<std::string>> runs;
    auto started = [&](size_t count) { runs.assign(count, {}); };
    auto each = [&](size_t run, size_t i, const Value& v) {
      EXPECT_EQ(i, runs[run].size()) << text;
      runs[run].push_back(to_text(v));
    };
    const ElementHook hook{started, each};
    auto hooked = read_value_array(text, 4, &hook);
    ASSERT_EQ(outcome(hooked), whole);
    if (hooked.ok()) {
      std::vector<std::string> expected, seen;
      for (const Value& v : hooked.value()) expected.push_back(to_text(v));
      for (const auto& run : runs) seen.insert(seen.end(), run.begin(), run.end());
      EXPECT_EQ(seen, expected) << text;
    }
  }
  // The cases above do reach both outcomes.
  EXPECT_EQ(outcome(read_value_array(many, 4)).substr(0, 2), "[{");
  EXPECT_EQ(outcome(read_value_array("[1, [" + nest + "]]", 4)).substr(0, 35), "error: recursion limit exceeded at ");
}

}  // namespace
}  // namespace zirm::json
