// The `eval` submodule: test cases, the evaluation context and results, the evaluators' wrapper
// classes, scorecards and a settings holder for running a worker program. Every call runs on the
// calling thread with the interpreter lock held; the records are immutable from Python (each read
// of an attribute holding a list or a record gives a new object), Scorecard changes only through
// push and RunnerConfig only through its with_ methods. An evaluation that waits for a child
// gives way to a signal handler that raises (Ctrl-C): its children are ended and its scratch
// directory removed, and the exception propagates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/os.h"
#include "config/section_reader.h"
#include "eval/cargo_evaluators.h"
#include "eval/case_format.h"
#include "eval/diff_evaluators.h"
#include "eval/evaluator.h"
#include "eval/pattern_match.h"
#include "eval/registry.h"
#include "eval/runner_config.h"
#include "eval/scorecard.h"
#include "eval/test_case.h"
#include "python/internal/call.h"
#include "python/internal/interruptible.h"
#include "python/internal/submodules.h"
#include "python/internal/task_reply_class.h"

namespace zirm::py {

// A wrapper class's value: a shared handle to one stateless evaluator, made by `kMake` on the real
// operating system.
template <eval::EvaluatorFactory kMake>
struct EvaluatorBox {
  // The default member initializer runs on each construction of the box, so every wrapper object
  // calls kMake once and keeps the resulting handle.
  eval::EvaluatorHandle handle = kMake(real_os());
};

namespace {

// Given as the module of every class and function declared here.
constexpr char kModule[] = "zirm_agent._zirm_agent.eval";
// Constructors, class methods and free functions take no instance (None), attribute reads and
// evaluate take a shared hold, and the in-place mutators push and with_ take an exclusive one.
constexpr auto kNone = Access::None;
constexpr auto kShared = Access::Shared;
constexpr auto kExclusive = Access::Exclusive;

using eval::CaseScorecard;
using eval::EvalContext;
using eval::EvalResult;
using eval::MockResponse;
using eval::RunnerConfig;
using eval::Scorecard;
using eval::TestCase;

// Lowercase words rather than Python's True and False, so a passing result shows passed=true in
// its repr.
const char* lower(bool b) { return b ? "true" : "false"; }

// --- MockResponse -------------------------------------------------------------------------------

constexpr auto kNewMock =
    declare<Text>(Constructor<MockResponse>{}, "__new__", kNone, {"content"}, nullptr,
                  [](std::string_view content) { return MockResponse{std::string(content)}; });
constexpr auto kMockContent =
    declare<>(Instance<MockResponse>{}, "content", kShared, {}, nullptr, &MockResponse::content);

// --- TestCase -----------------------------------------------------------------------------------

constexpr Instance<TestCase> kCase;

// A failed load raises RuntimeError "{operation}: {message}".
template <class T>
eval::CaseResult<T> led_by(std::string_view operation, eval::CaseResult<T> r) {
  // A success passes through unchanged. A failure keeps its kind and gets the operation's name in
  // front: a message "no case.toml" from load_dir becomes "load_dir: no case.toml".
  if (r.ok()) return std::move(r).value();
  return err(eval::CaseError{r.error().kind, std::string(operation) + ": " + r.error().message});
}

// The directory arrives as a Path argument and is read on the real operating system.
constexpr auto kLoadDir = declare<Path>(
    ClassMethod<TestCase>{}, "load_dir", kNone, {"dir"}, "Load a test case from `dir/case.toml`.",
    [](const std::string& dir) { return led_by("load_dir", eval::load_dir(real_os(), dir)); });
// Wrapped by led_by as well, so any failure reads "load_all: " followed by the loader's message.
constexpr auto kLoadAll = declare<Path>(
    ClassMethod<TestCase>{}, "load_all", kNone, {"cases_dir"},
    "Load every case under `cases_dir/`. Sorted by case name.", [](const std::string& cases_dir) {
      return led_by("load_all", eval::load_all(real_os(), cases_dir));
    });
// Returned as LossyTextResult, so a recorded path with invalid UTF-8 still comes back as text,
// with the bad sequences replaced.
constexpr auto kDefaultCasesDir = declare<>(
    ClassMethod<TestCase>{}, "default_cases_dir", kNone, {},
    "The conventional cases directory: `cases` under the source directory recorded when the\n"
    "library was built. It exists so that the native and the Python interfaces match; in an\n"
    "installed package it points into the build tree and is seldom useful.",
    [] { return LossyTextResult{eval::default_cases_dir()}; });

// A case's attributes are the rows of its fields (eval/case_format.h), each kind shown in its form
// here; `case_dir`, which is no field, is declared beside them.
constexpr KindForm<config::Codec> kCaseForms[] = {form_of(config::kText), form_of(eval::kTextList),
                                                  form_of(eval::kMockResponse)};
// Attached to the expected_output row in the TestCase getters below, the only row given its own
// help text.
constexpr char kExpectedOutputHelp[] =
    "The `output_matches` expected stdout (#957), if the case declares one.";
// Not one of the case's fields, so it is declared on its own and joined to the row getters through
// getset_table.
constexpr auto kCaseDir = declare<>(kCase, "case_dir", kShared, {}, nullptr,
                                    [](const TestCase& c) { return LossyTextResult{c.case_dir}; });
// Listed in TestCase's method table rather than its getters, so Python calls it; the fixture path
// is derived from the case on each call.
constexpr auto kWorkspaceFixture =
    declare<>(kCase, "workspace_fixture", kShared, {}, nullptr,
              [](const TestCase& c) { return LossyTextResult{eval::workspace_fixture(c)}; });
// A method like workspace_fixture, answered by eval::is_rust from the loaded case.
constexpr auto kIsRust = declare<>(kCase, "is_rust", kShared, {}, nullptr,
                                   [](const TestCase& c) { return eval::is_rust(c); });
constexpr auto kCaseRepr =
    declare<>(kCase, "__repr__", kShared, {}, nullptr, [](const TestCase& c) -> PyObject* {
      // The name and language go between single quotes as they stand, while each evaluator goes
      // through append_repr_quoted.
      std::string out =
          "TestCase(name='" + c.name + "', language='" + c.language + "', evaluators=[";
      for (size_t i = 0; i < c.evaluators.size(); ++i) {
        // The separator goes before every entry but the first, so two evaluators read as "first,
        // second" inside the brackets.
        if (i > 0) out += ", ";
        // When quoting fails, the partial string is dropped and nullptr propagates the error.
        if (!append_repr_quoted(c.evaluators[i], out)) return nullptr;
      }
      out += "])";
      return new_text(out);
    });

// --- EvalResult ---------------------------------------------------------------------------------

constexpr Instance<EvalResult> kResult;

// Unlike pass_ and fail, the constructor takes the score explicitly and builds the result through
// EvalResult::scored.
constexpr auto kNewResult = declare<Text, Bool, F64, Text>(
    Constructor<EvalResult>{}, "__new__", kNone, {"evaluator", "passed", "score", "details"},
    nullptr, [](std::string_view evaluator, bool passed, double score, std::string_view details) {
      return EvalResult::scored(evaluator, passed, score, details);
    });
// Named with a trailing underscore because pass is a Python keyword.
constexpr auto kPass = declare<Text, Text>(ClassMethod<EvalResult>{}, "pass_", kNone,
                                           {"evaluator", "details"}, nullptr, &EvalResult::pass);
constexpr auto kFail = declare<Text, Text>(ClassMethod<EvalResult>{}, "fail", kNone,
                                           {"evaluator", "details"}, nullptr, &EvalResult::fail);
constexpr auto kResultEvaluator =
    declare<>(kResult, "evaluator", kShared, {}, nullptr, &EvalResult::evaluator);
constexpr auto kResultPassed =
    declare<>(kResult, "passed", kShared, {}, nullptr, &EvalResult::passed);
constexpr auto kResultScore = declare<>(kResult, "score", kShared, {}, nullptr, &EvalResult::score);
constexpr auto kResultDetails =
    declare<>(kResult, "details", kShared, {}, nullptr, &EvalResult::details);
constexpr auto kResultRepr =
    declare<>(kResult, "__repr__", kShared, {}, nullptr, [](const EvalResult& r) {
      // The score is formatted by eval::score_text, and details are left out of the repr.
      return "EvalResult(evaluator='" + r.evaluator + "', passed=" + lower(r.passed) +
             ", score=" + eval::score_text(r.score) + ")";
    });

// --- CaseScorecard and Scorecard ----------------------------------------------------------------

constexpr Instance<CaseScorecard> kCaseCard;

// The Python list is converted into a vector of EvalResult values, which the new card then owns.
constexpr auto kNewCaseCard = declare<Text, ListOf<EvalResult>>(
    Constructor<CaseScorecard>{}, "__new__", kNone, {"case_name", "results"}, nullptr,
    [](std::string_view case_name, std::vector<EvalResult> results) {
      return CaseScorecard{std::string(case_name), std::move(results)};
    });
constexpr auto kCaseCardName =
    declare<>(kCaseCard, "case_name", kShared, {}, nullptr, &CaseScorecard::case_name);
constexpr auto kCaseCardResults =
    declare<>(kCaseCard, "results", kShared, {}, nullptr, &CaseScorecard::results);
// Both all_passed and mean_score are methods computed from the held results, not stored
// attributes.
constexpr auto kCaseCardAllPassed =
    declare<>(kCaseCard, "all_passed", kShared, {}, nullptr, &CaseScorecard::all_passed);
constexpr auto kCaseCardMean =
    declare<>(kCaseCard, "mean_score", kShared, {}, nullptr, &CaseScorecard::mean_score);

constexpr Instance<Scorecard> kCard;

constexpr auto kNewCard =
    declare<>(Constructor<Scorecard>{}, "__new__", kNone, {}, nullptr, [] { return Scorecard{}; });
// The scorecard is held exclusively while the results are read, so Python code run by a sequence
// of the caller's cannot see or push to it half-way.
constexpr auto kPush = declare<Text, ListOf<EvalResult>>(
    kCard, "push", kExclusive, {"case_name", "results"}, nullptr,
    [](Scorecard& card, std::string_view case_name, std::vector<EvalResult> results) {
      // Appended at the end, so cases keep push order; a repeated case name is not checked and
      // becomes a second entry.
      card.cases.push_back(CaseScorecard{std::string(case_name), std::move(results)});
      // Unit marks a call that returns no value.
      return Unit{};
    });
constexpr auto kCardCases =
    declare<>(kCard, "cases", kShared, {}, nullptr, [](const Scorecard& card) {
      // Only the case names are exposed, in push order and once per push; the per-case results are
      // not reachable through this attribute.
      std::vector<std::string_view> names;
      // Reserves one slot per case, so the pushes below never reallocate.
      names.reserve(card.cases.size());
      for (const CaseScorecard& c : card.cases) names.push_back(c.case_name);
      return names;
    });
constexpr auto kCardAllPassed =
    declare<>(kCard, "all_passed", kShared, {}, nullptr, &Scorecard::all_passed);
constexpr auto kRenderTable = declare<>(
    kCard, "render_table", kShared, {},
    "The scorecard as a Markdown table, one row per result, drawn by the same table renderer the\n"
    "native side uses: columns case, evaluator, pass (ok, FAIL or skip), score and details.",
    &Scorecard::render_table);

// --- EvalContext --------------------------------------------------------------------------------

constexpr Instance<EvalContext> kContext;

// The case and the reply arrive by value and are moved into the new context, so the context holds
// its own copies of both.
constexpr auto kNewContext = declare<Of<TestCase>, Path, Path, Of<acp::TaskReply>>(
    Constructor<EvalContext>{}, "__new__", kNone, {"case", "workspace", "baseline", "reply"},
    nullptr,
    [](TestCase test_case, std::string workspace, std::string baseline, acp::TaskReply reply) {
      return EvalContext{std::move(test_case), std::move(workspace), std::move(baseline),
                         std::move(reply)};
    });
// Exposed as "case" although the field is test_case.
constexpr auto kContextCase =
    declare<>(kContext, "case", kShared, {}, nullptr, &EvalContext::test_case);
// Both the workspace and the baseline path are returned lossily, with any invalid UTF-8 replaced.
constexpr auto kContextWorkspace =
    declare<>(kContext, "workspace", kShared, {}, nullptr,
              [](const EvalContext& c) { return LossyTextResult{c.workspace}; });
constexpr auto kContextBaseline =
    declare<>(kContext, "baseline", kShared, {}, nullptr,
              [](const EvalContext& c) { return LossyTextResult{c.baseline}; });
constexpr auto kContextReply =
    declare<>(kContext, "reply", kShared, {}, nullptr, &EvalContext::reply);

// --- Evaluator wrappers -------------------------------------------------------------------------

// The wrapper class over `kMake`'s evaluator: its name, docstring, constructor, `name` and
// `evaluate`.
template <eval::EvaluatorFactory kMake, const char* kName, const char* kHelp>
struct Wrapper {
  using Box = EvaluatorBox<kMake>;
  // Takes no arguments; kHelp becomes the constructor's docstring.
  static constexpr auto kNew =
      declare<>(Constructor<Box>{}, "__new__", kNone, {}, kHelp, [] { return Box{}; });
  // A method, since declared() puts it in the method table; it asks the held evaluator for its
  // name.
  static constexpr auto kNameOf = declare<>(Instance<Box>{}, "name", kShared, {}, nullptr,
                                            [](const Box& b) { return b.handle->name(); });
  // The context arrives as a pointer to the value inside the Python object, not as a copy like the
  // Of arguments of the constructors.
  static constexpr auto kEvaluate = declare<Ref<EvalContext>>(
      Instance<Box>{}, "evaluate", kShared, {"ctx"}, nullptr,
      [](const Box& b, const EvalContext* ctx) -> PyObject* {
        // interruptible yields no value once a signal handler has raised, and returning nullptr
        // lets that exception propagate; any other outcome, passing or failing, is converted into
        // a result object.
        std::optional<EvalResult> result = interruptible([&] { return b.handle->evaluate(*ctx); });
        return result ? to_python(std::move(*result)) : nullptr;
      });
  // Gives no getters and no repr, so a wrapper exposes only the constructor, name and evaluate.
  static BoxedClass& declared() {
    return boxed<Box>({.name = kName,
                       .module = kModule,
                       .constructor = constructed_by<kNew>(),
                       .methods = method_table<kNameOf, kEvaluate>()});
  }
};

// ZIRM_EVAL_WRAPPER(TestsPassEvaluator, tests_pass_evaluator) yields kTestsPassEvaluatorName
// "zirm_agent._zirm_agent.eval.TestsPassEvaluator", a help string naming the class, and the alias
// TestsPassEvaluatorWrapper over eval::tests_pass_evaluator.
#define ZIRM_EVAL_WRAPPER(Class, make)                                     \
  constexpr char k##Class##Name[] = "zirm_agent._zirm_agent.eval." #Class; \
  constexpr char k##Class##Help[] = "Python wrapper for `" #Class "`.";    \
  using Class##Wrapper = Wrapper<eval::make, k##Class##Name, k##Class##Help>;
// Each factory gives a distinct Box type, so each wrapper gets its own declared_class overload
// further down.
ZIRM_EVAL_WRAPPER(DiffNonemptyEvaluator, diff_nonempty_evaluator)
ZIRM_EVAL_WRAPPER(DiffAppliesEvaluator, diff_applies_evaluator)
ZIRM_EVAL_WRAPPER(RustCompilesEvaluator, rust_compiles_evaluator)
ZIRM_EVAL_WRAPPER(TestsPassEvaluator, tests_pass_evaluator)
ZIRM_EVAL_WRAPPER(PatternMatchEvaluator, pattern_match_evaluator)
#undef ZIRM_EVAL_WRAPPER

// --- RunnerConfig -------------------------------------------------------------------------------

constexpr Instance<RunnerConfig> kRunner;

// Only the worker binary is required; the other settings start as RunnerConfig defines them and
// change through the with_ methods.
constexpr auto kNewRunner =
    declare<Path>(Constructor<RunnerConfig>{}, "__new__", kNone, {"worker_bin"}, nullptr,
                  [](std::string worker_bin) { return RunnerConfig{std::move(worker_bin)}; });
constexpr auto kWorkerBin =
    declare<>(kRunner, "worker_bin", kShared, {}, nullptr,
              [](const RunnerConfig& r) { return LossyTextResult{r.worker_bin}; });
constexpr auto kMockEndpoint =
    declare<>(kRunner, "mock_endpoint", kShared, {}, nullptr, &RunnerConfig::mock_endpoint);
constexpr auto kModelOverride =
    declare<>(kRunner, "model_override", kShared, {}, nullptr, &RunnerConfig::model_override);
constexpr auto kTimeoutMs =
    declare<>(kRunner, "timeout_ms", kShared, {}, nullptr, &RunnerConfig::timeout_ms);
constexpr auto kCoderMode =
    declare<>(kRunner, "coder_mode", kShared, {}, nullptr, &RunnerConfig::coder_mode);
// Each with_ method changes this object in place under exclusive access and returns the Chained
// marker rather than a new config.
constexpr auto kWithMockEndpoint =
    declare<Endpoint>(kRunner, "with_mock_endpoint", kExclusive, {"url"}, nullptr,
                      [](RunnerConfig& r, std::string_view url) {
                        // emplace replaces any earlier endpoint, so the last call wins.
                        r.mock_endpoint.emplace(url);
                        return Chained{};
                      });
constexpr auto kWithModel = declare<Text>(kRunner, "with_model", kExclusive, {"model"}, nullptr,
                                          [](RunnerConfig& r, std::string_view model) {
                                            // Like the endpoint, a second call overwrites the
                                            // first model.
                                            r.model_override.emplace(model);
                                            return Chained{};
                                          });
constexpr auto kWithTimeoutMs = declare<U64>(kRunner, "with_timeout_ms", kExclusive, {"timeout_ms"},
                                             nullptr, [](RunnerConfig& r, uint64_t timeout_ms) {
                                               // Stored exactly as given; zero is taken like any
                                               // other value.
                                               r.timeout_ms = timeout_ms;
                                               return Chained{};
                                             });
constexpr auto kWithCoderMode = declare<Bool>(kRunner, "with_coder_mode", kExclusive, {"on"},
                                              nullptr, [](RunnerConfig& r, bool on) {
                                                // Sets or clears the flag; repeated calls keep only
                                                // the last value.
                                                r.coder_mode = on;
                                                return Chained{};
                                              });

// --- Functions ----------------------------------------------------------------------------------

constexpr Function kFunction{kModule};

constexpr auto kDefaultNames =
    declare<>(kFunction, "default_evaluator_names", kNone, {}, nullptr, [] {
      std::vector<std::string_view> names;
      for (const eval::EvaluatorHandle& h : eval::default_evaluators(real_os()))
        names.push_back(h->name());
      return names;
    });
constexpr auto kKnown = declare<Text>(
    kFunction, "evaluator_known", kNone, {"name"}, nullptr,
    [](std::string_view name) { return eval::evaluator_by_name(real_os(), name).has_value(); });

}  // namespace

BoxedClass& declared_class(Kind<MockResponse>) {
  // Has a constructor and the content getter only, with no repr and no methods.
  return boxed<MockResponse>({.name = "zirm_agent._zirm_agent.eval.MockResponse",
                              .module = kModule,
                              .constructor = constructed_by<kNewMock>(),
                              .getters = getset_table<kMockContent>()});
}

// No constructor is given here; load_dir and load_all make the instances.
BoxedClass& declared_class(Kind<TestCase>) {
  return boxed<TestCase>(
      {.name = "zirm_agent._zirm_agent.eval.TestCase",
       .module = kModule,
       .methods = method_table<kLoadDir, kLoadAll, kDefaultCasesDir, kWorkspaceFixture, kIsRust>(),
       .getters = row_getters<TestCase>(eval::kTestCaseFields, kCaseForms,
                                        {"name",
                                         "description",
                                         "prompt",
                                         "language",
                                         "evaluators",
                                         "expected_patterns",
                                         {"expected_output", nullptr, kExpectedOutputHelp},
                                         "mock_response"},
                                        getset_table<kCaseDir>()),
       .repr = &instance_slot<kCaseRepr>});
}

// Offers three ways to build a result: the four-argument constructor and the pass_ and fail class
// methods.
BoxedClass& declared_class(Kind<EvalResult>) {
  return boxed<EvalResult>(
      {.name = "zirm_agent._zirm_agent.eval.EvalResult",
       .module = kModule,
       .constructor = constructed_by<kNewResult>(),
       .methods = method_table<kPass, kFail>(),
       .getters = getset_table<kResultEvaluator, kResultPassed, kResultScore, kResultDetails>(),
       .repr = &instance_slot<kResultRepr>});
}

BoxedClass& declared_class(Kind<CaseScorecard>) {
  return boxed<CaseScorecard>({.name = "zirm_agent._zirm_agent.eval.CaseScorecard",
                               .module = kModule,
                               .constructor = constructed_by<kNewCaseCard>(),
                               .methods = method_table<kCaseCardAllPassed, kCaseCardMean>(),
                               .getters = getset_table<kCaseCardName, kCaseCardResults>()});
}

// Changes only through push; all_passed and render_table read the cases as pushed.
BoxedClass& declared_class(Kind<Scorecard>) {
  return boxed<Scorecard>({.name = "zirm_agent._zirm_agent.eval.Scorecard",
                           .module = kModule,
                           .constructor = constructed_by<kNewCard>(),
                           .methods = method_table<kPush, kCardAllPassed, kRenderTable>(),
                           .getters = getset_table<kCardCases>()});
}

BoxedClass& declared_class(Kind<EvalContext>) {
  return boxed<EvalContext>(
      {.name = "zirm_agent._zirm_agent.eval.EvalContext",
       .module = kModule,
       .constructor = constructed_by<kNewContext>(),
       .getters =
           getset_table<kContextCase, kContextWorkspace, kContextBaseline, kContextReply>()});
}

// Getters read the settings, and the with_ methods in the method table are the only way to change
// them.
BoxedClass& declared_class(Kind<RunnerConfig>) {
  return boxed<RunnerConfig>(
      {.name = "zirm_agent._zirm_agent.eval.RunnerConfig",
       .module = kModule,
       .constructor = constructed_by<kNewRunner>(),
       .methods = method_table<kWithMockEndpoint, kWithModel, kWithTimeoutMs, kWithCoderMode>(),
       .getters =
           getset_table<kWorkerBin, kMockEndpoint, kModelOverride, kTimeoutMs, kCoderMode>()});
}

// Each wrapper's Box type selects its overload, which returns the class that Wrapper::declared
// builds.
BoxedClass& declared_class(Kind<DiffNonemptyEvaluatorWrapper::Box>) {
  return DiffNonemptyEvaluatorWrapper::declared();
}
BoxedClass& declared_class(Kind<DiffAppliesEvaluatorWrapper::Box>) {
  return DiffAppliesEvaluatorWrapper::declared();
}
BoxedClass& declared_class(Kind<RustCompilesEvaluatorWrapper::Box>) {
  return RustCompilesEvaluatorWrapper::declared();
}
BoxedClass& declared_class(Kind<TestsPassEvaluatorWrapper::Box>) {
  return TestsPassEvaluatorWrapper::declared();
}
BoxedClass& declared_class(Kind<PatternMatchEvaluatorWrapper::Box>) {
  return PatternMatchEvaluatorWrapper::declared();
}

int build_eval_module(PyObject* parent) {
  return build_module(parent, "eval", [](PyObject* module) {
    // Classes are added in this order, and the first failure stops registration with -1.
    BoxedClass* classes[] = {
        &ClassOf<MockResponse>::klass(),
        &ClassOf<TestCase>::klass(),
        &ClassOf<EvalResult>::klass(),
        &ClassOf<CaseScorecard>::klass(),
        &ClassOf<Scorecard>::klass(),
        &ClassOf<EvalContext>::klass(),
        &ClassOf<DiffNonemptyEvaluatorWrapper::Box>::klass(),
        &ClassOf<DiffAppliesEvaluatorWrapper::Box>::klass(),
        &ClassOf<RustCompilesEvaluatorWrapper::Box>::klass(),
        &ClassOf<TestsPassEvaluatorWrapper::Box>::klass(),
        &ClassOf<PatternMatchEvaluatorWrapper::Box>::klass(),
        &ClassOf<RunnerConfig>::klass(),
    };
    for (BoxedClass* klass : classes) {
      if (add_class(module, *klass) < 0) return -1;
    }
    // The free functions are added only after every class has been added.
    return add_functions(module, method_table<kDefaultNames, kKnown>());
  });
}

}  // namespace zirm::py
