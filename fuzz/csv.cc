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
#include <vector>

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

// Everything the reader reports, flattened: each record's position and fields, then how it ended.
std::string transcript(ByteSource& source) {
  CsvReader reader(source);
  std::string out;
  size_t width = 0;
  for (;;) {
    auto more = reader.next();
    if (!more.ok()) return out + "error: " + more.error().message;
    if (!more.value()) return out + "end";
    const auto& at = reader.position();
    out += "record " + std::to_string(at.record) + " line " + std::to_string(at.line) + " byte " +
           std::to_string(at.byte) + ":";
    if (width == 0) width = reader.size();
    require(reader.size() == width, "a record has another number of fields than the first");
    for (size_t i = 0; i < reader.size(); ++i) {
      const std::string_view field = reader.field(i);
      require(zirm::is_utf8(field), "an accepted field is not valid UTF-8");
      out += " " + std::to_string(field.size()) + ":";
      out.append(field);
    }
    out += "\n";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  PieceSource whole(input, 0);
  const std::string expected = transcript(whole);
  Rng rng(input);
  PieceSource chunks(input, 0, &rng);
  require(transcript(chunks) == expected, "reading in random chunks differs from reading whole");
  PieceSource bytes(input, 1);
  require(transcript(bytes) == expected, "reading one byte at a time differs from reading whole");
  return 0;
}
