// The parts of the binding kit no submodule exercises yet, run in an embedded interpreter.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "acp/task_reply.h"
#include "frame/admission.h"
#include "git/diff_capture.h"
#include "python/internal/call.h"
#include "python/internal/errors.h"
#include "tools/tools_error.h"

namespace zirm::py {
namespace {

// The tests share one embedded interpreter that is started once for the suite and not finalized
// here, so classes created by one test stay cached for the others.
class Interpreter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Passing 0 makes the interpreter skip installing its signal handlers, so the test runner's
    // handlers stay in place.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  // The text of `expr` evaluated with `names` in scope, or of the exception it raises as
  // "TypeName: message".
  static std::string eval(const char* expr, PyObject* names) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    // names acts as the locals, so the objects a test stores in it are visible by name in the
    // expression.
    PyObject* result = PyRun_String(expr, Py_eval_input, globals, names);
    Py_DECREF(globals);
    return shown(result);
  }
  // Consumes result, or the pending exception when result is null. A str is returned as it is and
  // anything else as its repr, so 'a' comes out as a and 0.5 as 0.5.
  static std::string shown(PyObject* result) {
    std::string out;
    if (result == nullptr) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      PyObject* text = PyObject_Str(value);
      out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " +
            PyUnicode_AsUTF8(text);
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return out;
    }
    // A str result gets its own new reference, so text is owned in both branches and released
    // once.
    PyObject* text = PyUnicode_Check(result) ? (Py_INCREF(result), result) : PyObject_Repr(result);
    out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(result);
    return out;
  }
};

// A read-only result class declared like every other: getters and a repr, no constructor.
struct Verdict {
  std::string evaluator;
  bool passed = false;
  double score = 0;
};
// The declarations below bind to this tag, and each reads a Verdict. The test shows them as
// read-only attributes and a repr.
constexpr Instance<Verdict> kVerdict;
constexpr auto kEvaluator =
    declare<>(kVerdict, "evaluator", Access::None, {}, nullptr, &Verdict::evaluator);
constexpr auto kPassed = declare<>(kVerdict, "passed", Access::None, {}, nullptr, &Verdict::passed);
constexpr auto kScore = declare<>(kVerdict, "score", Access::None, {}, nullptr, &Verdict::score);
// The repr leaves out score, so repr(v) shows two fields even though three attributes exist.
constexpr auto kVerdictRepr =
    declare<>(kVerdict, "__repr__", Access::None, {}, nullptr, [](const Verdict& v) {
      return "Verdict(evaluator='" + v.evaluator + "', passed=" + (v.passed ? "True" : "False") +
             ")";
    });

// No constructor is given, so type(v)() raises "cannot create 'Verdict' instances".
BoxedClass& declared_class(Kind<Verdict>) {
  return boxed<Verdict>({.name = "Verdict",
                         .module = "testing",
                         .doc = "One evaluator's verdict.",
                         .getters = getset_table<kEvaluator, kPassed, kScore>(),
                         .repr = &instance_slot<kVerdictRepr>});
}

TEST_F(Interpreter, ResultClassesHaveReadOnlyAttributesAndNoConstructor) {
  PyObject* v = to_python(Verdict{"tests", true, 0.5});
  ASSERT_NE(v, nullptr);
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "v", v);
  EXPECT_EQ(eval("(v.evaluator, v.passed, v.score)", names), "('tests', True, 0.5)");
  EXPECT_EQ(eval("repr(v)", names), "Verdict(evaluator='tests', passed=True)");
  EXPECT_EQ(eval("setattr(v, 'passed', False)", names),
            "AttributeError: attribute 'passed' of 'Verdict' objects is not writable");
  EXPECT_EQ(eval("type(v)()", names), "TypeError: cannot create 'Verdict' instances");
  EXPECT_EQ(eval("(type(v).__module__, type(v).__doc__)", names),
            "('testing', \"One evaluator's verdict.\")");
  EXPECT_EQ(eval("hasattr(v, '__dict__')", names), "False");
  EXPECT_EQ(eval("v.evaluator is v.evaluator", names), "False");  // each read converts anew
  Py_DECREF(names);
  Py_DECREF(v);
}

