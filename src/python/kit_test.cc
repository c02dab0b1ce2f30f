// The parts of the binding kit no submodule exercises yet, run in an embedded interpreter.
#include <gtest/gtest.h>

#include <string>

#include "python/call.h"
#include "python/errors.h"
#include "python/result_class.h"

namespace zirm::py {
namespace {

class Interpreter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }
  // The text of `expr` evaluated with `names` in scope, or of the exception it raises as
  // "TypeName: message".
  static std::string eval(const char* expr, PyObject* names) {
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* result = PyRun_String(expr, Py_eval_input, globals, names);
    Py_DECREF(globals);
    return shown(result);
  }
  static std::string shown(PyObject* result) {
    std::string out;
    if (result == nullptr) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      PyObject* text = PyObject_Str(value);
      out = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + PyUnicode_AsUTF8(text);
      Py_XDECREF(text);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(tb);
      return out;
    }
    PyObject* text = PyUnicode_Check(result) ? (Py_INCREF(result), result) : PyObject_Repr(result);
    out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    Py_DECREF(result);
    return out;
  }
};

constexpr const char* kFields[] = {"evaluator", "passed", "score"};
ResultClass verdict_class("Verdict", "testing", "One evaluator's verdict.", kFields);

TEST_F(Interpreter, ResultClassesHaveReadOnlyAttributesAndNoConstructor) {
  PyObject* v = verdict_class.make({PyUnicode_FromString("tests"), Py_NewRef(Py_True), PyFloat_FromDouble(0.5)});
  ASSERT_NE(v, nullptr);
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "v", v);
  EXPECT_EQ(eval("(v.evaluator, v.passed, v.score)", names), "('tests', True, 0.5)");
  EXPECT_EQ(eval("repr(v)", names), "Verdict(evaluator='tests', passed=True, score=0.5)");
  EXPECT_EQ(eval("setattr(v, 'passed', False)", names), "AttributeError: readonly attribute");
  EXPECT_EQ(eval("type(v)()", names), "TypeError: cannot create 'Verdict' instances");
  EXPECT_EQ(eval("(type(v).__module__, type(v).__doc__)", names), "('testing', \"One evaluator's verdict.\")");
  EXPECT_EQ(eval("hasattr(v, '__dict__')", names), "False");
  Py_DECREF(names);
  Py_DECREF(v);
  // A failed conversion among the values: its error stands and the other values are released.
  PyErr_SetString(PyExc_OverflowError, "too big");
  EXPECT_EQ(shown(verdict_class.make({PyUnicode_FromString("x"), nullptr, PyFloat_FromDouble(1)})),
            "OverflowError: too big");
}

// The core call of a declaration made with without_gil runs with the interpreter lock released,
// and its result is converted with the lock held again.
constexpr auto kLockHeld = declare<Text>(Function{"testing"}, "lock_held", Access::None, {"text"}, nullptr,
                                         without_gil([](std::string_view text) {
                                           return TextResult{std::string(text) + (PyGILState_Check() ? "+held" : "+free")};
                                         }));

TEST_F(Interpreter, ACallWithoutTheLockRunsWithItReleased) {
  PyObject* fn = PyCFunction_NewEx(method_table<kLockHeld>(), nullptr, nullptr);
  ASSERT_NE(fn, nullptr);
  PyObject* names = PyDict_New();
  PyDict_SetItemString(names, "f", fn);
  EXPECT_EQ(eval("f('lock')", names), "lock+free");
  Py_DECREF(names);
  Py_DECREF(fn);
}

TEST_F(Interpreter, ModuleErrorsAreOneClassEachDerivedFromException) {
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
  const std::pair<std::string, std::string> cases[] = {
      {"[]", ""},
      {"[\"" + b + "\", \"" + a + "\", \"" + b + "\"]", b + ";" + a + ";" + b + ";"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[\"" + a + "\", 7]", "invalid type: integer `7`, expected a string at line 1 column " +
                                 std::to_string(a.size() + 6)},
      {"[\"" + raw + "\"]", codec::parse_structured_cid(raw).error().display() + " at line 1 column " +
                                std::to_string(raw.size() + 4)},
      {"[\"" + a + "\"", "EOF while parsing a list at line 1 column " + std::to_string(a.size() + 3)},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome_of(IdArray::parse(text)), expected) << text;
}

TEST(KitReaders, JsonBytesMustHoldUtf8Strings) {
  EXPECT_TRUE(JsonBytes::parse("{\"a\":\"\xc3\xa9\"}").ok());
  auto bad = JsonBytes::parse("\"\xff\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), json::parse_bytes("\"\xff\"").error().display());
}

}  // namespace
}  // namespace zirm::py
