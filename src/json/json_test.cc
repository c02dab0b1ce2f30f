#include "json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "common/utf8.h"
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
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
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
  EXPECT_EQ(parse_error(std::string(1 << 20, '[')),
            "recursion limit exceeded at line 1 column 128");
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
  EXPECT_EQ(to_text(parse_text(R"("\ud83d\ude00\u00e9\/")").value()),
            "\"\xF0\x9F\x98\x80\xC3\xA9/\"");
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

// A string's contents decoded a byte at a time, as the reader's own rules have it: the decoded
// text, or the failure's message and the column the reader gives it.
std::string decode_by_bytes(std::string_view body) {
  std::string out;
  auto fail = [](const char* message, size_t column) {
    return std::string("error ") + message + " at line 1 column " + std::to_string(column);
  };
  auto hex = [&](size_t at, uint32_t* v) {
    if (at + 4 > body.size()) return false;
    *v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = body[at + k];
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
      *v = *v * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                               ? c - '0'
                                               : (c | 0x20) - 'a' + 10);
    }
    return true;
  };
  // Columns count from the opening quote, which is column 0 of the text.
  for (size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '"') return "ok " + out;
    if (c < 0x20)
      return fail("control character (\\u0000-\\u001F) found while parsing a string", i + 2);
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 == body.size()) return fail("EOF while parsing a string", i + 2);
    const char e = body[i + 1];
    static const std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
    if (const size_t k = kFrom.find(e); k != std::string_view::npos) {
      out.push_back(kTo[k]);
      i += 2;
      continue;
    }
    if (e != 'u') return fail("invalid escape", i + 3);
    uint32_t cp = 0;
    if (!hex(i + 2, &cp)) return fail("test cases hold only whole escapes", 0);
    i += 6;
    if (cp >= 0xd800 && cp <= 0xdbff) {
      uint32_t lo = 0;
      if (body.substr(i, 2) != "\\u" || !hex(i + 2, &lo)) return fail("whole pairs only", 0);
      cp = (((cp - 0xd800) << 10) | (lo - 0xdc00)) + 0x10000;
      i += 6;
    }
    char bytes[4];
    out.append(bytes, put_utf8(cp, bytes));
  }
  return fail("EOF while parsing a string", body.size() + 1);
}

// The string at the start of `text`, as decode_by_bytes shows it.
std::string read_one_string(std::string_view text) {
  Reader r(text);
  auto v = r.read_string();
  return v.ok() ? "ok " + *v : "error " + v.error().display();
}

// Strings are decoded 64 bytes at a time where the processor allows, escapes included, and a
// byte at a time around what only the slow way reads. Each escape, run of backslashes and
// special byte, at every place in strings of lengths around those blocks, must decode (or fail,
// at the same column) as the byte-at-a-time definition does.
TEST(JsonParse, StringsDecodeAsAByteAtATimeDecoderDoes) {
  const std::string_view pieces[] = {
      "\\n",          "\\\"",     "\\\\",         "\\/",
      "\\t\\b\\f\\r", "\\u00e9",  "\\u20ac",      "\\ud83d\\ude00",
      "\\\\\\n",      "\\\\\\\"", "\\\\\\\\\\\"", "\xc3\xa9",
      "\xe2\x80\x94", "\\x",      "\x01",         "\x1f",
      "\"",           "\\",       "\\\\\\",
  };
  // A plain filler, and one dense with escapes as source code is.
  auto filler = [](size_t n, bool dense) {
    std::string s;
    while (s.size() < n) s += dense && s.size() % 11 == 5 ? "\\n" : "a";
    return s.substr(0, n);
  };
  size_t tried = 0;
  for (size_t len : {0, 1, 15, 16, 17, 62, 63, 64, 65, 127, 128, 129, 200}) {
    for (size_t at = 0; at <= std::min<size_t>(len, 130); ++at) {
      for (bool dense : {false, true}) {
        for (std::string_view piece : pieces) {
          std::string body = filler(len, dense);
          // Not inside an escape of the filler.
          if (at > 0 && body[at - 1] == '\\') continue;
          body.insert(at, piece);
          for (bool closed : {true, false}) {
            const std::string text = "\"" + body + (closed ? "\"" : "");
            const std::string expected = decode_by_bytes(text.substr(1));
            ASSERT_EQ(read_one_string(text), expected) << text;
            ++tried;
          }
        }
      }
    }
  }
  EXPECT_GT(tried, 10000u);
}

