/*
 * Tests for Document::parse, the positioned view it builds and render(). Refused texts are checked
 * by the exact message and by the line and column of the span's start. Accepted texts are checked
 * through root(), find(), key(), key_span() and member(), and many of them must render back to
 * exactly their bytes. Two helpers turn each parse result into one string, so table-driven cases
 * compare with a single EXPECT_EQ and print the offending text when they fail.
 */
#include "toml/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirm::toml {
namespace {

// Gives "ok" for an accepted text, else only the error message; used where the place of the error
// is not under test.
std::string error_of(std::string text) {
  auto doc = Document::parse(text);
  return doc.ok() ? "ok" : doc.error().message;
}

// "line:column message" of a refused text.
std::string located_error(std::string text) {
  // Turns the byte offset of the error's start into line and column with line_column. For "a = "
  // the error starts at byte 4, the end of the text, and shows as "1:5", so columns here start at
  // 1.
  auto doc = Document::parse(text);
  if (doc.ok()) return "ok";
  LineColumn lc = line_column(text, doc.error().span.begin);
  return std::to_string(lc.line) + ":" + std::to_string(lc.column) + " " + doc.error().message;
}

// Each case pairs a refused text with "line:column message". For "a = 1 b = 2" the place is the
// `b` at byte 6, shown as column 7.
TEST(TomlParse, SyntaxErrorsNameTheirPlace) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a = ", "1:5 expected a value, found the end of the text"},
      {"a = 1 b = 2", "1:7 expected a line break after a value, found `b`"},
      {"a = \"x", "1:5 unterminated string"},
      {"a = \"x\ny\"", "1:5 unterminated string"},
      {"a = 'x\x01'", "1:7 control character U+0001 in a string"},
      {"a = \"\\q\"", "1:6 invalid escape sequence `\\q`"},
      {"a = \"\\uD800\"", "1:6 unicode escape of a value that is not a character"},
      {"a = \"\"\"x\"\"\"\"\"\"", "1:9 too many quotes in a row"},
      {"# ok\n# bad \x7f", "2:7 control character U+007F in a comment"},
      {"a = 1\r", "1:6 carriage return without a line feed"},
      {"a = 01", "1:5 invalid number `01`"},
      {"a = 1__0", "1:5 invalid number `1__0`"},
      {"a = 2023-02-29", "1:5 invalid date-time `2023-02-29`"},
      {"a = 07:60:00", "1:5 invalid date-time `07:60:00`"},
      {"a = yes", "1:5 invalid value `yes`"},
      {"a = [1 2]", "1:8 expected `,` or `]` in an array, found `2`"},
      {"a = [1,", "1:5 unterminated array"},
      {"a = {b = 1,}", "1:11 trailing comma in an inline table"},
      {"a = {b = 1\n}", "1:11 line break in an inline table"},
      {"[a\nb = 1", "1:3 expected `]` to close the header, found a line break"},
      {"[[a]", "1:4 expected `]]` to close the header, found `]`"},
      {"\"\"\"k\"\"\" = 1", "1:1 a key cannot be a multi-line string"},
      {"= 1", "1:1 expected a key, found `=`"},
      {"a.b 1", "1:5 expected `=` after a key, found `1`"},
      {"\xc3\xa9 = 1", "1:1 expected a key, found `\xc3\xa9`"},
      {"k = \"\xc3\xa9\" \xff", "1:9 invalid UTF-8"},
  };
  // Streaming the text into the failure message tells which case failed.
  for (const Case& c : cases) EXPECT_EQ(located_error(c.text), c.error) << c.text;
}