// The core call of a declaration made with without_gil runs with the interpreter lock released,
// and its result is converted with the lock held again.
constexpr auto kLockHeld =
    declare<Text>(Function{"testing"}, "lock_held", Access::None, {"text"}, nullptr,
                  without_gil([](std::string_view text) {
                    // PyGILState_Check reports whether this thread holds the lock, so the suffix
                    // records how the body ran.
                    return std::string(text) + (PyGILState_Check() ? "+held" : "+free");
                  }));

TEST_F(Interpreter, ACallWithoutTheLockRunsWithItReleased) {
  // With a null self and a null module, the function is built straight from the generated table
  // entry.
  PyObject* fn = PyCFunction_NewEx(method_table<kLockHeld>(), nullptr, nullptr);
  ASSERT_NE(fn, nullptr);
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "f", fn);
  // "+free" shows the body ran without the lock, and getting a str back shows its result was
  // converted afterwards.
  EXPECT_EQ(eval("f('lock')", names), "lock+free");
  Py_DECREF(names);
  Py_DECREF(fn);
}

// A class declared in one place: constructor, getter, method and special methods.
struct Counter {
  std::string name;
  uint64_t count;
};
constexpr Instance<Counter> kCounter;
// Its parameter names give the class the text signature "(name, count)", and both parameters
// accept keywords, as Counter('a', count=2) shows.
constexpr auto kCounterNew =
    declare<Text, U64>(Constructor<Counter>{}, "Counter", Access::None, {"name", "count"},
                       "A named count.", [](std::string_view name, uint64_t count) {
                         return Counter{std::string(name), count};
                       });
constexpr auto kCounterName = declare<>(kCounter, "name", Access::None, {}, "Its name.",
                                        [](const Counter& c) { return c.name; });
// Declared with Exclusive access because it changes the Counter. Starting from a count of 2,
// bump(3) gives 5 and then bump(by=1) gives 6.
constexpr auto kBump =
    declare<U64>(kCounter, "bump", Access::Exclusive, {"by"}, nullptr, [](Counter& c, uint64_t by) {
      c.count += by;
      return c.count;
    });
constexpr auto kCounterRepr = declare<>(
    kCounter, "__repr__", Access::None, {}, nullptr,
    [](const Counter& c) { return "Counter(" + c.name + ", " + std::to_string(c.count) + ")"; });
// Equality compares both fields. The test shows that comparing with an int gives False rather than
// raising.
bool same_counter(const Counter& a, const Counter& b) {
  return a.name == b.name && a.count == b.count;
}
// hash(Counter('a', 3)) is 3 * 7 = 21.
uint64_t counter_hash(const Counter& c) { return c.count * 7; }

BoxedClass& declared_class(Kind<Counter>) {
  // With this dotted name, Python's own messages say 'testing.Counter', while __name__ is
  // 'Counter'.
  return boxed<Counter>({.name = "testing.Counter",
                         .module = "testing",
                         .constructor = constructed_by<kCounterNew>(),
                         .methods = method_table<kBump>(),
                         .getters = getset_table<kCounterName>(),
                         .repr = &instance_slot<kCounterRepr>,
                         .compare = &equal_by<Counter, &same_counter>,
                         .hash = &hash_by<Counter, &counter_hash>});
}

