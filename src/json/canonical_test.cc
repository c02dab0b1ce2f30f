#include "json/canonical.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "json/json.h"
#include "json/reader.h"

namespace zirm::json {
namespace {

// The definition is_compact_text must never contradict: the text reads, and writes back unchanged.
bool writes_back(std::string_view bytes) {
  auto v = parse_bytes(bytes);
  return v.ok() && to_text(v.value()) == bytes;
}

bool recognised(std::string_view bytes) {
  static constexpr std::string_view kKeys[] = {"role"};
  std::optional<std::string_view> strings[1];
  CompactTop top{false, strings};
  return is_compact_text(bytes, kKeys, top);
}

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Every text one edit at `at` makes of `seed`: the byte there dropped, or one of `edits` put
// before it or in its place.
std::vector<std::string> edits_at(const std::string& seed, size_t at, std::span<const char> edits) {
  std::vector<std::string> variants;
  if (at < seed.size()) variants.push_back(seed.substr(0, at) + seed.substr(at + 1));
  for (char e : edits) {
    variants.push_back(seed.substr(0, at) + e + seed.substr(at));
    if (at < seed.size()) variants.push_back(seed.substr(0, at) + e + seed.substr(at + 1));
  }
  return variants;
}

TEST(CompactText, RecognisesWhatWritesBackAndNothingElse) {
  struct Case {
    std::string text;
    bool recognised;
  } cases[] = {
      {R"({"content":"a\nb \"q\" \\ \u001f\t","role":"user"})", true},
      {R"({"a":[1,-2,0,true,false,null,{},[]],"b":{"c":"\u0000"}})", true},
      {"\"h\xc3\xa9\xe2\x82\xac\"", true},
      {"[\"\x7f\"]", true},
      {"123456789012345678", true},
      {R"({"role":"a\"b"})", true},
      {nested(kCompactDepth), true},
      // Not compact, or not JSON at all.
      {R"({"role": "user"})", false},
      {R"({"role":"user","content":"x"})", false},  // keys out of order
      {R"({"a":1,"a":1})", false},                  // a repeated key is written once
      {R"("\/")", false},
      {R"("\u0041")", false},
      {R"("\u000a")", false},  // written as \n
      {R"("\u001F")", false},  // written in lower case
      {"\"\x01\"", false},
      {"\"\xc3\"", false},
      {"\"\xed\xa0\x80\"", false},  // a surrogate is not UTF-8
      {"-0", false},
      {"01", false},
      {"[1,]", false},
      {"{\"a\":1", false},
      {"\"abc", false},
      {"nul", false},
      {"", false},
      {"1 ", false},
      // Compact, but left to the full reader.
      {"1.5", false},
      {"1234567890123456789", false},
      {R"({"\n":1})", false},
      {nested(kCompactDepth + 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recognised(c.text), c.recognised);
    if (recognised(c.text)) EXPECT_TRUE(writes_back(c.text));
  }
  EXPECT_TRUE(writes_back("1.5"));
  EXPECT_TRUE(writes_back(R"({"\n":1})"));
  EXPECT_TRUE(writes_back(nested(kCompactDepth + 1)));
}

TEST(CompactText, ReportsTheTopLevelMembersAskedFor) {
  static constexpr std::string_view kKeys[] = {"role", "type", "id"};
  std::optional<std::string_view> members[3];
  CompactTop top{false, members};
  ASSERT_TRUE(
      is_compact_text(R"({"content":{"role":"inner"},"role":"tool","type":7})", kKeys, top));
  EXPECT_TRUE(top.object);
  EXPECT_EQ(members[0], std::optional<std::string_view>("\"tool\""));
  EXPECT_EQ(members[1], std::optional<std::string_view>("7"));
  EXPECT_EQ(members[2], std::nullopt);
  EXPECT_EQ(plain_string(*members[0]), std::optional<std::string_view>("tool"));
  EXPECT_EQ(plain_string(*members[1]), std::nullopt);
  EXPECT_EQ(plain_string(R"("a\nb")"), std::nullopt);
  ASSERT_TRUE(is_compact_text(R"(["role","x"])", kKeys, top));
  EXPECT_FALSE(top.object);
  EXPECT_EQ(members[0], std::nullopt);
}

// Every one-byte change of compact texts: whatever is recognised must write back unchanged.
TEST(CompactText, NoEditOfACompactTextIsMistaken) {
  const std::string seeds[] = {
      R"({"a":[1,-20,{"b":null}],"content":"x\ty\u0001\"\\z","role":"user","type":"message"})",
      "{\"k\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\",\"l\":[true,false]}",
  };
  const char edits[] = {'"', '\\', ',',  ':',    '{',    '}',    '[',    ']',
                        '0', '1',  '-',  '.',    'a',    'e',    'n',    'u',
                        't', ' ',  '\n', '\x01', '\x7f', '\x80', '\xc3', '\xff'};
  size_t tried = 0, accepted = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(recognised(seed));
    for (size_t at = 0; at <= seed.size(); ++at) {
      for (const std::string& v : edits_at(seed, at, edits)) {
        ++tried;
        if (!recognised(v)) continue;
        ++accepted;
        EXPECT_TRUE(writes_back(v)) << v;
      }
    }
  }
  EXPECT_GT(tried, 1000u);
  EXPECT_GT(accepted, 100u);  // edits inside strings stay compact
}

