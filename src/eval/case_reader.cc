// case.toml into a TestCase: one table of fields per record, read by one walk over a table's keys.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/os.h"
#include "common/text.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "eval/test_case.h"
#include "toml/document.h"
#include "toml/number.h"
#include "toml/toml_error.h"
#include "tools/regular_file.h"

namespace zirm::eval {
namespace {

// Why a value was refused, and where it is written.
struct Refusal {
  std::string reason;
  toml::Span span;
};
using Read = Status<Refusal>;

// How a value of the document is named in a refusal.
std::string found(const toml::Item& v) {
  std::string out;
  switch (v.kind()) {
    case toml::ValueKind::String:
      out = "string ";
      append_debug_quoted_capped(v.text(), out);
      return out;
    case toml::ValueKind::Integer:
      return "integer `" + for_message(v.text()) + "`";
    case toml::ValueKind::Float:
      return "floating point `" + for_message(v.text()) + "`";
    case toml::ValueKind::Boolean:
      return "boolean `" + std::string(v.text()) + "`";
    case toml::ValueKind::Datetime:
      return "datetime `" + for_message(v.text()) + "`";
    case toml::ValueKind::Array:
      return "sequence";
    case toml::ValueKind::Table:
      return "map";
  }
  return "value";
}

Refusal invalid_type(const toml::Item& v, std::string_view expected) {
  return {"invalid type: " + found(v) + ", expected " + std::string(expected), v.span()};
}

Read convert(const toml::Item& v, std::string* out) {
  if (v.kind() != toml::ValueKind::String) return err(invalid_type(v, "a string"));
  out->assign(v.text());
  return Unit{};
}

Read convert(const toml::Item& v, std::vector<std::string>* out) {
  if (v.kind() != toml::ValueKind::Array) return err(invalid_type(v, "a sequence"));
  out->clear();
  out->reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    ZIRM_TRY(convert(v.element(i), &out->emplace_back()));
  }
  return Unit{};
}

Read convert(const toml::Item& v, uint64_t* out) {
  if (v.kind() != toml::ValueKind::Integer) return err(invalid_type(v, "u64"));
  std::optional<toml::Integer> n = toml::integer_value(v.text());
  if (!n) return err(Refusal{"integer number overflowed", v.span()});
  if (n->negative || n->magnitude > UINT64_MAX) {
    return err(Refusal{"invalid value: integer `" + n->decimal() + "`, expected u64", v.span()});
  }
  *out = static_cast<uint64_t>(n->magnitude);
  return Unit{};
}

// A float, or an integer taken as the nearest double.
Read convert(const toml::Item& v, double* out) {
  if (v.kind() == toml::ValueKind::Integer) {
    std::optional<toml::Integer> n = toml::integer_value(v.text());
    if (!n) return err(Refusal{"integer number overflowed", v.span()});
    const double magnitude = static_cast<double>(n->magnitude);
    *out = n->negative ? -magnitude : magnitude;
    return Unit{};
  }
  if (v.kind() != toml::ValueKind::Float) return err(invalid_type(v, "f64"));
  std::optional<double> d = toml::float_value(v.text());
  if (!d) return err(Refusal{"floating-point number overflowed", v.span()});
  *out = *d;
  return Unit{};
}

Read convert(const toml::Item& v, OutputMatch* out);
Read convert(const toml::Item& v, MockResponse* out);

template <class T>
Read convert(const toml::Item& v, std::optional<T>* out) {
  return convert(v, &out->emplace());
}

// One key of a record: its name, whether it must be present, and how its value lands in the
// record (absent keys keep the record's defaults).
template <class R>
struct Field {
  std::string_view key;
  bool required;
  Read (*read)(const toml::Item& v, R& record);
};
template <auto M, class R>
Read read_member(const toml::Item& v, R& record) {
  return convert(v, &(record.*M));
}
template <auto M, class R>
constexpr Field<R> field(std::string_view key, bool required = false) {
  return {key, required, &read_member<M, R>};
}

constexpr Field<TestCase> kCaseFields[] = {
    field<&TestCase::name, TestCase>("name", true),
    field<&TestCase::description, TestCase>("description", true),
    field<&TestCase::language, TestCase>("language", true),
    field<&TestCase::prompt, TestCase>("prompt", true),
    field<&TestCase::evaluators, TestCase>("evaluators", true),
    field<&TestCase::expected_patterns, TestCase>("expected_patterns"),
    field<&TestCase::expected_output, TestCase>("expected_output"),
    field<&TestCase::output_match, TestCase>("output_match"),
    field<&TestCase::mock_response, TestCase>("mock_response", true),
    field<&TestCase::difficulty, TestCase>("difficulty"),
};
constexpr Field<OutputMatch> kOutputMatchFields[] = {
    field<&OutputMatch::run, OutputMatch>("run"),
    field<&OutputMatch::timeout_ms, OutputMatch>("timeout_ms"),
    field<&OutputMatch::normalize, OutputMatch>("normalize"),
    field<&OutputMatch::epsilon, OutputMatch>("epsilon"),
    field<&OutputMatch::extract_pattern, OutputMatch>("extract_pattern"),
};
constexpr Field<MockResponse> kMockResponseFields[] = {
    field<&MockResponse::content, MockResponse>("content", true),
};

// The present keys in ascending byte order (the order the document gives them), each known one
// converted; then the first required key that was absent, in declaration order.
template <class R, size_t N>
Read read_record(const toml::Item& table, const Field<R> (&fields)[N], std::string_view name,
                 R* out) {
  if (table.kind() != toml::ValueKind::Table) return err(invalid_type(table, name));
  bool present[N] = {};
  for (size_t i = 0; i < table.size(); ++i) {
    const std::string_view key = table.key(i);
    for (size_t f = 0; f < N; ++f) {
      if (fields[f].key != key) continue;
      present[f] = true;
      ZIRM_TRY(fields[f].read(table.member(i), *out));
      break;
    }
  }
  for (size_t f = 0; f < N; ++f) {
    if (fields[f].required && !present[f]) {
      return err(Refusal{"missing field `" + std::string(fields[f].key) + "`", table.span()});
    }
  }
  return Unit{};
}

Read convert(const toml::Item& v, OutputMatch* out) {
  return read_record(v, kOutputMatchFields, "struct OutputMatch", out);
}
Read convert(const toml::Item& v, MockResponse* out) {
  return read_record(v, kMockResponseFields, "struct MockResponse", out);
}

std::string shown(std::string_view path) {
  std::string out;
  append_utf8_lossy(path, out);
  return out;
}

// Whether the status of `path` can be read, links followed; `st` receives it.
bool status_of(Os& os, const std::string& path, struct stat* st) {
  // A NUL would cut the path short: nothing can be named so.
  if (path.find('\0') != std::string::npos) return false;
  return os.stat(path.c_str(), st) == 0;
}

CaseResult<std::string> read_case_file(Os& os, const std::string& path) {
  const int fd =
      retry_interrupted([&] { return os.open(path.c_str(), tools::read_open_flags(), 0); });
  if (fd < 0) return err(CaseError{os_error_text(-fd)});
  Fd owned(os, fd);
  auto text = tools::read_regular(os, fd, kMaxCaseFileBytes, shown(path));
  if (!text.ok()) return err(CaseError{std::move(text).error().message});
  return std::move(text).value();
}

}  // namespace

