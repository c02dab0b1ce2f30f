/*
 * Tests the streaming CSV reader against an in-memory source that splits its text into reads of a
 * chosen size and can fail at a chosen offset. read_all flattens the records and any error detail
 * into one string, and expect_read repeats that over several read sizes, so each case also checks
 * that the result does not depend on where reads split.
 */
#include "data/csv_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zirm::data {
namespace {

// Hands the text over `chunk` bytes at a time; fails with `fail_errno` once `fail_at` bytes are
// out.
class TextSource final : public ByteSource {
 public:
  // fail_at defaults to SIZE_MAX, so by default the source never fails and only runs out of text.
  TextSource(std::string text, size_t chunk, size_t fail_at = SIZE_MAX, int fail_errno = EIO)
      : text_(std::move(text)), chunk_(chunk), fail_at_(fail_at), fail_errno_(fail_errno) {}
  ssize_t read(char* buf, size_t n) override {
    // Once the failure offset is reached, this and every later read return the negated errno
    // instead of data.
    if (at_ >= fail_at_) return -fail_errno_;
    // The count never passes the failure offset: with chunk 4 and fail_at 9, reads return 4, 4 and
    // 1 bytes, then fail. At the end of the text it is 0.
    size_t k = std::min({n, chunk_, text_.size() - at_, fail_at_ - at_});
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return static_cast<ssize_t>(k);
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t at_ = 0;
  size_t fail_at_;
  int fail_errno_;
};

// Every record joined as "a|b" per record, records separated by ";", or the error text.
std::string read_all(ByteSource& source) {
  CsvReader reader(source);
  std::string out;
  for (;;) {
    auto got = reader.next();
    // The error's detail, not its display text, follows the records already read, after a "!"
    // marker.
    if (!got.ok()) return out + "!" + got.error().detail;
    if (!got.value()) return out;
    for (size_t i = 0; i < reader.size(); ++i) {
      if (i > 0) out += "|";
      out += reader.field(i);
    }
    out += ";";
  }
}

// The reader must give the same answer however the bytes are split into reads.
void expect_read(const std::string& text, const std::string& expected) {
  // Sizes 1 to 7 put read boundaries inside line-end pairs, quotes and multi-byte sequences, and
  // the reader's own buffer size gives whole-buffer reads.
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, CsvReader::kBufferBytes}) {
    TextSource source(text, chunk);
    EXPECT_EQ(read_all(source), expected) << "chunk " << chunk << " of " << text;
  }
}

TEST(CsvReader, LineEndsQuotingAndBlankLines) {
  expect_read("a,b\n1,2\n", "a|b;1|2;");
  expect_read("a,b\r\n1,2\r\n", "a|b;1|2;");
  expect_read("a,b\r1,2\r", "a|b;1|2;");
  expect_read("a,b\n1,2", "a|b;1|2;");
  expect_read(
      "\xEF\xBB\xBF"
      "a,b\n1,2\n",
      "a|b;1|2;");
  expect_read("\xEF\xBB\xBF", "");
  expect_read("a\n\xEF\xBB\xBF\n", "a;\xEF\xBB\xBF;");  // a mark later on is data
  expect_read("\n\r\n\ra,b\n\n\r\n1,2\n\n", "a|b;1|2;");
  // Quoted fields keep delimiters and every line end inside them unchanged.
  expect_read("a,b\n\"x,y\",\"l1\nl2\r\nl3\"\n", "a|b;x,y|l1\nl2\r\nl3;");
  expect_read("a\n\"say \"\"hi\"\"\"\n", "a;say \"hi\";");
  expect_read("a,b\n\"\",\n", "a|b;|;");
  expect_read("a,b\nx\"y,z\n", "a|b;x\"y|z;");  // a quote inside an unquoted field is a character
  expect_read(" a , b \n", " a | b ;");
  expect_read("", "");
  expect_read("\n\r\n", "");
}

TEST(CsvReader, PositionsOfRecords) {
  TextSource source(
      "\xEF\xBB\xBF"
      "h\n\nx\r\n\"a\nb\"\ny\n",
      5);
  CsvReader reader(source);
  std::vector<std::string> seen;
  for (;;) {
    auto got = reader.next();
    ASSERT_TRUE(got.ok());
    if (!got.value()) break;
    const CsvPosition& p = reader.position();
    seen.push_back(std::to_string(p.record) + "/" + std::to_string(p.line) + "/" +
                   std::to_string(p.byte));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"0/1/3", "1/3/6", "2/4/9", "3/6/15"}));
}

TEST(CsvReader, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"a,b\n1,2\n3\n",
       "a|b;1|2;!CSV error: record 2 (line: 3, byte: 8): found record with 1 fields, but the "
       "previous record has 2 fields"},
      {"a,b\n\n1,2,3\n",
       "a|b;!CSV error: record 1 (line: 3, byte: 5): found record with 3 fields, but the previous "
       "record has 2 fields"},
      {"a,b\n1,x\xff\n",
       "a|b;!CSV parse error: record 1 (line 2, field: 1, byte: 4): invalid utf-8: invalid UTF-8 "
       "in field 1 near byte index 1"},
      // A sequence split by the delimiter is invalid on both sides.
      {"a,b\n\xc3,\xa9\n",
       "a|b;!CSV parse error: record 1 (line 2, field: 0, byte: 4): invalid utf-8: invalid UTF-8 "
       "in field 0 near byte index 0"},
      {"a,b\n\"x\"y,2\n",
       "a|b;!CSV parse error: record 1 (line 2, field: 0, byte: 4): unexpected character after a "
       "closing quote"},
      {"a,b\n1,\"open\n",
       "a|b;!CSV parse error: record 1 (line 2, field: 1, byte: 4): unterminated quoted field"},
  };
  for (const auto& [text, expected] : cases) expect_read(text, expected);
}

TEST(CsvReader, ReadFailureIsTheSystemsText) {
  // Reads of 4 bytes fail at offset 9, which is past both complete records but inside the third,
  // so the third record is never returned.
  TextSource source("a,b\n1,2\n3,4\n", 4, 9, EIO);
  EXPECT_EQ(read_all(source), "a|b;1|2;!Input/output error (os error 5)");
}

TEST(CsvReader, RecordsHaveACap) {
  std::string text = "a\n\"";
  // The quoted field is one byte over the cap, and the error gives the record's line and starting
  // byte.
  text.append(CsvReader::kMaxRecordBytes + 1, 'x');
  text += "\"\n";
  TextSource source(text, CsvReader::kBufferBytes);
  EXPECT_EQ(read_all(source),
            "a;!CSV parse error: record 1 (line 2, field: 0, byte: 2): record longer than "
            "33554432 bytes");
}

}  // namespace
}  // namespace zirm::data