// What compact_text_into must write: the value read as one element of an array with the string cap,
// written compact; nullopt when that read fails or holds a string over the cap.
std::optional<std::string> element_text(std::string_view text, size_t cap) {
  Reader r(text);
  r.nest(1);
  r.cap_strings(cap);
  auto v = r.read_value();
  if (!v.ok() || !r.end().ok() || r.over_cap_strings() != 0) return std::nullopt;
  return to_text(v.value());
}

// compact_text_into's form, written into room that holds stale bytes.
bool compact_text(std::string_view text, size_t cap, std::span<const std::string_view> keys,
                  std::string& out, CompactTop& top) {
  out.assign(text.size() + kCompactRoomSlack, '#');
  size_t written = 0;
  if (!compact_text_into(text, cap, keys, out.data(), written, top)) return false;
  out.resize(written);
  return true;
}

std::optional<std::string> compacted(std::string_view text, size_t cap = 1000) {
  static constexpr std::string_view kKeys[] = {"role"};
  std::optional<std::string_view> members[1];
  CompactTop top{false, members};
  std::string out;
  if (!compact_text(text, cap, kKeys, out, top)) return std::nullopt;
  return out;
}

TEST(CompactTextOf, WritesTheCompactFormOrDeclines) {
  struct Case {
    std::string text;
    bool written;
  } cases[] = {
      {R"( { "role" : "user" , "content" : "a\nb" } )", true},
      {R"({"b":{"y":[1, 2],"x":null},"a":"\/\u0041\u00e9\u20ac\ud83d\ude00\u001F\u000a\u0022"})",
       true},
      {"\"caf\xc3\xa9\"", true},
      {R"({"z":1,"a":{"d":1,"c":2},"m":[{"q":1,"p":2}]})", true},
      {R"(["x",[],{},true,false,null,-7])", true},
      {R"({"a":1,"a":2})", false},  // a repeated key keeps its last value
      {R"({"\u0061":1})", false},   // a key with an escape
      {R"("\ud83d")", false},       // a lone surrogate
      {R"("\ude00")", false},
      {R"("\x")", false},
      {"\"\x01\"", false},
      {"\"\xc3\"", false},
      {"1.0", false},
      {"{\"a\":1,}", false},
      {"[1 2]", false},
      {"", false},
      {std::string(kCompactDepth + 1, '[') + std::string(kCompactDepth + 1, ']'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string> out = compacted(c.text);
    EXPECT_EQ(out.has_value(), c.written);
    if (out) EXPECT_EQ(out, element_text(c.text, 1000));
  }
  // The string cap counts decoded bytes, keys included.
  EXPECT_EQ(compacted(R"({"abc":"\u00e9\u00e9"})", 4),
            std::optional<std::string>("{\"abc\":\"\xc3\xa9\xc3\xa9\"}"));
  EXPECT_EQ(compacted(R"({"abc":"\u00e9\u00e9x"})", 4), std::nullopt);
  EXPECT_EQ(compacted(R"({"abcde":"x"})", 4), std::nullopt);
}

TEST(CompactTextOf, ReportsTheOutermostMembersInTheirFinalPlaces) {
  static constexpr std::string_view kKeys[] = {"role", "content"};
  std::optional<std::string_view> members[2];
  CompactTop top{false, members};
  std::string out;
  ASSERT_TRUE(compact_text(R"({"role": "tool", "x": {"role": "no"}, "content": [1, 2]})", 100,
                           kKeys, out, top));
  EXPECT_EQ(out, R"({"content":[1,2],"role":"tool","x":{"role":"no"}})");
  EXPECT_TRUE(top.object);
  EXPECT_EQ(members[0], std::optional<std::string_view>("\"tool\""));
  EXPECT_EQ(members[1], std::optional<std::string_view>("[1,2]"));
}

// Every one-byte change of loosely written texts: whatever is written is what the reader and the
// writer together make of the text.
TEST(CompactTextOf, NoEditOfALooseTextIsMistaken) {
  const std::string seeds[] = {
      R"( {"role": "user", "content": "x\ty\u0001\"\\z\/\u00e9", "a": [1, -20, {"b": null}]})",
      "{\"l\" :[true,false] ,\"k\":\"\xc3\xa9\xe2\x82\xac\\ud83d\\ude00\"}",
  };
  const char edits[] = {'"', '\\', ',',    ':',    '{',    '}',    '[',   ']', '0',
                        '1', '-',  '.',    'a',    'd',    'e',    'n',   'u', 't',
                        ' ', '\n', '\x01', '\x7f', '\x80', '\xc3', '\xff'};
  size_t tried = 0, written = 0;
  for (const std::string& seed : seeds) {
    ASSERT_TRUE(compacted(seed).has_value());
    for (size_t at = 0; at <= seed.size(); ++at) {
      for (const std::string& v : edits_at(seed, at, edits)) {
        ++tried;
        std::optional<std::string> out = compacted(v);
        if (!out) continue;
        ++written;
        EXPECT_EQ(out, element_text(v, 1000)) << v;
      }
    }
  }
  EXPECT_GT(tried, 1000u);
  EXPECT_GT(written, 100u);
}