// A long string is sized once from where its closing quote is; whatever the escapes shrink it to,
// and wherever it is cut short, it decodes as a short one does.
TEST(JsonParse, LongStringsDecodeWhole) {
  for (size_t len : {size_t{1} << 16, (size_t{1} << 16) + 1, size_t{3} << 20}) {
    for (std::string_view unit :
         {"abcdefg", "x\\\"", "a\\n\\\"b\\\\", "\\u00e9x", "\xe2\x80\x94"}) {
      std::string body;
      while (body.size() < len) body += unit;
      for (std::string_view end : {"\"", "", "\\", "\x02\""}) {
        const std::string text = "\"" + body + std::string(end);
        const std::string expected = decode_by_bytes(text.substr(1));
        const std::string got = read_one_string(text);
        ASSERT_EQ(got.size(), expected.size()) << len << " " << unit << " " << end;
        ASSERT_EQ(got, expected);
        // Sized once: no larger than the text it came from, and its block room.
        if (len > (size_t{1} << 20) && end == "\"") {
          Reader r(text);
          EXPECT_LE(r.read_string()->capacity(), text.size() + 256) << unit;
        }
      }
    }
  }
}

TEST(JsonParse, BytesMustHoldUtf8Strings) {
  EXPECT_EQ(parse_bytes("\"\xff\"").error().display(),
            "invalid unicode code point at line 1 column 3");
  EXPECT_TRUE(parse_bytes("\"\xc3\xa9\"").ok());
}

// A text known to be UTF-8 decodes to the same strings, with the same failures, as one checked.
TEST(JsonParse, KnownUtf8TextsReadAsCheckedOnesDo) {
  const std::string long_run(70000, 'x');
  for (std::string_view text :
       {"\"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \xe2\x80\x94\"",
        "[\"\xf0\x9f\x98\x80\", \"a\\tb\", \"\\\"\"]", "\"\\ud800\"", "\"\xc3\xa9", "\"a\nb\""}) {
    std::string known, checked;
    for (Utf8 utf8 : {Utf8::Known, Utf8::Check}) {
      auto v = read_whole<Value>(
          text, [](Reader& r) { return r.read_value(); }, SIZE_MAX, utf8);
      std::string shown = v.ok() ? "ok " : v.error().display();
      if (v.ok()) write_value(*v, shown);
      (utf8 == Utf8::Known ? known : checked) = shown;
    }
    EXPECT_EQ(known, checked) << text;
  }
  const std::string text = "\"" + long_run + "\xc3\xa9\\n" + long_run + "\"";
  auto v = read_whole<Value>(
      text, [](Reader& r) { return r.read_value(); }, SIZE_MAX, Utf8::Known);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_string(), long_run + "\xc3\xa9\n" + long_run);
}

TEST(JsonWrite, FloatsAreShortestAndKeepTheirPoint) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456.789, "123456.789"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1.5e-6, "1.5e-6"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {-0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    std::string out;
    write_f64(c.v, out);
    EXPECT_EQ(out, c.text);
    // The same with the exponent's sign always shown: "1e+16", but still "1e-7".
    std::string with_sign = c.text;
    if (size_t e = with_sign.find('e'); e != std::string::npos && with_sign[e + 1] != '-')
      with_sign.insert(e + 1, "+");
    out.clear();
    write_f64(c.v, out, ExponentSign::Always);
    EXPECT_EQ(out, with_sign);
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

// A skipped member may nest to any depth when the shape says so, and only then.
TEST(JsonStruct, UnknownMembersOfAnyDepthAreSkippedWhenTheShapeSaysSo) {
  constexpr size_t kDeep = 1 << 20;
  const std::string arrays = std::string(kDeep, '[') + std::string(kDeep, ']');
  std::string objects;
  for (size_t i = 0; i < kDeep / 8; ++i) objects += "{\"k\":";
  objects += "null" + std::string(kDeep / 8, '}');
  for (const std::string& deep : {arrays, objects}) {
    const std::string text = R"({"x":)" + deep + R"(,"start":1,"end":2})";
    StructShape shape = kPair;
    shape.skip_unknown = true;
    uint64_t v[2] = {0, 0};
    auto read = [&] {
      return read_whole<uint64_t>(text, [&](Reader& rd) {
        return rd.read_struct(shape, [&](size_t i) -> JStatus {
          ZIRM_ASSIGN_OR_RETURN(v[i], rd.read_u64());
          return Unit{};
        });
      });
    };
    auto limited = read();
    ASSERT_FALSE(limited.ok());
    EXPECT_EQ(limited.error().message, "recursion limit exceeded");
    shape.skip_any_depth = true;
    auto skipped = read();
    ASSERT_TRUE(skipped.ok()) << skipped.error().display();
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 2u);
  }
}