// Each redefinition is refused at the key or header that repeats, not at the first definition.
// "a.b = 1\na.b = 2" points at the `b` of the second line, column 3.
TEST(TomlParse, RedefinitionsAreRefusedWhereTheyAreWritten) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"a = 1\na = 2", "2:1 duplicate key `a`"},
      {"a.b = 1\na.b = 2", "2:3 duplicate key `a.b`"},
      {"[a]\n[a]", "2:1 table `a` is defined twice: its header is above"},
      {"a.b = 1\n[a]", "2:1 table `a` is defined twice: dotted keys defined it"},
      {"a = {}\n[a]", "2:1 table `a` is defined twice: it is an inline table"},
      {"a = {}\n[a.b]", "2:2 cannot add to the inline table `a`"},
      {"a = {b = {}}\na.b.c = 1", "2:1 cannot add to the inline table `a`"},
      {"a = {b = {c = 1}, b.d = 2}", "1:19 cannot add to the inline table `b`"},
      {"[a.b]\n[a]\nb.c = 1",
       "3:1 cannot add to table `b` with dotted keys: it has a header of its own"},
      {"[a]\nb.c = 1\n[a.b]", "3:1 table `a.b` is defined twice: dotted keys defined it"},
      {"a = 1\n[a.b]", "2:2 `a` is a value, not a table"},
      {"a = 1\nb = a.c", "2:5 invalid value `a.c`"},
      {"a = [1]\n[[a]]", "2:1 `a` is not an array of tables"},
      {"[a]\n[[a]]", "2:1 `a` is not an array of tables"},
      {"[[a]]\n[a]", "2:1 table `a` is defined twice: it is an array of tables"},
      {"[[a.b]]\n[a]\nb.c = 1", "3:1 cannot add to the array of tables `b` with dotted keys"},
  };
  for (const Case& c : cases) EXPECT_EQ(located_error(c.text), c.error) << c.text;

  // What TOML allows: a super-table after its sub-tables, sub-tables of dotted tables, the
  // element tables of an array of tables each with their own sub-tables.
  for (const char* ok :
       {"[a.b.c]\n[a]\nd = 1", "a.b.c = 1\n[a.x]", "[a.b.c]\n[a]\nb.d = 1",
        "[[a]]\n[a.b]\n[[a]]\n[a.b]", "a = {b.c = 1, b.d = 2}", "[a]\nb.c = 1\nb.d = 2\n[a.b.e]"}) {
    // These texts redefine nothing, so each must parse.
    EXPECT_EQ(error_of(ok), "ok") << ok;
  }
}

TEST(TomlParse, ErrorsRenderWithTheLineAndAMarkUnderTheSpan) {
  std::string text = "[t]\nname = \"x\"\nratio = 1.5.2 # c\n";
  auto doc = Document::parse(text);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().display(text),
            "TOML parse error at line 3, column 9\n"
            "  |\n"
            "3 | ratio = 1.5.2 # c\n"
            "  |         ^^^^^\n"
            "invalid number `1.5.2`");
  // Columns count characters, and control characters in the shown line are escaped.
  EXPECT_EQ(frame_message("\xc3\xa9\xc3\xa9 = \x01", Span{7, 8}, "m"),
            "TOML parse error at line 1, column 6\n"
            "  |\n"
            "1 | \xc3\xa9\xc3\xa9 = \\u{1}\n"
            "  |      ^^^^^\n"
            "m");
}