TEST_F(Interpreter, AClassIsOneDeclaration) {
  PyTypeObject* type = ClassOf<Counter>::klass().type();
  ASSERT_NE(type, nullptr);
  // Asking twice gives the same type object, so the class is made once and then reused.
  EXPECT_EQ(type, ClassOf<Counter>::klass().type());
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "Counter", reinterpret_cast<PyObject*>(type));
  // In the error rows, a missing argument is reported under "Counter.Counter()", a wrong type
  // under the argument's name, a foreign receiver by the method descriptor itself, and subclassing
  // is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"(Counter.__name__, Counter.__module__, Counter.__doc__, Counter.__text_signature__)",
       "('Counter', 'testing', 'A named count.', '(name, count)')"},
      {"Counter('a', count=2)", "Counter(a, 2)"},
      {"Counter('a', 2).name", "a"},
      {"Counter.name.__doc__", "Its name."},
      {"Counter.bump.__text_signature__", "($self, by)"},
      {"(lambda c: (c.bump(3), c.bump(by=1), c))(Counter('a', 2))", "(5, 6, Counter(a, 6))"},
      {"(Counter('a', 2) == Counter('a', 2), Counter('a', 2) != Counter('b', 2), Counter('a', 2) "
       "== 2)",
       "(True, True, False)"},
      {"hash(Counter('a', 3))", "21"},
      {"Counter('a')",
       "TypeError: Counter.Counter() missing 1 required positional argument: 'count'"},
      {"Counter(1, 2)", "TypeError: argument 'name': 'int' object is not an instance of 'str'"},
      {"Counter.bump(2, 1)",
       "TypeError: descriptor 'bump' for 'testing.Counter' objects doesn't apply to a 'int' "
       "object"},
      {"setattr(Counter('a', 2), 'name', 'b')",
       "AttributeError: attribute 'name' of 'testing.Counter' objects is not writable"},
      {"hasattr(Counter('a', 2), '__dict__')", "False"},
      {"type('Sub', (Counter,), {})",
       "TypeError: type 'testing.Counter' is not an acceptable base type"},
  };
  for (const auto& [expr, expected] : cases) EXPECT_EQ(eval(expr, names), expected) << expr;
  Py_DECREF(names);
}

// A class without a constructor cannot be instantiated from Python.
struct Sealed {};
// Only name, module and doc are set. Python cannot create a Sealed, but to_python still boxes one.
BoxedClass& declared_class(Kind<Sealed>) {
  return boxed<Sealed>({.name = "Sealed", .module = "testing", .doc = "Made only by the core."});
}

TEST_F(Interpreter, AClassWithoutAConstructorIsMadeOnlyByTheCore) {
  PyObject* sealed = to_python(Sealed{});
  ASSERT_NE(sealed, nullptr);
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "s", sealed);
  EXPECT_EQ(eval("(type(s).__doc__, type(s).__module__)", names),
            "('Made only by the core.', 'testing')");
  EXPECT_EQ(eval("type(s)()", names), "TypeError: cannot create 'Sealed' instances");
  Py_DECREF(names);
  Py_DECREF(sealed);
}

// A class whose attributes are the field rows of its record: each in its kind's form, an unset
// optional as None, an attribute's own form seeing unset values too, with the docstring it names;
// then the attributes declared beside the rows. A kind without a form and a name without a row
// fail when read, not when the class is made.
struct Entry {
  std::string name;
  std::optional<std::string> note;
  uint64_t count = 0;
  std::optional<std::string> label;
  json::Value extra;
};
// The rows are in record order. extra's kind has no Python form, which shows only when e.extra is
// read, not when the class is made.
constexpr json::Field kEntryRows[] = {
    fields::field<&Entry::name>("name", json::kText),
    fields::optional<&Entry::note>("note", json::kText),
    fields::field<&Entry::count>("count", json::kU64),
    fields::optional<&Entry::label>("label", json::kText),
    fields::field<&Entry::extra>("extra", json::kAny),
};
// Receives the set string, or null when the optional is unset, and shows the unset case as "-".
PyObject* dash_when_unset(const void* text) {
  return new_text(text != nullptr ? *static_cast<const std::string*>(text) : std::string("-"));
}
constexpr auto kEntryShout =
    declare<>(Instance<Entry>{}, "shout", Access::None, {}, "Its name, aloud.",
              [](const Entry& e) { return e.name + "!"; });

BoxedClass& declared_class(Kind<Entry>) {
  // Attributes follow the order of the list, not of the rows, so count comes first even though it
  // is the third row. {"name", nullptr, "Its name."} keeps the kind's form and adds a docstring,
  // {"label", &dash_when_unset} swaps in its own form, and "missing" names no row. shout is
  // appended after them.
  return boxed<Entry>({.name = "Entry",
                       .module = "testing",
                       .getters = row_getters<Entry>(kEntryRows, kJsonForms,
                                                     {"count",
                                                      {"name", nullptr, "Its name."},
                                                      "note",
                                                      {"label", &dash_when_unset},
                                                      "extra",
                                                      "missing"},
                                                     getset_table<kEntryShout>())});
}

