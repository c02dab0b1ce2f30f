// A streaming CSV reader: one record at a time from a byte source through a fixed buffer, so a
// file of any size is read in constant memory (one record at a time, capped).
//
// The dialect: comma delimiter; double quote as quote character, a doubled quote inside a quoted
// field reads as one quote; no other escape; no comments; no trimming. Records end at LF, CR or
// CRLF. A UTF-8 byte-order mark at the very start is skipped. Every field must be valid UTF-8,
// and every record must have as many fields as the first one (the header row).
//
// Blank lines (a line end directly at the start of a record) are skipped wherever they appear,
// so they are never records: they neither count as records nor fail the field-count check. A
// line holding only spaces is not blank (it is one field of spaces).
//
// Quoting is strict: after a closing quote only a comma, a line end or the end of the input may
// follow, and a quoted field must be closed before the input ends. A quote inside an unquoted
// field is an ordinary character.
//
// Positions in messages are those of the start of the failing record: `record` counts records
// from 0 (the header row is record 0), `line` counts lines from 1 (every LF, CR or CRLF ends one,
// inside quoted fields and blank lines included), `byte` is the offset in the input from 0 (a
// byte-order mark included).
//
// Not thread-safe; the source must outlive the reader.
#ifndef ZIRM_DATA_CSV_READER_H_
#define ZIRM_DATA_CSV_READER_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "data/data_error.h"

namespace zirm::data {

// Where the bytes come from: a file, or in tests anything that may fail.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` bytes into `buf`: the count read, 0 at the end of the input, or a negated errno.
  virtual ssize_t read(char* buf, size_t n) = 0;
};

struct CsvPosition {
  uint64_t byte = 0;
  uint64_t line = 1;
  uint64_t record = 0;
};

class CsvReader {
 public:
  static constexpr size_t kBufferBytes = 8192;
  // The longest record (its field bytes after unquoting) the reader holds.
  static constexpr size_t kMaxRecordBytes = size_t{32} << 20;

  explicit CsvReader(ByteSource& source);
  CsvReader(const CsvReader&) = delete;
  CsvReader& operator=(const CsvReader&) = delete;

  // Reads the next record: true when one is ready, false at the end of the input. A failure is a
  // DataError of kind Csv whose detail is the text below; after one the reader must not be used
  // again.
  //   field count   "CSV error: record {r} (line: {l}, byte: {b}): found record with {n} fields,
  //                  but the previous record has {m} fields"
  //   bad UTF-8     "CSV parse error: record {r} (line {l}, field: {f}, byte: {b}): invalid utf-8:
  //                  invalid UTF-8 in field {f} near byte index {i}" (i: valid bytes of the field
  //                  before the bad sequence)
  //   quoting       "CSV parse error: record {r} (line {l}, field: {f}, byte: {b}): {what}" with
  //                  "unexpected character after a closing quote" or "unterminated quoted field"
  //   too long      "CSV parse error: ...: record longer than 33554432 bytes"
  //   read failure  the system's text, "{strerror} (os error {n})"
  DResult<bool> next();

  // The fields of the record last read.
  size_t size() const { return ends_.size(); }
  std::string_view field(size_t i) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(data_).substr(begin, ends_[i] - begin);
  }
  // The start of the record last read.
  const CsvPosition& position() const { return start_; }

 private:
  // Makes at least one byte available; false at the end of the input or on a read failure
  // (then `read_errno_` is set).
  bool fill();
  bool skip_bom();
  DResult<bool> fail_parse(const char* what) const;
  // The steps of next(), defined inline in csv_reader.cc, the one place that calls them.
  // Passes the blank lines before a record: false at the end of the input or on a failed read.
  inline bool skip_blank_lines();
  // A field's bytes into data_, from its first byte (a quoted one's opening quote) to the comma or
  // line end after it or the end of the input. Null when it is read, else why the record fails.
  // The caller looks at read_errno_ first: after a failed read either may return anything.
  inline const char* read_quoted_field();
  inline const char* read_unquoted_field();
  // Passes the byte after a field: true when it is a comma, false at a line end (which it passes)
  // or at the end of the input or on a failed read.
  inline bool field_follows();
  DResult<bool> check_record();

  ByteSource& source_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t base_ = 0;  // input offset of buf_[0]
  bool at_end_ = false;
  bool started_ = false;
  int read_errno_ = 0;
  uint64_t line_ = 1;
  uint64_t records_ = 0;
  size_t expected_fields_ = 0;  // 0 until the first record
  CsvPosition start_;
  std::string data_;          // the record's field bytes, unquoted, back to back
  std::vector<size_t> ends_;  // where each field ends in data_
};

}  // namespace zirm::data

#endif  // ZIRM_DATA_CSV_READER_H_