// The string loops step over 16- and 64-byte blocks (the wider where the processor has them) with
// a byte-at-a-time tail. Each special byte, at every place in strings of lengths around those
// blocks, must come out as byte-at-a-time definitions give it: the escaped form and its size, and
// the compact writer's and scan's verdict on a string with one token in it.
TEST(JsonStringBlocks, EverySpecialByteAtEveryPlaceMatchesTheByteAtATimeDefinition) {
  auto escape = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      static const std::map<unsigned char, char> kLetters = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'},
                                                             {'\t', 't'}, {'\n', 'n'},  {'\f', 'f'},
                                                             {'\r', 'r'}};
      if (auto letter = kLetters.find(c); letter != kLetters.end()) {
        out += '\\';
        out += letter->second;
      } else if (c < 0x20) {
        char u[8];
        std::snprintf(u, sizeof u, "\\u%04x", c);
        out += u;
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  const size_t lengths[] = {0,   1,   15,  16,  17,  31,  32,  33,  63,  64,  65,  127, 128,
                            129, 130, 135, 136, 137, 191, 192, 193, 255, 256, 257, 300};
  // A plain filler, and one dense with escapes as a request body is.
  auto filler = [](size_t n, bool dense) {
    std::string s(n, 'a');
    for (size_t i = 0; dense && i < n; ++i) {
      if (i % 29 == 7) s[i] = '"';
      if (i % 64 == 40) s[i] = '\n';
      if (i % 97 == 13) s[i] = '\\';
    }
    return s;
  };
  const std::string raw[] = {"\"",   "\\",   "\n", "\t",       "\x01",
                             "\x1f", "\x7f", " ",  "\xc3\xa9", "\xff"};
  for (size_t len : lengths) {
    for (size_t at = 0; at <= std::min<size_t>(len, 130); ++at) {
      for (bool dense : {false, true}) {
        for (const std::string& special : raw) {
          std::string s = filler(len, dense);
          s.replace(std::min(at, len), at < len ? 1 : 0, special);
          SCOPED_TRACE(testing::Message() << len << " " << at << " " << dense << " " << special);
          const std::string form = escape(s);
          const EscapedSize size = escaped_size(s);
          ASSERT_EQ(size.bytes, form.size());
          EXPECT_EQ(size.ascii, std::none_of(s.begin(), s.end(), [](char c) {
                      return static_cast<unsigned char>(c) >= 0x80;
                    }));
          std::string exact(form.size() + 64, '#');
          write_escaped_exact(s, size.bytes, exact.data());
          ASSERT_EQ(exact, form + std::string(64, '#'));
          std::string appended = "x";
          write_escaped_str(s, appended);
          ASSERT_EQ(appended, "x" + form);
        }
      }
    }
  }
  // Text made only of escapes outgrows the room first reserved for it while it is written.
  for (size_t len : lengths) {
    for (char c : {'"', '\n', '\x01'}) {
      const std::string s(4 * len, c);
      std::string appended = "x";
      write_escaped_str(s, appended);
      ASSERT_EQ(appended, "x" + escape(s)) << len;
    }
  }
  // One token in a string, as the writer reads it: what the writer makes of it (nothing when
  // it declines), and whether the scan takes it as it stands.
  const struct Token {
    std::string in;
    std::optional<std::string> written;
    bool compact;
  } tokens[] = {
      {R"(\")", R"(\")", true},
      {R"(\\)", R"(\\)", true},
      {R"(\n)", R"(\n)", true},
      {R"(\u0001)", R"(\u0001)", true},
      {R"(\u001f)", R"(\u001f)", true},
      {R"(\/)", "/", false},
      {R"(\u0041)", "A", false},
      {R"(\u000a)", R"(\n)", false},
      {"\x7f", "\x7f", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xe2\x82\xac\\n", "\xe2\x82\xac\\n", true},
      {"\\n\xc3\xa9", "\\n\xc3\xa9", true},
      {"\"", std::nullopt, false},  // ends the string early
      {"\x01", std::nullopt, false},
      {"\t", std::nullopt, false},
      {"\xc3", std::nullopt, false},  // a sequence cut short by the filler
      {"\xe2\x82", std::nullopt, false},
      {"\xff", std::nullopt, false},
      {"\\n\xff", std::nullopt, false},
  };
  const std::string tail = std::string(",\"") + std::string(70, 'b') + "\"]";
  // The string's pieces [from, to): plain, or with escapes the compact form keeps among them.
  auto pieces = [](size_t from, size_t to, bool dense) {
    std::string s;
    for (size_t j = from; j < to; ++j)
      s += !dense ? "a" : j % 5 == 2 ? "\\n" : j % 13 == 6 ? "\\\"" : "a";
    return s;
  };
  for (size_t len : lengths) {
    for (size_t at = 0; at <= std::min<size_t>(len, 130); ++at) {
      for (bool dense : {false, true}) {
        for (const Token& t : tokens) {
          const std::string before = pieces(0, at, dense), after = pieces(at, len, dense);
          const std::string text = "\"" + before + t.in + after + "\"";
          SCOPED_TRACE(testing::Message() << len << " " << at << " " << text);
          std::optional<std::string> want;
          if (t.written) want = "\"" + before + *t.written + after + "\"";
          EXPECT_EQ(compacted(text), want);
          if (want) {  // the string cap counts the decoded bytes
            const size_t decoded = parse_bytes(text)->as_string().size();
            EXPECT_EQ(compacted(text, decoded), want);
            EXPECT_EQ(compacted(text, decoded - 1), std::nullopt);
          }
          EXPECT_EQ(compacted("[" + text + tail), want ? std::optional("[" + *want + tail) : want);
          EXPECT_EQ(recognised(text), t.compact);
          EXPECT_EQ(recognised("[" + text + tail), t.compact);
        }
      }
    }
  }
}

}  // namespace
}  // namespace zirm::json