TEST_F(Interpreter, AttributesFromFieldRowsShowEachKindInItsForm) {
  const struct {
    Entry entry;
    const char* expected;
  } cases[] = {
      {{"a", std::nullopt, 3, std::nullopt, {}}, "(3, 'a', None, '-', 'a!')"},
      {{"", "n", UINT64_MAX, "l", {}}, "(18446744073709551615, '', 'n', 'l', '!')"},
  };
  for (const auto& c : cases) {
    PyObject* e = to_python(c.entry);
    ASSERT_NE(e, nullptr);
    PyObject* names = PyDict_New();
    PyDict_SetItemString(names, "e", e);
    EXPECT_EQ(eval("(e.count, e.name, e.note, e.label, e.shout)", names), c.expected);
    EXPECT_EQ(eval("[k for k in vars(type(e)) if not k.startswith('__')]", names),
              "['count', 'name', 'note', 'label', 'extra', 'missing', 'shout']");
    EXPECT_EQ(eval("(type(e).name.__doc__, type(e).note.__doc__, type(e).shout.__doc__)", names),
              "('Its name.', None, 'Its name, aloud.')");
    // An unformable kind and an unknown name both surface as SystemError when read.
    EXPECT_EQ(eval("e.extra", names), "SystemError: no Python form for the field `extra`");
    EXPECT_EQ(eval("e.missing", names), "SystemError: no Python form for the field `missing`");
    EXPECT_EQ(eval("setattr(e, 'name', 'b')", names),
              "AttributeError: attribute 'name' of 'Entry' objects is not writable");
    Py_DECREF(names);
    Py_DECREF(e);
  }
}

// A record result: a dict in field order, an empty optional leaving its key out.
struct Sample {
  std::string name;
  double score;
  std::optional<uint64_t> rank;
  std::vector<std::string> tags;
};
}  // namespace

template <>
struct Record<Sample> {
  // Keys come out in tuple order. A field is either a member pointer or a function of the whole
  // record, so tags is shown as its size.
  static constexpr std::tuple kFields{
      RecordField{"name", &Sample::name}, RecordField{"score", &Sample::score},
      RecordField{"rank", &Sample::rank},
      RecordField{"tags", [](const Sample& s) { return s.tags.size(); }}};
};

namespace {

TEST_F(Interpreter, ARecordIsADictInFieldOrder) {
  // An unset rank drops its key entirely, and score 1 comes back as 1.0 because it is a double.
  EXPECT_EQ(shown(to_python(Sample{"a", 0.5, 3, {"x", "y"}})),
            "{'name': 'a', 'score': 0.5, 'rank': 3, 'tags': 2}");
  EXPECT_EQ(shown(to_python(std::vector<Sample>{{"b", 1, std::nullopt, {}}})),
            "[{'name': 'b', 'score': 1.0, 'tags': 0}]");
}

TEST_F(Interpreter, ModuleErrorsAreOneClassEachDerivedFromException) {
  // Each ModuleError maps to one cached exception class in module '_zirm_agent'. raise(which,
  // text) sets that exception and returns null, for shown to consume.
  const std::pair<ModuleError, const char*> cases[] = {
      {ModuleError::Zirm, "PyZirmError"},
      {ModuleError::Coder, "PyCoderError"},
      {ModuleError::Data, "PyDataError"},
      {ModuleError::Tools, "PyToolsError"},
  };
  for (const auto& [which, name] : cases) {
    PyObject* cls = module_error_class(which);
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls, module_error_class(which));
    PyObject* names = PyDict_New();
    PyDict_SetItemString(names, "c", cls);
    EXPECT_EQ(eval("(c.__module__, c.__name__, issubclass(c, Exception))", names),
              "('_zirm_agent', '" + std::string(name) + "', True)");
    Py_DECREF(names);
    EXPECT_EQ(raise(which, "no such file"), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(cls));
    EXPECT_EQ(shown(nullptr), std::string(name) + ": no such file");
  }
}

