// The fields of case.toml, declared once as rows of the configuration's section reader: the case
// reader reads a case by them (on the plain road, config/section_reader.h), the configuration's
// writer writes one back by them, and the Python class of a case shows its attributes by them.
// A field's row gives its key, its kind and whether it is required; an absent optional field is
// unset, any other absent field keeps the struct's default.
#ifndef ZIRM_EVAL_CASE_FORMAT_H_
#define ZIRM_EVAL_CASE_FORMAT_H_

#include "config/section_reader.h"
#include "eval/test_case.h"

namespace zirm::eval {

inline constexpr auto kTextList = config::list_of(config::kText);

inline constexpr config::Field kOutputMatchFields[] = {
    config::field<&OutputMatch::run>("run", kTextList),
    config::optional<&OutputMatch::timeout_ms>("timeout_ms", config::kU64),
    config::field<&OutputMatch::normalize>("normalize", kTextList),
    config::optional<&OutputMatch::epsilon>("epsilon", config::kF64),
    config::optional<&OutputMatch::extract_pattern>("extract_pattern", config::kText),
};
inline constexpr auto kOutputMatch =
    config::record<OutputMatch, kOutputMatchFields>("struct OutputMatch");

inline constexpr config::Field kMockResponseFields[] = {
    config::field<&MockResponse::content>("content", config::kText).required(),
};
inline constexpr auto kMockResponse =
    config::record<MockResponse, kMockResponseFields>("struct MockResponse");

// In this order the first absent required key is reported. `case_dir` is no field: it is where
// the case was loaded from.
inline constexpr config::Field kTestCaseFields[] = {
    config::field<&TestCase::name>("name", config::kText).required(),
    config::field<&TestCase::description>("description", config::kText).required(),
    config::field<&TestCase::language>("language", config::kText).required(),
    config::field<&TestCase::prompt>("prompt", config::kText).required(),
    config::field<&TestCase::evaluators>("evaluators", kTextList).required(),
    config::field<&TestCase::expected_patterns>("expected_patterns", kTextList),
    config::optional<&TestCase::expected_output>("expected_output", config::kText),
    config::optional<&TestCase::output_match>("output_match", kOutputMatch),
    config::field<&TestCase::mock_response>("mock_response", kMockResponse).required(),
    config::field<&TestCase::difficulty>("difficulty", config::kText),
};
inline constexpr auto kTestCase = config::record<TestCase, kTestCaseFields>("struct TestCase");

}  // namespace zirm::eval

#endif  // ZIRM_EVAL_CASE_FORMAT_H_