// Nesting is refused at the 128th level, whatever nests: arrays, inline tables, dotted keys,
// headers, and their mix; a hundred thousand levels fail just as fast and without recursing.
TEST(TomlParse, NestingIsCappedAt127Levels) {
  // arrays(n) nests n arrays as the value of `a`, so its innermost array sits at depth n.
  auto arrays = [](int n) { return "a = " + std::string(n, '[') + std::string(n, ']'); };
  // inlines(n) nests n inline tables, each under a key `b`, ending in the scalar 1.
  auto inlines = [](int n) {
    std::string s = "a = ";
    for (int i = 0; i < n; ++i) s += "{b=";
    s += "1";
    return s + std::string(n, '}');
  };
  // dotted(n) writes a key of n parts: n-1 dotted tables, then a scalar at depth n.
  auto dotted = [](int n) {
    std::string s = "a";
    for (int i = 1; i < n; ++i) s += ".a";
    return s + " = 1";
  };
  // header(n) writes one header whose table sits at depth n.
  auto header = [](int n) {
    std::string s = "[a";
    for (int i = 1; i < n; ++i) s += ".a";
    return s + "]";
  };
  // The same message is expected whichever construct is too deep.
  const std::string deep = "nested deeper than 127 levels";
  EXPECT_EQ(error_of(arrays(127)), "ok");  // the innermost array is at depth 127
  EXPECT_EQ(error_of(arrays(128)), deep);
  EXPECT_EQ(error_of(inlines(127)), "ok");
  EXPECT_EQ(error_of(inlines(128)), deep);
  EXPECT_EQ(error_of(dotted(127)), "ok");  // a scalar at depth 127 under 126 tables
  EXPECT_EQ(error_of(dotted(128)), deep);
  EXPECT_EQ(error_of(header(127)), "ok");
  EXPECT_EQ(error_of(header(128)), deep);
  // Under a header at depth 100: scalars down to depth 128, tables and arrays to 127.
  EXPECT_EQ(error_of(header(100) + "\n" + dotted(28)), "ok");
  EXPECT_EQ(error_of(header(100) + "\n" + dotted(29)), deep);
  // `a` is at depth 101, so 27 brackets put the innermost array at 127, and 28 put it at 128.
  EXPECT_EQ(error_of(header(100) + "\n" + "a = " + std::string(27, '[') + std::string(27, ']')),
            "ok");
  EXPECT_EQ(error_of(header(100) + "\n" + "a = " + std::string(28, '[') + std::string(28, ']')),
            deep);
  // "a = " is 4 bytes, and the 128th `[` is at byte 4 + 127 = 131, column 132: the error is
  // reported at the bracket that would open depth 128.
  EXPECT_EQ(located_error(arrays(100000)), "1:132 " + deep);
  EXPECT_EQ(error_of(inlines(100000)), deep);
  EXPECT_EQ(error_of(dotted(100000)), deep);
  EXPECT_EQ(error_of(header(100000)), deep);
}

TEST(TomlParse, LargeAndHostileTexts) {
  // Ten megabytes of configuration: parses, and renders back to the same bytes.
  std::string big;
  // Whole sections are added until the text reaches 10 << 20 = 10485760 bytes, so it ends right
  // after a complete section.
  for (int i = 0; big.size() < 10 << 20; ++i) {
    big += "[profile_" + std::to_string(i) + "]\nname = \"entry " + std::to_string(i) +
           "\" # a comment\nlimits = [1, 2, 3]\nflag = true\n\n";
  }
  auto doc = Document::parse(big);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  // A text this large must also render back unchanged, comments and blank lines included.
  EXPECT_EQ(doc->render(), big);
  // Ten megabytes of one unterminated string fail at its start.
  EXPECT_EQ(located_error("a = \"" + std::string(10 << 20, 'x')), "1:5 unterminated string");
  // Invalid UTF-8 anywhere, even in a comment, is refused at its first bad byte.
  EXPECT_EQ(located_error("a = 1 # \xed\xa0\x80"), "1:9 invalid UTF-8");
  // \xc3 starts a two-byte sequence but is followed by a quote, so the refusal points at byte 5,
  // column 6.
  EXPECT_EQ(located_error("a = \"\xc3\""), "1:6 invalid UTF-8");
  // The length 7 keeps the NUL byte, which a bare C string would end at.
  EXPECT_EQ(error_of(std::string("a = \"\0\"", 7)), "control character U+0000 in a string");
}