// Each row of the boundary's table: the exception and the whole text it makes of an error.
TEST_F(Interpreter, EachErrorTypeRaisesItsRowsExceptionWithItsDisplayText) {
  using inference::ErrorKind;
  using inference::InferenceError;
  // Each case returns null and leaves its exception pending. GitError adds its own "capture_diff:
  // " lead, json::Error adds line and column, and a variant raises as the alternative it holds.
  const std::pair<PyObject* (*)(), std::string> cases[] = {
      {[] { return raise(ValueRefusal{"bad value"}); }, "ValueError: bad value"},
      {[] { return raise(git::GitError::failed("git died")); },
       "RuntimeError: capture_diff: git died"},
      {[] { return raise(acp::AcpError{"no reply"}); }, "RuntimeError: no reply"},
      {[] {
         return raise(frame::FrameError{frame::FrameError::Kind::EmptySpan, "empty span"});
       },
       "ValueError: empty span"},
      {[] {
         return raise(json::Error{"EOF", 1, 2});
       },
       "ValueError: EOF at line 1 column 2"},
      {[] { return raise(tools::ToolsError{"no such dir"}); }, "PyToolsError: no such dir"},
      {[] { return raise(std::variant<ValueRefusal, git::GitError>(git::GitError::failed("x"))); },
       "RuntimeError: capture_diff: x"},
      // A row by kind: each kind it names raises its own exception, whatever call failed; the
      // others are led by the call's name.
      {[] { return raise(InferenceError::of_kind(ErrorKind::InvalidArgument, "bad key"), "c: "); },
       "ValueError: bad key"},
      {[] { return raise(InferenceError::task_fault("boom"), "c: "); },
       "TaskFault: internal fault in an inference task: boom"},
      {[] { return raise(InferenceError::of_kind(ErrorKind::ClientInitFailed, "no client")); },
       "InternalFault: no client"},
      {[] { return raise(InferenceError::plain("HTTP 500"), "complete: "); },
       "RuntimeError: complete: HTTP 500"},
      {[] { return raise(InferenceError::stream_cut()); },
       "RuntimeError: OpenAI stream ended before [DONE]"},
  };
  for (const auto& [raising, expected] : cases) {
    EXPECT_EQ(raising(), nullptr);
    EXPECT_EQ(shown(nullptr), expected);
  }
}

// Joins the parsed ids with ';' after each one, or gives the error's display text, so both
// outcomes compare as one string.
std::string outcome_of(const json::JResult<std::vector<codec::ContentId>>& r) {
  if (!r.ok()) return r.error().display();
  std::string out;
  for (const auto& id : r.value()) out += codec::cid_text(id) + ";";
  return out;
}

TEST(KitReaders, IdentifierArraysKeepOrderAndRepeatsAndSayWhatIsWrong) {
  const std::string a = codec::cid_text(codec::structured_cid_unchecked("a"));
  const std::string b = codec::cid_text(codec::structured_cid_unchecked("b"));
  const std::string raw = codec::cid_text(codec::raw_cid_of("a"));
  // A repeated id is kept rather than merged. A raw id is refused with the structured parser's own
  // message. Expected columns are computed from the id text's length rather than written out.
  const std::pair<std::string, std::string> cases[] = {
      {"[]", ""},
      {"[\"" + b + "\", \"" + a + "\", \"" + b + "\"]", b + ";" + a + ";" + b + ";"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"" + a + "\", 7]", "invalid type: integer `7`, expected a string at line 1 column " +
                                 std::to_string(a.size() + 6)},
      {"[\"" + raw + "\"]", codec::parse_structured_cid(raw).error().display() +
                                " at line 1 column " + std::to_string(raw.size() + 4)},
      {"[\"" + a + "\"",
       "EOF while parsing a list at line 1 column " + std::to_string(a.size() + 3)},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(outcome_of(IdArray::parse(text)), expected) << text;
}

TEST(KitReaders, JsonBytesMustHoldUtf8Strings) {
  // Valid UTF-8 inside a string passes. A lone invalid byte fails with the same text that
  // json::parse_bytes gives.
  EXPECT_TRUE(JsonBytes::parse("{\"a\":\"\xc3\xa9\"}").ok());
  auto bad = JsonBytes::parse("\"\xff\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), json::parse_bytes("\"\xff\"").error().display());
}

}  // namespace
}  // namespace zirm::py
