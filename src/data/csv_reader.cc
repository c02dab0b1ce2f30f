#include "data/csv_reader.h"

#include <array>
#include <cstring>

#include "common/utf8.h"
#include "data/data_error.h"

namespace zirm::data {

namespace {

// The bytes that end a run of ordinary field bytes, unquoted and inside quotes. Inside quotes the
// line ends stop the run only so that lines are counted.
constexpr std::array<bool, 256> stops(std::string_view chars) {
  std::array<bool, 256> t{};
  for (char c : chars) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr auto kUnquotedStop = stops(",\r\n");
constexpr auto kQuotedStop = stops("\"\r\n");

bool all_ascii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    high |= w;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

DataError io_failure(int code) { return DataError::csv(os_error_text(code)); }

}  // namespace

CsvReader::CsvReader(ByteSource& source) : source_(source), buf_(new char[kBufferBytes]) {}

bool CsvReader::fill() {
  if (pos_ < end_) return true;
  if (at_end_ || read_errno_ != 0) return false;
  ssize_t n = source_.read(buf_.get(), kBufferBytes);
  if (n < 0) {
    read_errno_ = static_cast<int>(-n);
    return false;
  }
  base_ += end_;
  pos_ = 0;
  end_ = static_cast<size_t>(n);
  if (n == 0) at_end_ = true;
  return n > 0;
}

// The mark is looked for in the first three bytes however the source hands them over.
bool CsvReader::skip_bom() {
  while (end_ < 3 && !at_end_) {
    ssize_t n = source_.read(buf_.get() + end_, kBufferBytes - end_);
    if (n < 0) {
      read_errno_ = static_cast<int>(-n);
      return false;
    }
    if (n == 0) at_end_ = true;
    end_ += static_cast<size_t>(n);
  }
  if (end_ >= 3 && std::memcmp(buf_.get(), "\xEF\xBB\xBF", 3) == 0) pos_ = 3;
  return true;
}

DResult<bool> CsvReader::fail_parse(const char* what) const {
  std::string m = "CSV parse error: record " + std::to_string(start_.record) + " (line " +
                  std::to_string(start_.line) + ", field: " + std::to_string(ends_.size()) +
                  ", byte: " + std::to_string(start_.byte) + "): " + what;
  return err(DataError::csv(std::move(m)));
}

namespace {
// Why a step of next() stopped a record; a failed read, noted in read_errno_, is reported instead.
constexpr const char* kReadFailed = "read failed";  // a step that stops at one, never shown
constexpr const char* kTooLong = "record longer than 33554432 bytes";
}  // namespace

// The steps of next() are inline: they run once per field, and a call with a result to test for
// each would cost the plain fields a share of their time.
inline bool CsvReader::skip_blank_lines() {
  for (;;) {
    if (!fill()) return false;
    const char c = buf_[pos_];
    if (c != '\n' && c != '\r') return true;
    ++pos_;
    ++line_;
    if (c == '\r') {
      if (fill() && buf_[pos_] == '\n') ++pos_;
      if (read_errno_ != 0) return false;
    }
  }
}

inline const char* CsvReader::read_quoted_field() {
  ++pos_;  // the opening quote
  for (;;) {
    if (!fill()) return "unterminated quoted field";
    const char* p = buf_.get() + pos_;
    const char* e = buf_.get() + end_;
    const char* q = p;
    while (q < e && !kQuotedStop[static_cast<unsigned char>(*q)]) ++q;
    data_.append(p, static_cast<size_t>(q - p));
    pos_ = static_cast<size_t>(q - buf_.get());
    if (data_.size() > kMaxRecordBytes) return kTooLong;
    if (q == e) continue;
    const char c = *q;
    ++pos_;
    if (c == '"') {
      if (fill() && buf_[pos_] == '"') {
        data_.push_back('"');
        ++pos_;
        continue;
      }
      if (read_errno_ != 0) return kReadFailed;
      break;  // the closing quote
    }
    data_.push_back(c);
    ++line_;
    if (c == '\r') {
      if (fill() && buf_[pos_] == '\n') {
        data_.push_back('\n');
        ++pos_;
      }
      if (read_errno_ != 0) return kReadFailed;
    }
  }
  if (fill()) {
    const char c = buf_[pos_];
    if (c != ',' && c != '\r' && c != '\n') return "unexpected character after a closing quote";
  }
  return nullptr;
}

inline const char* CsvReader::read_unquoted_field() {
  for (;;) {
    const char* p = buf_.get() + pos_;
    const char* e = buf_.get() + end_;
    const char* q = p;
    while (q < e && !kUnquotedStop[static_cast<unsigned char>(*q)]) ++q;
    data_.append(p, static_cast<size_t>(q - p));
    pos_ = static_cast<size_t>(q - buf_.get());
    if (data_.size() > kMaxRecordBytes) return kTooLong;
    if (q < e || !fill()) return nullptr;
  }
}

inline bool CsvReader::field_follows() {
  if (!fill()) return false;
  const char c = buf_[pos_++];
  if (c == ',') return true;
  ++line_;
  if (c == '\r' && fill() && buf_[pos_] == '\n') ++pos_;
  return false;
}

DResult<bool> CsvReader::next() {
  if (!started_) {
    started_ = true;
    if (!skip_bom()) return err(io_failure(read_errno_));
  }
  data_.clear();
  ends_.clear();

  // Blank lines are not records.
  if (!skip_blank_lines()) {
    if (read_errno_ != 0) return err(io_failure(read_errno_));
    return false;
  }
  start_ = CsvPosition{base_ + pos_, line_, records_};
  for (;;) {  // one field per turn
    const char* stopped = nullptr;
    if (fill()) stopped = buf_[pos_] == '"' ? read_quoted_field() : read_unquoted_field();
    if (read_errno_ != 0) return err(io_failure(read_errno_));
    if (stopped != nullptr) return fail_parse(stopped);
    ends_.push_back(data_.size());
    if (field_follows()) continue;
    if (read_errno_ != 0) return err(io_failure(read_errno_));
    break;  // a line end or the end of the input ends the record
  }
  ++records_;
  return check_record();
}

DResult<bool> CsvReader::check_record() {
  const size_t n = ends_.size();
  if (expected_fields_ == 0) {
    expected_fields_ = n;
  } else if (n != expected_fields_) {
    return err(DataError::csv("CSV error: record " + std::to_string(start_.record) +
                              " (line: " + std::to_string(start_.line) +
                              ", byte: " + std::to_string(start_.byte) + "): found record with " +
                              std::to_string(n) + " fields, but the previous record has " +
                              std::to_string(expected_fields_) + " fields"));
  }
  if (all_ascii(data_)) return true;
  // A sequence split across two fields is invalid in both, so each field is checked on its own.
  for (size_t i = 0; i < n; ++i) {
    std::optional<CommonError> bad = check_utf8(field(i));
    if (!bad) continue;
    const std::string f = std::to_string(i);
    return err(DataError::csv("CSV parse error: record " + std::to_string(start_.record) +
                              " (line " + std::to_string(start_.line) + ", field: " + f +
                              ", byte: " + std::to_string(start_.byte) +
                              "): invalid utf-8: invalid UTF-8 in field " + f +
                              " near byte index " + std::to_string(bad->valid_up_to)));
  }
  return true;
}

}  // namespace zirm::data