// Keys are written out of order, one of them quoted and non-ASCII, and an array of tables has an
// empty second element.
TEST(TomlView, TablesGiveTheirKeysInByteOrderWithPositions) {
  std::string text =
      "b = 1\n"
      "\"\xc3\xa9\" = 2\n"
      "A = 3\n"
      "a.z = 4\n"
      "a.\"y\\u0041\" = 5\n"
      "[[arr]]\n"
      "x = 1\n"
      "[[arr]]\n";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  Item root = doc->root();
  std::vector<std::string> keys;
  for (size_t i = 0; i < root.size(); ++i) keys.emplace_back(root.key(i));
  // By byte order "A" (0x41) comes before lowercase keys, and the key starting with 0xC3 comes
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a", "arr", "b", "\xc3\xa9"}));
  auto slice = [&](Span s) { return text.substr(s.begin, s.size()); };
  // A key's span covers its quotes as written, while key() gives the decoded text.
  EXPECT_EQ(slice(root.key_span(4)), "\"\xc3\xa9\"");
  EXPECT_EQ(slice(root.member(3).span()), "1");
  Item a = *root.find("a");
  ASSERT_EQ(a.kind(), ValueKind::Table);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.key(0), "yA");
  EXPECT_EQ(slice(a.key_span(0)), "\"y\\u0041\"");
  // A dotted table's span is the key part that made it, here the first `a`.
  EXPECT_EQ(slice(a.span()), "a");
  Item arr = *root.find("arr");
  ASSERT_EQ(arr.kind(), ValueKind::Array);
  ASSERT_EQ(arr.size(), 2u);
  // An array of tables spans its first header.
  EXPECT_EQ(slice(arr.span()), "[[arr]]");
  EXPECT_EQ(arr.element(0).find("x")->text(), "1");
  // The second [[arr]] has no keys of its own.
  EXPECT_EQ(arr.element(1).size(), 0u);
  EXPECT_FALSE(root.find("c").has_value());
  // The root's span is the whole text.
  EXPECT_EQ(slice(root.span()), text);
}

// Numbers out of any integer or float range, an unusual date-time spelling and the string forms
// are all parsed.
TEST(TomlView, ScalarsKeepTheirLiteralsAndStringsDecode) {
  std::string text =
      "big = 18_446_744_073_709_551_615\n"
      "huge = 1e999\n"
      "when = 1979-05-27 07:32:00.5z\n"
      "s1 = \"tab\\there \\U0001F600\"\n"
      "s2 = '''\r\nline\r\n'''\n"
      "s3 = \"\"\"\\\n   trimmed \\\n   \"\"\"\n"
      "s4 = \"\"\"a\"\"\"\"\"\n"
      "list = [ 1, # one\n  [2], {c = 'x'}, ]\n";
  auto doc = Document::parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message;
  Item root = doc->root();
  EXPECT_EQ(root.find("big")->kind(), ValueKind::Integer);
  // Number literals are kept with their underscores, since parsing checks only their form.
  EXPECT_EQ(root.find("big")->text(), "18_446_744_073_709_551_615");
  EXPECT_EQ(root.find("huge")->text(), "1e999");
  EXPECT_EQ(root.find("when")->kind(), ValueKind::Datetime);
  EXPECT_EQ(root.find("when")->text(), "1979-05-27 07:32:00.5z");
  EXPECT_EQ(root.find("s1")->text(), "tab\there \xF0\x9F\x98\x80");
  // The line break right after the opening ''' is dropped, and the test expects the CR LF in the
  // body to come out as "\n".
  EXPECT_EQ(root.find("s2")->text(), "line\n");
  // A backslash at the end of a line drops the line break and the blanks that follow, up to the
  // next other character.
  EXPECT_EQ(root.find("s3")->text(), "trimmed ");
  // Up to two quotes may come right before the closing """, and they belong to the string.
  EXPECT_EQ(root.find("s4")->text(), "a\"\"");
  Item list = *root.find("list");
  // The comment and the trailing comma inside the array leave three elements.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.element(1).element(0).text(), "2");
  EXPECT_EQ(list.element(2).find("c")->text(), "x");
  EXPECT_EQ(doc->render(), text);
}

// Each text, including an empty one, one with a byte order mark and CR LF, and ones with odd
// blanks, must render back byte for byte.
TEST(TomlRender, EveryByteComesBack) {
  for (const char* text : {
           "",
           "\xEF\xBB\xBF# bom\r\n",
           "  a\t.  \"b\"  . 'c' =\t1   # trailing\r\n\n\n# end",
           "[ a . b ]  # header\n[[ c ]]\n  x = { y = [ ] , z = { } }\n",
           "arr = [\n  1 ,\n  # between\n  2 , ]\nempty = []\nsp = [ ]\n",
           "s = \"\"\"\n  multi \\\n  line\"\"\"\nt = '''\n'''",
       }) {
    auto doc = Document::parse(text);
    ASSERT_TRUE(doc.ok()) << text << ": " << doc.error().message;
    EXPECT_EQ(doc->render(), text);
  }
}

}  // namespace
}  // namespace zirm::toml
