/*
 * Tests EditDocument by parsing a text, applying edits, and comparing the rendered text byte for
 * byte with the expected text. For moves, the rendered text is also parsed with Document and
 * turned into a value tree. That tree must equal the original text's tree with the item taken from
 * its old path and set at its new one, so each case checks both spelling and meaning. Refused
 * edits are checked for the Edit kind, the exact message and an unchanged render.
 */
#include "toml/edit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toml/document.h"
#include "toml/value.h"

namespace zirm::toml {
namespace {

using Path = std::vector<std::string>;

// Records a failed parse as a test failure, then takes the document out of the result.
EditDocument open(std::string text) {
  auto doc = EditDocument::parse(std::move(text));
  EXPECT_TRUE(doc.ok());
  return std::move(doc).value();
}

// The value tree of a text, which must parse.
Value values(const std::string& text) {
  // On a parse failure the error is shown against the text, and an empty Value is returned so that
  // the comparison that follows fails.
  auto doc = Document::parse(text);
  EXPECT_TRUE(doc.ok()) << text << "\n" << (doc.ok() ? "" : doc.error().display(text));
  if (!doc.ok()) return Value();
  auto v = to_value(doc.value());
  EXPECT_TRUE(v.ok());
  return v.ok() ? v.value() : Value();
}

TEST(TomlEdit, AnUneditedDocumentRendersItsBytes) {
  // The cases cover an empty text, a lone byte-order mark, CRLF breaks, a last line with no break,
  // a trailing comment with no break, blanks and quotes inside dotted keys and headers, and empty
  // inline arrays and tables.
  for (const char* text : {
           "",
           "\xEF\xBB\xBF",
           "\xEF\xBB\xBF# bom\r\na = 1\r\n",
           "a = 1",
           "a = 1\n# end",
           "  a\t.  \"b\"  . 'c' =\t1   # trailing\r\n\n\n# end",
           "[ a . b ]  # header\n[[ c ]]\n  x = { y = [ ] , z = { } }\n",
       }) {
    EXPECT_EQ(open(text).render(), text);
  }
}

TEST(TomlEdit, FormsAndKeysFollowTheDocument) {
  EditDocument doc = open(
      "z = 1\n"
      "t.b = 2\n"
      "t.a = 3\n"
      "i = { y = 1, x.w = 2 }\n"
      "[s]\n"
      "q = 'text'\n"
      "[s.sub.deep]\n"
      "[[arr]]\n");
  using F = EditDocument::Form;
  // The empty path names the root table.
  EXPECT_EQ(doc.form(Path{}), F::Table);
  EXPECT_EQ(doc.form(Path{"z"}), F::Value);
  EXPECT_EQ(doc.form(Path{"t"}), F::Table);
  EXPECT_EQ(doc.form(Path{"i"}), F::InlineTable);
  // A dotted key inside an inline table makes `i.x` a table of its own, not an inline table.
  EXPECT_EQ(doc.form(Path{"i", "x"}), F::Table);
  // `s.sub` is written only implicitly, through the header `[s.sub.deep]`.
  EXPECT_EQ(doc.form(Path{"s", "sub"}), F::Table);
  EXPECT_EQ(doc.form(Path{"arr"}), F::ArrayOfTables);
  EXPECT_EQ(doc.form(Path{"nope"}), F::Absent);
  // `arr` counts as a key of the root even though it is written only by a [[header]].
  EXPECT_EQ(doc.keys(Path{}), (std::vector<std::string>{"z", "t", "i", "s", "arr"}));
  EXPECT_EQ(doc.keys(Path{"t"}), (std::vector<std::string>{"b", "a"}));  // document order
  EXPECT_EQ(doc.keys(Path{"i"}), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(doc.string_at(Path{"s", "q"}), "text");
  EXPECT_FALSE(doc.string_at(Path{"z"}).has_value());
}

TEST(TomlEdit, SetStringKeepsTheBlanksAndTheComment) {
  EditDocument doc = open("a =  'old'   # note\nb = { c = 1 }\n");
  ASSERT_TRUE(doc.set_string(Path{"a"}, "new \"q\"").ok());
  ASSERT_TRUE(doc.set_string(Path{"b", "c"}, "x").ok());
  // The single-quoted literal becomes a basic string with its quotes escaped. The two blanks after
  // `=` and the blanks before `# note` are kept.
  EXPECT_EQ(doc.render(), "a =  \"new \\\"q\\\"\"   # note\nb = { c = \"x\" }\n");
  // `b` is written as an inline table, so there is no scalar to replace.
  EXPECT_FALSE(doc.set_string(Path{"b"}, "x").ok());  // an inline table is no scalar
  EXPECT_FALSE(doc.set_string(Path{"zz"}, "x").ok());
}

TEST(TomlEdit, RemoveTakesEveryPlaceThatWritesTheItem) {
  EditDocument doc = open(
      "keep = 1\n"
      "# about t.a\n"
      "t.a = 1  # a\n"
      "[t.sub]\n"
      "x = 1\n"
      "\n"
      "# about other\n"
      "[other]\n"
      "y = 2\n");
  std::string comments;
  ASSERT_TRUE(doc.remove(Path{"t"}, &comments).ok());
  // The `t.a` line goes along with the comment line above it, as do `[t.sub]` and its `x` line.
  // The blank line and `# about other` belong to `[other]`, so they stay.
  EXPECT_EQ(doc.render(), "keep = 1\n\n# about other\n[other]\ny = 2\n");
  // The trailing comment is handed back with its leading blanks and given a line break.
  EXPECT_EQ(comments, "# about t.a\n  # a\n");
  // Once `t` is gone, nothing is written there, so a second remove is refused.
  EXPECT_FALSE(doc.remove(Path{"t"}, nullptr).ok());

  struct Case {
    const char* text;
    Path path;
    const char* after;
  } inline_cases[] = {
      {"a = { x = 1, y = 2, z = 3 }\n", {"a", "x"}, "a = { y = 2, z = 3 }\n"},
      {"a = { x = 1, y = 2, z = 3 }\n", {"a", "y"}, "a = { x = 1, z = 3 }\n"},
      {"a = { x = 1, y = 2, z = 3 }\n", {"a", "z"}, "a = { x = 1, y = 2 }\n"},
      {"a = { x = 1 }\n", {"a", "x"}, "a = { }\n"},
      {"a = { x.p = 1, x.q = 2, y = 3 }\n", {"a", "x"}, "a = { y = 3 }\n"},
  };
  // Each case removes the first, middle, last or only entry, or both dotted entries of `x`. The
  // commas and blanks around the rest must come out as a hand-written table would have them.
  for (const Case& c : inline_cases) {
    EditDocument d = open(c.text);
    ASSERT_TRUE(d.remove(c.path, nullptr).ok()) << c.text;
    EXPECT_EQ(d.render(), c.after) << c.text;
  }
}

TEST(TomlEdit, MoveRenamesHeadersWhereTheyStand) {
  const std::string text =
      "top = 1\n"
      "\n"
      "# the old table\n"
      "[ old ]  # trailing\n"
      "a = 'x'\n"
      "\n"
      "[mid]\n"
      "m = 1\n"
      "\n"
      "[old.sub]\n"
      "b = 2\n";
  EditDocument doc = open(text);
  // `[ old ]` keeps its inner blanks and trailing comment, and `[old.sub]` is renamed where it
  // stands, after `[mid]`.
  ASSERT_TRUE(doc.move(Path{"old"}, Path{"new"}, nullptr).ok());
  const std::string after = doc.render();
  EXPECT_EQ(after,
            "top = 1\n"
            "\n"
            "# the old table\n"
            "[ new ]  # trailing\n"
            "a = 'x'\n"
            "\n"
            "[mid]\n"
            "m = 1\n"
            "\n"
            "[new.sub]\n"
            "b = 2\n");
  // The expected tree is the original's with `old` taken out and set again under `new`.
  Value expected = values(text);
  expected.table()["new"] = expected.table()["old"];
  expected.table().erase("old");
  EXPECT_EQ(values(after), expected);
}

TEST(TomlEdit, MovedPairsGoWhereTheirNewParentWritesItsValues) {
  // A missing final line break is supplied when a line moves. An empty inline table is rewritten
  // with blanks inside its braces. A header made for the new parent is preceded by a blank line.
  struct Case {
    const char* name;
    const char* text;
    Path from, to;
    const char* after;
  } cases[] = {
      {"dotted root pairs after the root's last pair",
       "t.a = 1  # one\nz = 2\n\n[s]\n",
       {"t"},
       {"n"},
       "z = 2\nn.a = 1  # one\n\n[s]\n"},
      {"an inline table keeps its own text",
       "t = { a = 1 }\n[s]\nq = 1\n",
       {"t"},
       {"s", "t"},
       "[s]\nq = 1\nt = { a = 1 }\n"},
      {"into a section, before the next header",
       "[t]\na = 1\nb = 2\n[s]\nq = 1\n\n[u]\n",
       {"t", "a"},
       {"s", "a"},
       "[t]\nb = 2\n[s]\nq = 1\na = 1\n\n[u]\n"},
      {"beside the parent's dotted keys",
       "p.x = 1\nother = 2\n[t]\na = 1\n",
       {"t", "a"},
       {"p", "a"},
       "p.x = 1\np.a = 1\nother = 2\n[t]\n"},
      {"an absent parent gets a header at the end",
       "[t]\na = 1  # c\nkeep = 2",
       {"t", "a"},
       {"n", "a"},
       "[t]\nkeep = 2\n\n[n]\na = 1  # c\n"},
      {"a parent written only by sub-table headers gets a header too",
       "[p.q]\nx = 1\n[t]\na = 1\n",
       {"t", "a"},
       {"p", "a"},
       "[p.q]\nx = 1\n[t]\n\n[p]\na = 1\n"},
      {"from an inline table into a section",
       "t = { a = 1, b = { c = 2 } }\n[s]\n",
       {"t", "b"},
       {"s", "b"},
       "t = { a = 1 }\n[s]\nb = { c = 2 }\n"},
      {"into an inline table, dotted",
       "[t]\nb.c = 2\nb.d = 3\n[s]\ni = { a = 1 }\n",
       {"t", "b"},
       {"s", "i", "b"},
       "[t]\n[s]\ni = { a = 1, b.c = 2, b.d = 3 }\n"},
      {"into an empty inline table",
       "t.a = 'x'\nt.b = 1\ni = {}\n",
       {"t", "a"},
       {"i", "a"},
       "t.b = 1\ni = { a = 'x' }\n"},
  };
  for (const Case& c : cases) {
    EditDocument doc = open(c.text);
    auto moved = doc.move(c.from, c.to, nullptr);
    ASSERT_TRUE(moved.ok()) << c.name << ": " << moved.error().message;
    const std::string after = doc.render();
    EXPECT_EQ(after, c.after) << c.name;
    // The values moved and nothing else changed.
    Value expected = values(c.text);
    Value* from_parent = &expected;
    for (size_t i = 0; i + 1 < c.from.size(); ++i) from_parent = &from_parent->table()[c.from[i]];
    Value item = from_parent->table()[c.from.back()];
    from_parent->table().erase(c.from.back());
    Value* to_parent = &expected;
    for (size_t i = 0; i + 1 < c.to.size(); ++i) to_parent = &to_parent->table()[c.to[i]];
    to_parent->table()[c.to.back()] = item;
    EXPECT_EQ(values(after), expected) << c.name;
  }
}

TEST(TomlEdit, CommentsOfLinesMovedIntoAnInlineTableAreHandedBack) {
  EditDocument doc = open("# about a\nt.a = 1  # one\ni = { }\n");
  std::string comments;
  ASSERT_TRUE(doc.move(Path{"t", "a"}, Path{"i", "a"}, &comments).ok());
  // With the only `t` line gone, `t` is no longer written anywhere.
  EXPECT_EQ(doc.render(), "i = { a = 1 }\n");
  // An inline table cannot hold comments, so both the comment above the line and its trailing
  // comment come back through `comments`.
  EXPECT_EQ(comments, "# about a\n  # one\n");
}

TEST(TomlEdit, MovesThatCannotBeWrittenAreRefusedBeforeAnyChange) {
  struct Case {
    const char* text;
    Path from, to;
    const char* error;
  } cases[] = {
      {"[t]\na = 1\n[t.s]\n", {"t"}, {"i", "t"}, nullptr},  // fine: a new header table
      {"[t.s]\nx = 1\ni = 1\n", {"t"}, {"u"}, nullptr},
      {"i = {}\n[t.s]\nx = 1\n",
       {"t"},
       {"i", "t"},
       "cannot move tables with headers into the inline table `i`"},
      {"a = 1\nb = 2\n", {"a"}, {"b"}, "something is already written at `b`"},
      {"a = 1\n", {"x"}, {"b"}, "nothing is written at `x`"},
      {"a = 1\n", {"a"}, {"b", "c"}, nullptr},
      {"v = 1\na = 1\n", {"a"}, {"v", "c"}, "cannot reach `v.c`"},
      {"[[arr]]\nx = 1\n", {"arr", "x"}, {"y"}, "cannot reach `arr.x`"},
      {"[t]\na = 1\n", {"t"}, {"t", "u"}, "cannot move a table into itself: `t.u`"},
  };
  // A null error means that the move must succeed: `t` becomes `i.t` under a new header, and `a`
  // lands at `b.c` with `b` still absent. A move into `v.c` is refused because `v` is a value, and
  // `arr.x` lies behind an array of tables.
  for (const Case& c : cases) {
    EditDocument doc = open(c.text);
    auto moved = doc.move(c.from, c.to, nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(moved.ok()) << c.text << moved.error().message;
      continue;
    }
    ASSERT_FALSE(moved.ok()) << c.text;
    EXPECT_EQ(moved.error().kind, Error::Kind::Edit);
    EXPECT_EQ(moved.error().message, c.error);
    // The render must still equal the input, which shows that the refusal came before any change.
    EXPECT_EQ(doc.render(), c.text);
  }
}

TEST(TomlEdit, LineBreaksFollowTheDocument) {
  EditDocument doc = open("[t]\r\na = 1\r\n[s]\r\nb = 2");
  ASSERT_TRUE(doc.move(Path{"s", "b"}, Path{"t", "b"}, nullptr).ok());
  ASSERT_TRUE(doc.move(Path{"t", "a"}, Path{"n", "a"}, nullptr).ok());
  doc.set_trailer("# end\r\n");
  // Moved lines and the new `[n]` header use CRLF. `b = 2`, which had no line break, gains one,
  // and the trailer replaces the empty end of the text.
  EXPECT_EQ(doc.render(), "[t]\r\nb = 2\r\n[s]\r\n\r\n[n]\r\na = 1\r\n# end\r\n");
}

}  // namespace
}  // namespace zirm::toml
