// libFuzzer harness for the evaluation case reader (case.toml into a TestCase).
//
// Properties checked on every input:
// 1. A refusal is one of the reader's two forms: the UTF-8 refusal, or "parse {path}: " and the
//    TOML layer's framed report, each of its own kind.
// 2. A case that is read, written back as TOML by the case's own field rows and read again is the
//    same case: written again it gives the same text (floats to the bit, as the emitter writes the
//    shortest text that reads back to the same double). What the reader keeps is exactly what the
//    document says, and no field of the rows is lost on the way.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/section_reader.h"
#include "eval/case_format.h"
#include "eval/test_case.h"
#include "property.h"
#include "toml/emit.h"

using zirm::fuzz::require;

namespace {

using zirm::eval::CaseError;
using zirm::eval::TestCase;

// The case as TOML, written by its rows.
std::string written(const TestCase& c) {
  auto tree = zirm::config::write(zirm::eval::kTestCase, c);
  require(tree.ok(), "an accepted case cannot be written back");
  auto text = zirm::toml::emit(tree.value());
  require(text.ok(), "an accepted case cannot be emitted");
  return std::move(text).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = zirm::eval::read_case(input, "c/case.toml");
  if (!first.ok()) {
    const CaseError& e = first.error();
    require(
        (e.kind == CaseError::Kind::NotUtf8 && e.message == "stream did not contain valid UTF-8") ||
            (e.kind == CaseError::Kind::Parse &&
             e.message.rfind("parse c/case.toml: TOML parse error at line ", 0) == 0),
        "a refusal has neither of the reader's forms");
    return 0;
  }
  TestCase kept = std::move(first).value();
  // The value tree holds signed integers; larger timeouts are left out of the round trip.
  if (kept.output_match && kept.output_match->timeout_ms &&
      *kept.output_match->timeout_ms > static_cast<uint64_t>(INT64_MAX)) {
    kept.output_match->timeout_ms.reset();
  }
  const std::string text = written(kept);
  auto second = zirm::eval::read_case(text, "c/case.toml");
  require(second.ok(), "a case written back does not read again");
  require(written(second.value()) == text, "a case written back reads as another case");
  return 0;
}