// Skipping finds the same errors at the same places as reading the value would, and stops where
// reading would after a value.
TEST(JsonParse, SkippingAtAnyDepthAgreesWithReading) {
  const char* texts[] = {
      "1",
      "-0.5e3",
      "\"a\\u00e9\"",
      "[]",
      "{}",
      " [1, {\"a\": [true, false, null]}, \"x\"] ,",
      "[1,]",
      "[1 2]",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "{1:2}",
      "{\"a\":1",
      "[[[",
      "",
      "nul",
      "tru",
      "[-]",
      "\"\\q\"",
      "\"\x01\"",
      "{\"a\":[1,{\"b\":}]}",
      "[\"\\ud800\"]",
      "01",
      "[1e999]",
      "x",
      "{,}",
  };
  for (const char* text : texts) {
    Reader reading(text);
    Reader skipping(text);
    auto read = reading.read_value();
    auto skipped = skipping.skip_any_depth();
    ASSERT_EQ(read.ok(), skipped.ok()) << text;
    if (!read.ok())
      EXPECT_EQ(read.error().display(), skipped.error().display()) << text;
    else
      EXPECT_EQ(reading.index(), skipping.index()) << text;
  }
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
  EXPECT_EQ(size.ascii, std::all_of(s.begin(), s.end(),
                                    [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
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
      if (c == '"')
        out += "\\\"";
      else if (c == '\\')
        out += "\\\\";
      else if (c == '\n')
        out += "\\n";
      else if (c == '\t')
        out += "\\t";
      else if (c == '\r')
        out += "\\r";
      else if (c == '\b')
        out += "\\b";
      else if (c == '\f')
        out += "\\f";
      else if (c < 0x20)
        std::snprintf(buf, sizeof buf, "\\u%04x", c), out += buf;
      else
        out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  const std::string specials = std::string("\"\\\n\x01\x1f\x7f ", 7) + "\xc3\xa9";
  for (size_t len = 0; len <= 72; ++len) {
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

// The exact writer gives the form write_escaped_str gives, for texts with escapes at every offset
// around its sixteen-byte blocks and at its very end, and writes nothing past the form's size.
TEST(JsonWrite, ExactEscapingMatchesTheWholeFormAndStaysInsideIt) {
  std::string mixed;
  for (size_t i = 0; i < 300; ++i) {
    const char pattern[] = "ab\"\\\\\n\x01 cd\x1f\\\"x";
    mixed.push_back(pattern[(i * 7 + i / 5) % (sizeof pattern - 1)]);
  }
  std::vector<std::string> texts = {std::string(), std::string("\""), mixed,
                                    std::string(200, '\x02'), std::string(97, 'q')};
  for (size_t n = 1; n <= 40; ++n) texts.push_back(std::string(n, 'a') + "\n\x01\"");
  for (const std::string& s : texts) {
    std::string whole;
    write_escaped_str(s, whole);
    const EscapedSize size = escaped_size(s);
    ASSERT_EQ(size.bytes, whole.size()) << s;
    EXPECT_TRUE(size.ascii);
    std::string out(size.bytes + 32, '#');
    write_escaped_exact(s, size.bytes, out.data());
    EXPECT_EQ(out.substr(0, size.bytes), whole) << s;
    EXPECT_EQ(out.substr(size.bytes), std::string(32, '#')) << s;
  }
  EXPECT_FALSE(escaped_size("caf\xc3\xa9").ascii);
}

// The byte array's size and writer agree with a byte-at-a-time writer for a few known arrays and
// for every byte value at every position around the sixteen-byte blocks its size is counted and
// (where the processor allows) written in, and the writer stays within the size plus its stated
// overrun.
TEST(JsonWrite, ByteArraysAreTheirByteValuesInDecimal) {
  auto reference = [](std::string_view bytes) {
    std::string out = "[";
    for (unsigned char b : bytes) out += std::to_string(b) + ",";
    if (!bytes.empty()) out.pop_back();
    return out + "]";
  };
  // A read-ahead is only a hint: with none, with one as long as the bytes, and with the bytes
  // themselves, the text is the same.
  auto expect_written = [](std::string_view bytes, const std::string& expected) {
    ASSERT_EQ(byte_array_size(bytes), expected.size()) << expected;
    const std::string ahead(bytes.size(), '\x5a');
    for (std::string_view read_ahead : {std::string_view(), std::string_view(ahead), bytes}) {
      std::string out(expected.size() + 16, '#');
      char* end = write_byte_array_to(bytes, out.data(), read_ahead);
      ASSERT_EQ(std::string_view(out.data(), static_cast<size_t>(end - out.data())), expected);
      EXPECT_EQ(out.substr(expected.size() + kByteArrayOverrun),
                std::string(16 - kByteArrayOverrun, '#'))
          << expected;
    }
  };
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {{"", "[]"},
               {"h", "[104]"},
               {"hi", "[104,105]"},
               {std::string("\0\x09\x0a\x63\x64\xff", 6), "[0,9,10,99,100,255]"}};
  for (const auto& c : cases) expect_written(c.bytes, c.text);
  for (size_t len = 0; len <= 72; ++len) {
    for (size_t at = 0; at < std::max<size_t>(len, 1); ++at) {
      for (unsigned value = 0; value < 256; value += 1 + value / 16) {
        std::string bytes(len, '\x07');
        if (len > 0) bytes[at] = static_cast<char>(value);
        expect_written(bytes, reference(bytes));
      }
    }
  }
  std::string every;
  for (size_t i = 0; i < 3 * 256 + 5; ++i) every.push_back(static_cast<char>(i * 37 % 256));
  expect_written(every, reference(every));
}

std::string outcome(const JResult<std::vector<Value>>& r) {
  return r.ok() ? values_to_text(r.value()) : "error: " + r.error().display();
}

TEST(JsonArray, ReadsOneArrayOfAnyValuesOrSaysWhyNot) {
  const std::string nest = std::string(126, '[') + std::string(126, ']');
  const std::pair<std::string, std::string> cases[] = {
      {" [ \n ] ", "[]"},
      {"[{\"b\":1,\"a\":[2.5e3,null,true]}, \"x\"]", "[{\"a\":[2500.0,null,true],\"b\":1},\"x\"]"},
      {"[" + nest + "]", "[" + nest + "]"},
      {"[1, [" + nest + "]]", "error: recursion limit exceeded at line 1 column 131"},
      {"{\"a\": [1, 2]}", "error: invalid type: map, expected a sequence at line 1 column 0"},
      {"[1, 2] ]", "error: trailing characters at line 1 column 8"},
      {"[1,,2]", "error: expected value at line 1 column 4"},
      {"[1, 2", "error: EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(outcome(read_value_array(text)), expected) << text;
}

// An array's elements are found by brackets, quotes and commas alone: each range is exactly one
// element's text, and a text not laid out as one array of elements gives nothing.
TEST(JsonArray, SplitsAnArrayIntoItsElementsTexts) {
  auto pieces = [](const std::string& text) -> std::string {
    auto ranges = split_array(text);
    if (!ranges) return "none";
    std::string out;
    for (auto [from, to] : *ranges) out += "<" + text.substr(from, to - from) + ">";
    return out;
  };
  const std::pair<std::string, std::string> cases[] = {
      {" [ ] ", ""},
      {"[1,\"a\" , {\"b\":[1,{\"c\":\"]}\"}]}\n,null]",
       "<1><\"a\"><{\"b\":[1,{\"c\":\"]}\"}]}><null>"},
      {R"(["a\"b", "c\\", "\\\"]"])", R"(<"a\"b"><"c\\"><"\\\"]">)"},
      {"[[[]],{}]", "<[[]]><{}>"},
      {"[tru e]", "none"},
      {"[1,,2]", "none"},
      {"[1,]", "none"},
      {"[1 2]", "none"},
      {"[1] x", "none"},
      {"[{]}]", "none"},
      {"[\"open]", "none"},
      {"[1", "none"},
      {"{\"a\":1}", "none"},
      {"", "none"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(pieces(text), expected) << text;
}

// The longest string (key or value) in `v`, decoded.
size_t longest_string(const Value& v) {
  size_t most = 0;
  switch (v.kind()) {
    case Value::Kind::String:
      return v.as_string().size();
    case Value::Kind::Array:
      for (const Value& e : v.as_array()) most = std::max(most, longest_string(e));
      return most;
    case Value::Kind::Object:
      for (const auto& [k, m] : v.as_object()) most = std::max({most, k.size(), longest_string(m)});
      return most;
    default:
      return 0;
  }
}

// A capped read gives what the plain read gives, except that a value still holding a string over
// the cap is refused instead: failures are the same (at the same positions, also inside a string
// it keeps nothing of), and a string the value no longer holds (its member replaced by a later one
// of the same key) counts for nothing.
TEST(JsonParse, CappedStringsAreCheckedLikeAnyOtherAndCountOnlyWhileKept) {
  const std::string l(50, 'x');
  std::string escapes;
  for (int i = 0; i < 20; ++i) escapes += "\\u0041";  // 120 bytes of text, 20 decoded
  const std::vector<std::string> texts = {
      "\"" + l + "\"",
      "[\"" + l + "\", 1]",
      "{\"a\":\"" + l + "\",\"a\":1}",
      "{ \"a\" : \"" + l + "\" ,\n \"a\" : 1 }",
      "{\"a\":1,\"a\":\"" + l + "\"}",
      "{\"a\":{\"b\":[\"" + l + "\"]},\"c\":\"" + l + "\",\"a\":0}",
      "{\"a\":{\"b\":\"" + l + "\",\"b\":2},\"a\":{\"c\":\"" + l + "\"}}",
      "{\"o\":{\"" + l + "\":1},\"o\":2}",
      "{\"" + l + "\":1,\"" + l + "y\":\"" + l + "\",\"\":3}",
      "[{\"role\":\"user\",\"content\":\"" + l +
          "\",\"content\":\"hi\"},{\"role\":\"user\",\"content\":\"hi\"}]",
      "\"" + escapes + "\"",
      "\"" + l + "\\u00e9\\ud83d\\ude00\\n" + l + "\"",
      "\"" + l + "\xc3\xa9" + l + "\xf0\x9f\x98\x80\"",
      "\"" + l + "\xff" + l + "\"",
      "\"" + l + "\xc3\\u00e9\"",
      "\"" + l + "\xc3\xa9\\n\xa9" + l + "\"",
      "\"" + l + "\\q\"",
      "\"" + l + "\x01\"",
      "\"" + l,
      "\"" + l + "\\",
      "\"" + l + "\\ud800\\u0041\"",
      "\"" + l + "\\ud800x\"",
      "\"" + l + "\\udc00\"",
      "\"" + l + "\\u12",
      "\"" + l + "\\u12g4\"",
      "[\"" + l + "\"] x",
      "{\"a\":\"" + l + "\",\"a\":1",
  };
  for (const std::string& text : texts) {
    auto plain = parse_text(text);
    for (size_t cap :
         {size_t{0}, size_t{3}, size_t{20}, size_t{49}, size_t{50}, size_t{60}, size_t{200}}) {
      auto capped = parse_text(text, cap);
      auto array = read_value_array(text, cap);
      if (!plain.ok()) {
        ASSERT_FALSE(capped.ok()) << text << " " << cap;
        EXPECT_EQ(capped.error().display(), plain.error().display()) << text << " " << cap;
        EXPECT_EQ(capped.error().kind, Error::Kind::Invalid);
        continue;
      }
      if (longest_string(plain.value()) > cap) {
        ASSERT_FALSE(capped.ok()) << text << " " << cap;
        EXPECT_EQ(capped.error().kind, Error::Kind::OverCap) << text << " " << cap;
        EXPECT_EQ(capped.error().display(), "string longer than " + std::to_string(cap) + " bytes");
      } else {
        ASSERT_TRUE(capped.ok()) << text << " " << cap << ": " << capped.error().display();
        EXPECT_EQ(capped.value(), plain.value()) << text << " " << cap;
      }
      if (plain->kind() == Value::Kind::Array) {
        EXPECT_EQ(outcome(array),
                  capped.ok() ? to_text(capped.value()) : "error: " + capped.error().display())
            << text << " " << cap;
      }
    }
  }
  // The cases above do reach all three outcomes.
  EXPECT_TRUE(parse_text("{\"a\":\"" + l + "\",\"a\":1}", 3).ok());
  EXPECT_EQ(parse_text("[\"" + l + "\", 1]", 3).error().kind, Error::Kind::OverCap);
  EXPECT_EQ(parse_text("\"" + l + "\\q\"", 3).error().display(),
            "invalid escape at line 1 column 53");
}

}  // namespace
}  // namespace zirm::json
