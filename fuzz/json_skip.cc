// libFuzzer harness for skipping unknown members at any depth, the JSON reader's one iterative
// path over outside text.
//
// Properties checked on every input, wherever the recursive reader stays within the nesting
// limit (where it does not, only the iterative skip can go on, which is its purpose):
// 1. Skipping one value with skip_any_depth agrees with reading it with read_value: both accept
//    and stop at the same byte, or both fail with the same text at the same position.
// 2. A structure whose unknown members are skipped iteratively reads as one whose unknown members
//    are skipped by reading them: the same acceptance, fields and error text with its position.
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "json/reader.h"
#include "property.h"

namespace {

using namespace zirm::json;
using zirm::fuzz::require;

constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

constexpr std::string_view kFieldNames[] = {"a", "b"};

struct Outcome {
  bool ok = false;
  std::string error;  // with its position
  uint64_t given = 0;
  Value fields[2];
};

Outcome read_pair(std::string_view text, bool any_depth) {
  StructShape shape{"struct Pair", "struct Pair with 2 elements", NameSet{kFieldNames, 2}};
  shape.skip_unknown = true;
  shape.optional_mask = 3;
  shape.skip_any_depth = any_depth;
  Outcome out;
  auto given = read_whole<uint64_t>(text, [&](Reader& rd) {
    return rd.read_struct(shape, [&](size_t i) -> JStatus {
      ZIRM_ASSIGN_OR_RETURN(out.fields[i], rd.read_value());
      return zirm::Unit{};
    });
  });
  out.ok = given.ok();
  if (out.ok)
    out.given = given.value();
  else
    out.error = given.error().display();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  Reader reading(input);
  Reader skipping(input);
  auto read = reading.read_value();
  auto skipped = skipping.skip_any_depth();
  if (read.ok() || read.error().message != kRecursionLimit) {
    require(read.ok() == skipped.ok(), "skipping and reading a value disagree on acceptance");
    if (read.ok())
      require(reading.index() == skipping.index(), "skipping stops elsewhere than reading");
    else
      require(read.error().display() == skipped.error().display(),
              "skipping fails otherwise than reading");
  }

  const Outcome recursive = read_pair(input, false);
  if (!recursive.ok && recursive.error.starts_with(kRecursionLimit)) return 0;
  const Outcome iterative = read_pair(input, true);
  require(recursive.ok == iterative.ok, "the two skips disagree on acceptance");
  require(recursive.error == iterative.error, "the two skips fail with other texts or positions");
  require(recursive.given == iterative.given, "the two skips give other fields");
  for (size_t i = 0; i < 2; ++i) {
    require(recursive.fields[i] == iterative.fields[i], "the two skips read other field values");
  }
  return 0;
}
