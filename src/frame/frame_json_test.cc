/*
 * Checks the Occurrence reader and writer through read_whole: accepted input is returned rewritten
 * in the single written form, refused input as the error's display text.
 */
#include "frame/frame_json.h"

#include <gtest/gtest.h>

namespace zirm::frame {
namespace {

std::string read(std::string_view text) {
  auto r = json::read_whole<Occurrence>(text, read_occurrence);
  if (!r.ok()) return r.error().display();
  std::string out;
  write_occurrence_json(r.value(), out);
  return out;
}

TEST(Occurrence, ReadsObjectsAndArraysAndWritesOneForm) {
  // Members read in any order; the writer puts ordinal first, and the nested object comes back
  // with "a" before "b" and 2.5 unchanged.
  EXPECT_EQ(read(R"({"call":{"b":[1,2.5],"a":null},"ordinal":3})"),
            R"({"ordinal":3,"call":{"a":null,"b":[1,2.5]}})");
  // The two-element array form is accepted on reading but written as an object.
  EXPECT_EQ(read(R"([7, "x"])"), R"({"ordinal":7,"call":"x"})");
}

TEST(Occurrence, Refusals) {
  // Unknown and duplicate members are refused at the column where the reader stands.
  EXPECT_EQ(read(R"({"ordinal":1,"x":2})"),
            "unknown field `x`, expected `ordinal` or `call` at line 1 column 16");
  EXPECT_EQ(read(R"({"ordinal":1,"ordinal":2})"), "duplicate field `ordinal` at line 1 column 22");
  EXPECT_EQ(read(R"({"ordinal":1})"), "missing field `call` at line 1 column 13");
  EXPECT_EQ(read("[1]"),
            "invalid length 1, expected struct Occurrence with 2 elements at line 1 column 3");
}

}  // namespace
}  // namespace zirm::frame