CaseResult<TestCase> read_case(std::string_view text, std::string_view shown_path) {
  if (!is_utf8(text)) return err(CaseError{"stream did not contain valid UTF-8"});
  auto parse_failure = [&](std::string_view framed) {
    return err(CaseError{"parse " + std::string(shown_path) + ": " + std::string(framed)});
  };
  // The parser takes its own copy; a refusal is framed against `text`.
  auto doc = toml::Document::parse(std::string(text));
  if (!doc.ok()) return parse_failure(doc.error().display(text));
  TestCase test_case;
  Read read = read_record(doc->root(), kCaseFields, "struct TestCase", &test_case);
  if (!read.ok())
    return parse_failure(toml::frame_message(doc->text(), read.error().span, read.error().reason));
  return test_case;
}

// A case.toml that is a link leading out of its case directory (to ~/.netrc, say) is refused
// before a byte of it is read, as the configuration's layers refuse theirs: a parse failure would
// quote the line it failed on.
Status<CaseError> stays_in_case(Os& os, const std::string& toml_path, std::string_view dir) {
  std::string real_toml, real_dir;
  int rc = os.realpath(toml_path.c_str(), &real_toml);
  if (rc == 0) rc = os.realpath(dir.empty() ? "." : std::string(dir).c_str(), &real_dir);
  const std::string refusing = "refusing to read '" + shown(toml_path) + "': ";
  if (rc < 0) return err(CaseError{refusing + os_error_text(-rc)});
  if (!config::starts_with_components(real_toml, real_dir))
    return err(CaseError{refusing + "it leads out of '" + shown(dir) + "'"});
  return Unit{};
}

CaseResult<TestCase> load_dir(Os& os, std::string_view dir) {
  const std::string toml_path = join_path(dir, "case.toml");
  struct stat st;
  if (!status_of(os, toml_path, &st)) return err(CaseError{"missing case.toml in " + shown(dir)});
  ZIRM_TRY(stays_in_case(os, toml_path, dir));
  ZIRM_ASSIGN_OR_RETURN(std::string text, read_case_file(os, toml_path));
  ZIRM_ASSIGN_OR_RETURN(TestCase test_case, read_case(text, shown(toml_path)));
  test_case.case_dir.assign(dir);
  const std::string workspace = join_path(dir, "workspace");
  if (!status_of(os, workspace, &st)) {
    return err(CaseError{"case " + test_case.name + " declares no workspace fixture at " +
                         shown(workspace)});
  }
  return test_case;
}

CaseResult<std::vector<TestCase>> load_all(Os& os, std::string_view cases_dir) {
  const std::string dir(cases_dir);
  struct stat st;
  if (!status_of(os, dir, &st))
    return err(CaseError{"cases dir does not exist: " + shown(cases_dir)});
  std::vector<std::string> names;
  if (int rc = os.list_dir(dir.c_str(), &names); rc < 0) return err(CaseError{os_error_text(-rc)});
  // std::string orders by unsigned bytes, a prefix first.
  std::sort(names.begin(), names.end());
  std::vector<TestCase> cases;
  for (const std::string& name : names) {
    const std::string path = join_path(cases_dir, name);
    if (!status_of(os, path, &st) || !S_ISDIR(st.st_mode)) continue;
    if (!status_of(os, join_path(path, "case.toml"), &st)) continue;
    ZIRM_ASSIGN_OR_RETURN(TestCase test_case, load_dir(os, path));
    cases.push_back(std::move(test_case));
  }
  return cases;
}

}  // namespace zirm::eval
