// libFuzzer harness for the streaming CSV reader, which takes files from users.
//
// Properties checked on every input:
// 1. The records, their fields and positions, and the outcome (the end of the input or the
//    failure's text) are the same whether the source hands over the input whole, in chunks of
//    random sizes, or one byte at a time.
// 2. Every field of an accepted record is valid UTF-8, and every record has as many fields as the
//    first.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "data/csv_reader.h"
#include "property.h"

namespace {

using zirm::data::ByteSource;
using zirm::data::CsvReader;
using zirm::fuzz::require;
using zirm::fuzz::Rng;

// Hands out the input in pieces of at most `max_piece` bytes (0: as much as asked), or of random
// sizes when given a generator.
class PieceSource final : public ByteSource {
 public:
  PieceSource(std::string_view input, size_t max_piece, Rng* rng = nullptr)
      : input_(input), max_piece_(max_piece), rng_(rng) {}
  ssize_t read(char* buf, size_t n) override {
    size_t take = std::min(n, input_.size() - at_);
    if (rng_ != nullptr) take = std::min(take, rng_->between_one_and(64));
    if (max_piece_ != 0) take = std::min(take, max_piece_);
    std::memcpy(buf, input_.data() + at_, take);
    at_ += take;
    return static_cast<ssize_t>(take);
  }

 private:
  std::string_view input_;
  size_t at_ = 0;
  size_t max_piece_;
  Rng* rng_;
};

// Whether two readers stand at the same record: position and fields.
bool same_record(const CsvReader& a, const CsvReader& b) {
  const auto &p = a.position(), &q = b.position();
  if (p.byte != q.byte || p.line != q.line || p.record != q.record || a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a.field(i) != b.field(i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Rng rng(input);
  PieceSource whole_source(input, 0), chunk_source(input, 0, &rng), byte_source(input, 1);
  // The three readers go in step, record by record.
  CsvReader whole(whole_source), chunks(chunk_source), bytes(byte_source);
  size_t width = 0;
  for (;;) {
    auto w = whole.next();
    auto c = chunks.next();
    auto b = bytes.next();
    require(w.ok() == c.ok() && w.ok() == b.ok(),
            "the pieces the input comes in change whether it fails");
    if (!w.ok()) {
      require(w.error().display() == c.error().display(),
              "reading in random chunks fails with another text");
      require(w.error().display() == b.error().display(),
              "reading byte by byte fails with another text");
      return 0;
    }
    require(w.value() == c.value() && w.value() == b.value(),
            "the pieces the input comes in change where it ends");
    if (!w.value()) return 0;
    require(same_record(whole, chunks), "reading in random chunks gives another record");
    require(same_record(whole, bytes), "reading byte by byte gives another record");
    if (width == 0) width = whole.size();
    require(whole.size() == width, "a record has another number of fields than the first");
    for (size_t i = 0; i < whole.size(); ++i) {
      require(zirm::is_utf8(whole.field(i)), "an accepted field is not valid UTF-8");
    }
  }
}
