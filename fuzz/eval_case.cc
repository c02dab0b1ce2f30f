// libFuzzer harness for the evaluation case reader (case.toml into a TestCase).
//
// Properties checked on every input:
// 1. A refusal is one of the reader's two forms: the UTF-8 refusal, or "parse {path}: " and the
//    TOML layer's framed report.
// 2. A case that is read, written back as TOML and read again is the same case (floats to the bit):
//    what the reader keeps is exactly what the document says.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "eval/test_case.h"
#include "property.h"
#include "toml/emit.h"
#include "toml/value.h"

using zirm::fuzz::require;

namespace {

using zirm::toml::Value;

Value text_list(const std::vector<std::string>& texts) {
  zirm::toml::Array a;
  for (const std::string& t : texts) a.push_back(Value::string(t));
  return Value(std::move(a));
}

Value as_toml(const zirm::eval::TestCase& c) {
  zirm::toml::Table t;
  t["name"] = Value::string(c.name);
  t["description"] = Value::string(c.description);
  t["language"] = Value::string(c.language);
  t["prompt"] = Value::string(c.prompt);
  t["evaluators"] = text_list(c.evaluators);
  t["expected_patterns"] = text_list(c.expected_patterns);
  if (c.expected_output) t["expected_output"] = Value::string(*c.expected_output);
  if (c.output_match) {
    const zirm::eval::OutputMatch& m = *c.output_match;
    zirm::toml::Table o;
    o["run"] = text_list(m.run);
    o["normalize"] = text_list(m.normalize);
    // The value tree holds signed integers; larger timeouts are left out of the round trip.
    if (m.timeout_ms && *m.timeout_ms <= INT64_MAX)
      o["timeout_ms"] = Value(static_cast<int64_t>(*m.timeout_ms));
    if (m.epsilon) o["epsilon"] = Value(*m.epsilon);
    if (m.extract_pattern) o["extract_pattern"] = Value::string(*m.extract_pattern);
    t["output_match"] = Value(std::move(o));
  }
  t["mock_response"] =
      Value(zirm::toml::Table{{"content", Value::string(c.mock_response.content)}});
  t["difficulty"] = Value::string(c.difficulty);
  return Value(std::move(t));
}

bool same_bits(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

bool same_case(const zirm::eval::TestCase& a, const zirm::eval::TestCase& b) {
  if (a.output_match.has_value() != b.output_match.has_value()) return false;
  if (a.output_match) {
    const auto& x = *a.output_match;
    const auto& y = *b.output_match;
    const bool timeout_kept = !x.timeout_ms || *x.timeout_ms <= INT64_MAX;
    if (x.run != y.run || x.normalize != y.normalize || x.extract_pattern != y.extract_pattern ||
        !same_bits(x.epsilon, y.epsilon) || (timeout_kept && x.timeout_ms != y.timeout_ms)) {
      return false;
    }
  }
  return a.name == b.name && a.description == b.description && a.language == b.language &&
         a.prompt == b.prompt && a.evaluators == b.evaluators &&
         a.expected_patterns == b.expected_patterns && a.expected_output == b.expected_output &&
         a.mock_response.content == b.mock_response.content && a.difficulty == b.difficulty;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = zirm::eval::read_case(input, "c/case.toml");
  if (!first.ok()) {
    const std::string& m = first.error().message;
    require(m == "stream did not contain valid UTF-8" ||
                m.rfind("parse c/case.toml: TOML parse error at line ", 0) == 0,
            "a refusal has neither of the reader's forms");
    return 0;
  }
  auto text = zirm::toml::emit(as_toml(first.value()));
  require(text.ok(), "an accepted case cannot be written back");
  auto second = zirm::eval::read_case(text.value(), "c/case.toml");
  require(second.ok(), "a case written back does not read again");
  require(same_case(first.value(), second.value()), "a case written back reads as another case");
  return 0;
}
