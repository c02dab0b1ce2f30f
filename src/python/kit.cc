/*
 * Provides the shared machinery the submodules use to bind native code to Python. Calls are first
 * gathered by collect or collect_tuple into one slot per Signature parameter. Each slot is then
 * converted by a to_* function, which returns false with an error set and prefixes a TypeError
 * with "argument 'name': ". Raising helpers and run_guarded keep C++ exceptions from reaching the
 * interpreter, and Borrow guards shared or exclusive access through an atomic flag. create_class,
 * add_to_module and attach_submodule build classes and register names in a module and its __all__.
 * The statics made lazily here (the InternalFault class and the unicodedata module) rely on the
 * interpreter lock being held.
 */
#include "python/internal/kit.h"

#include <cxxabi.h>

#include <cstring>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::py {

namespace {

// Builds the callable's name used in argument errors: owner "Counter" with name "Counter" gives
// "Counter.Counter()", and a null owner leaves just "name()".
std::string full_name(const Signature& sig) {
  std::string out;
  if (sig.owner) {
    out = sig.owner;
    out.push_back('.');
  }
  out += sig.name;
  out += "()";
  return out;
}

// Gives the short name of an object's type for messages. It uses the qualified name where
// PyType_GetQualName exists, else the part of tp_name after the last dot, so "testing.Counter"
// becomes "Counter".
std::string type_name(PyObject* obj) {
  PyTypeObject* t = Py_TYPE(obj);
#if PY_VERSION_HEX >= 0x030B0000
  PyObject* q = PyType_GetQualName(t);
  if (q) {
    const char* s = PyUnicode_AsUTF8(q);
    // A failed UTF-8 conversion falls back to tp_name, and its error is cleared so that no stray
    // exception stays pending.
    std::string out = s ? s : t->tp_name;
    Py_DECREF(q);
    if (!s) PyErr_Clear();
    return out;
  }
  // PyType_GetQualName failed, so its error is cleared and the tp_name form is used instead.
  PyErr_Clear();
#endif
  const char* dot = std::strrchr(t->tp_name, '.');
  return dot ? dot + 1 : t->tp_name;
}

// 'a', 'a' and 'b', 'a', 'b', and 'c'
void append_name_list(std::string& out, const std::vector<const char*>& names) {
  // Three names give 'a', 'b', and 'c' with commas, while two give 'a' and 'b' with no comma.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out.push_back(',');
      out += i == names.size() - 1 ? " and " : " ";
    }
    out.push_back('\'');
    out += names[i];
    out.push_back('\'');
  }
}

// Always raises TypeError and returns false, so a caller can return its result directly. With
// required 1, count 2 and 3 given, the message reads "f() takes from 1 to 2 positional arguments
// but 3 were given".
bool too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string m = full_name(sig) + " takes ";
  if (sig.required != sig.count) {
    m += "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
  } else {
    m += std::to_string(sig.count);
  }
  m += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
       " given";
  raise_type_error(m);
  return false;
}

// Places one keyword argument; false with TypeError set when it names no parameter or one
// already given.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  Py_ssize_t len = 0;
  // Both a non-str key and a str that fails to encode leave k null. Any encoding error is cleared
  // in favour of the keywords-must-be-strings message.
  const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &len) : nullptr;
  if (k == nullptr) {
    PyErr_Clear();
    raise_type_error(full_name(sig) + " keywords must be strings");
    return false;
  }
  // Matching both length and bytes means a key that is a prefix of a parameter, or that holds an
  // embedded NUL, matches no parameter.
  for (int i = 0; i < sig.count; ++i) {
    if (std::strlen(sig.params[i]) == static_cast<size_t>(len) &&
        std::memcmp(sig.params[i], k, len) == 0) {
      // A non-null slot was already filled by a positional argument or an earlier keyword, so a
      // second value for the same parameter is refused.
      if (out[i] != nullptr) {
        raise_type_error(full_name(sig) + " got multiple values for argument '" + sig.params[i] +
                         "'");
        return false;
      }
      out[i] = value;
      return true;
    }
  }
  raise_type_error(full_name(sig) + " got an unexpected keyword argument '" +
                   std::string(k, static_cast<size_t>(len)) + "'");
  return false;
}

// Only the first sig.required slots are checked, so later parameters may be left null. All gaps
// are reported at once, for example "missing 2 required positional arguments: 'a' and 'b'".
bool check_required(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (int i = 0; i < sig.required; ++i) {
    if (out[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (missing.empty()) return true;
  std::string m = full_name(sig) + " missing " + std::to_string(missing.size()) +
                  " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
  append_name_list(m, missing);
  raise_type_error(m);
  return false;
}

}  // namespace

// Fills out[0..count) for a vectorcall. Positional arguments go first, then each keyword named in
// kwnames, whose value sits after the positionals at args[nargs + k]. out must have room for
// sig.count slots, and the values stay borrowed from the call. On failure out may be partly filled
// and a TypeError is set.
bool collect(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             PyObject** out) {
  // Clearing the slots first is what lets place_keyword detect duplicates and check_required
  // detect gaps.
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

// Does the same as collect for the tuple-and-dict convention. A null args means no positionals and
// a null kwargs means no keywords, and items stay borrowed from both.
bool collect_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (int i = 0; i < sig.count; ++i) out[i] = nullptr;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > sig.count) return too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

// The submodules that name a None by its type; the others (harness, frame, core) say 'None'.
constexpr std::string_view kNoneByType[] = {"tools", "data", "coder", "eval", "acp_worker", "mcp"};

// Only the last dotted part counts, so "zirm_agent._zirm_agent.tools" and "tools" both give
// ByType. Any name not listed gives Bare.
NoneWording none_wording_of(std::string_view module) {
  if (size_t dot = module.rfind('.'); dot != std::string_view::npos) module.remove_prefix(dot + 1);
  for (std::string_view m : kNoneByType) {
    if (m == module) return NoneWording::ByType;
  }
  return NoneWording::Bare;
}

// The wording is held per thread and starts as Bare, so a wording chosen on one thread is not seen
// by calls on other threads.
thread_local NoneWording ArgumentWording::current_ = NoneWording::Bare;

std::string not_an_instance(PyObject* obj, const char* expected) {
  // With Bare wording, None gives "'None' is not an instance of 'str'". With ByType it is named
  // like any object: "'NoneType' object is not an instance of 'str'".
  if (obj == Py_None && ArgumentWording::current() == NoneWording::Bare) {
    return std::string("'None' is not an instance of '") + expected + "'";
  }
  return "'" + type_name(obj) + "' object is not an instance of '" + expected + "'";
}

void set_argument_error(const char* name, const std::string& message) {
  raise_type_error(std::string("argument '") + name + "': " + message);
}

// Rewrites a pending TypeError of the exact class into a new TypeError whose text starts with
// "argument 'name': ", keeping the original's cause. When no error is pending, or the pending
// error is of another class (TypeError subclasses included), nothing changes.
void prefix_argument_error(const char* name) {
  if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // Normalizing makes value an exception instance, so its text and cause can be read.
  PyErr_NormalizeException(&type, &value, &tb);
  if (type != PyExc_TypeError) {  // a subclass passes unchanged
    PyErr_Restore(type, value, tb);
    return;
  }
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  Py_ssize_t msg_len = 0;
  const char* msg = text ? PyUnicode_AsUTF8AndSize(text, &msg_len) : nullptr;
  std::string m = std::string("argument '") + name + "': ";
  if (msg != nullptr) m.append(msg, static_cast<size_t>(msg_len));
  // Clears anything PyObject_Str or the UTF-8 conversion raised. If either failed, the new message
  // holds only the prefix.
  PyErr_Clear();
  // PyException_GetCause returns a new reference. SetCause takes it over below, and when no
  // replacement is made it is released instead.
  PyObject* cause = value ? PyException_GetCause(value) : nullptr;
  PyObject* message = new_text(m);
  PyObject* replacement =
      message != nullptr ? PyObject_CallOneArg(PyExc_TypeError, message) : nullptr;
  Py_XDECREF(message);
  if (replacement) {
    if (cause)
      PyException_SetCause(replacement, cause);  // steals cause
    else
      Py_XDECREF(cause);
    PyErr_SetObject(PyExc_TypeError, replacement);
    Py_DECREF(replacement);
  } else {
    Py_XDECREF(cause);
  }
  Py_XDECREF(text);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

// The view points into the str's cached UTF-8 buffer, so it is valid only while obj is alive.
bool to_text(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(obj)) {
    set_argument_error(name, not_an_instance(obj, "str"));
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (s == nullptr) return false;  // UnicodeEncodeError passes unchanged
  *out = std::string_view(s, static_cast<size_t>(len));
  return true;
}

// Accepts bytes and its subclasses but not bytearray or memoryview. The view borrows obj's buffer.
bool to_bytes(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyBytes_Check(obj)) {
    set_argument_error(name, not_an_instance(obj, "bytes"));
    return false;
  }
  *out = std::string_view(PyBytes_AS_STRING(obj), static_cast<size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

// Accepts any object with __index__, bool included, but not float. A negative value fails inside
// PyLong_AsUnsignedLongLong.
bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    prefix_argument_error(name);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // The all-ones value is also a valid result, so only a pending error marks failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_argument_error(name);  // OverflowError passes unchanged
    return false;
  }
  *out = v;
  return true;
}

// Exact floats are read directly. Anything else goes through PyFloat_AsDouble, which also takes
// ints and objects with __float__ or __index__.
bool to_f64(PyObject* obj, const char* name, double* out) {
  if (PyFloat_CheckExact(obj)) {
    *out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  const double v = PyFloat_AsDouble(obj);
  // -1.0 is a valid value, so only a pending error means failure.
  if (v == -1.0 && PyErr_Occurred()) {
    prefix_argument_error(name);  // OverflowError passes unchanged
    return false;
  }
  *out = v;
  return true;
}

namespace {
// NumPy's boolean scalar, known by its class's name so that NumPy need not be imported.
bool is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  const std::string_view name = type->tp_name;
  // Both spellings of the class name are accepted.
  return name == "numpy.bool" || name == "numpy.bool_";
}
}  // namespace

// Only True, False and NumPy booleans pass. Ints such as 0 and 1 are refused rather than tested
// for truth.
bool to_bool(PyObject* obj, const char* name, bool* out) {
  if (PyBool_Check(obj)) {
    *out = obj == Py_True;
    return true;
  }
  if (is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    // IsTrue's error stays pending as it is, without the argument prefix.
    if (truth < 0) return false;
    *out = truth == 1;
    return true;
  }
  set_argument_error(name, not_an_instance(obj, "bool"));
  return false;
}

// Appends new references that the caller must release, so items should start empty. On a failure
// during iteration everything in items is released and cleared, so a false return leaves nothing
// to release. A str is refused up front even though it is a sequence.
bool to_sequence(PyObject* obj, const char* name, std::vector<PyObject*>* items) {
  if (PyUnicode_Check(obj)) {
    set_argument_error(name, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) {
    set_argument_error(name, not_an_instance(obj, "Sequence"));
    return false;
  }
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) {
    prefix_argument_error(name);
    return false;
  }
  while (PyObject* item = PyIter_Next(it)) items->push_back(item);
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on error, so a pending error tells the two apart.
  if (PyErr_Occurred()) {
    for (PyObject* o : *items) Py_DECREF(o);
    items->clear();
    return false;
  }
  return true;
}

// Returns true when the text holds no NUL byte, otherwise false with ValueError set.
bool without_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null character");
  return false;
}

// Accepts a str, or an object whose type has __fspath__ that returns a str. The result is encoded
// with the filesystem encoding into out. bytes, and path objects that yield bytes, are refused
// with a TypeError.
bool to_fs_path(PyObject* obj, const char* name, std::string* out) {
  PyObject* text = nullptr;
  if (PyUnicode_Check(obj)) {
    text = Py_NewRef(obj);
  } else if (!PyBytes_Check(obj) &&
             PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__fspath__")) {
    text = PyOS_FSPath(obj);
    if (text == nullptr) {
      prefix_argument_error(name);
      return false;
    }
    if (!PyUnicode_Check(text)) {
      set_argument_error(name, not_an_instance(text, "str"));
      Py_DECREF(text);
      return false;
    }
  } else {
    set_argument_error(name, not_an_instance(obj, "str"));
    return false;
  }
  PyObject* encoded = PyUnicode_EncodeFSDefault(text);  // a UnicodeEncodeError passes unchanged
  Py_DECREF(text);
  if (encoded == nullptr) return false;
  out->assign(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
  Py_DECREF(encoded);
  return true;
}

// Appends a dict's pairs in iteration order. Every key and value must be a str, and a wrong one is
// reported under the whole argument's name. On failure, pairs already appended stay in out.
bool to_text_pairs(PyObject* obj, const char* name,
                   std::vector<std::pair<std::string, std::string>>* out) {
  if (!PyDict_Check(obj)) {
    set_argument_error(name, not_an_instance(obj, "dict"));
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string_view k, v;
    if (!to_text(key, name, &k) || !to_text(value, name, &v)) return false;
    // Copies are taken because the views point into the dict's own str objects.
    out->emplace_back(std::string(k), std::string(v));
  }
  return true;
}

// Checks a method's receiver. Subclasses of type pass, and the TypeError carries no argument
// prefix.
bool check_receiver(PyObject* obj, PyTypeObject* type, const char* expected) {
  if (PyObject_TypeCheck(obj, type)) return true;
  raise_type_error(not_an_instance(obj, expected));
  return false;
}

// Decodes with "replace", so invalid UTF-8 in a native message becomes U+FFFD instead of failing.
// It returns null so that a binding can end with it, and if decoding itself fails, that error is
// what is left set.
PyObject* raise_text(PyObject* type, std::string_view text) {
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return nullptr;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
  return nullptr;
}

PyObject* raise_value_error(std::string_view message) {
  return raise_text(PyExc_ValueError, message);
}

PyObject* raise_runtime_error(std::string_view message) {
  return raise_text(PyExc_RuntimeError, message);
}

PyObject* raise_type_error(std::string_view message) {
  return raise_text(PyExc_TypeError, message);
}

// Returns a new reference, or null with an error set. Unlike raise_text, invalid UTF-8 here fails
// rather than being replaced.
PyObject* new_text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* new_bytes(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// The forced unwind carries no C++ object, so the reference its handler binds is null by design;
// the null check is left out of this one frame, which runs none of the body's code (the body is
// called through a reference, never inlined here).
__attribute__((noinline, no_sanitize("null"))) PyObject* run_guarded(
    FunctionRef<PyObject*()> body) {
  // Converts escaping C++ exceptions into Python errors: bad_alloc becomes MemoryError, another
  // std::exception becomes InternalFault with its what() text, and anything else becomes
  // InternalFault with the default text.
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_internal_fault(e.what());
  } catch (...) {
    return raise_internal_fault({});
  }
}

PyObject* internal_fault_class() {
  static PyObject* cls = nullptr;  // created once, under the interpreter lock
  // InternalFault derives from BaseException, so `except Exception` in Python does not catch it.
  // If creating the class fails, null is returned with the error set, and creation is tried again
  // on the next call.
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc(
        "zirm_agent._zirm_agent.InternalFault",
        "An internal fault of the native core, caught before it could reach the interpreter.",
        PyExc_BaseException, nullptr);
  }
  return cls;
}

PyObject* raise_internal_fault(std::string_view what) {
  PyObject* cls = internal_fault_class();
  if (cls == nullptr) return nullptr;
  return raise_text(cls, what.empty() ? "internal fault in the native core" : what);
}

// flag is 0 when free, a positive count of shared borrows, or -1 while an exclusive borrow is
// held. Exclusive succeeds only from 0, and shared succeeds unless the flag is -1. For example,
// with two shared borrows the flag is 2 and an exclusive attempt fails with "Already borrowed". A
// refusal sets RuntimeError.
Borrow::Borrow(std::atomic<intptr_t>& flag, Mode mode) : flag_(flag), mode_(mode) {
  if (mode == Mode::Exclusive) {
    intptr_t expected = 0;
    held_ = flag_.compare_exchange_strong(expected, -1);
    if (!held_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return;
  }
  intptr_t cur = flag_.load();
  for (;;) {
    if (cur == -1) {
      PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
      return;
    }
    // compare_exchange_weak reloads cur on failure, so the loop retries with the fresh value and
    // sees a -1 set meanwhile.
    if (flag_.compare_exchange_weak(cur, cur + 1)) {
      held_ = true;
      return;
    }
  }
}

// Gives back only what the constructor took: an exclusive borrow resets the flag to 0, and a
// shared one removes one count.
Borrow::~Borrow() {
  if (!held_) return;
  if (mode_ == Mode::Exclusive)
    flag_.store(0);
  else
    flag_.fetch_sub(1);
}

// Builds the type from spec inside a warnings.catch_warnings block that ignores
// DeprecationWarning, then sets __module__ to module_name. Once the block is entered it is always
// exited. An error from the earlier steps survives __exit__, and if __exit__ itself fails with no
// earlier error, the new type is dropped.
PyObject* create_class(PyType_Spec* spec, const char* module_name) {
  PyObject* warnings = PyImport_ImportModule("warnings");
  if (warnings == nullptr) return nullptr;
  PyObject* quiet = PyObject_CallMethod(warnings, "catch_warnings", nullptr);
  PyObject* entered = quiet ? PyObject_CallMethod(quiet, "__enter__", nullptr) : nullptr;
  PyObject* filtered = entered ? PyObject_CallMethod(warnings, "simplefilter", "sO", "ignore",
                                                     PyExc_DeprecationWarning)
                               : nullptr;
  PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
  if (entered) {
    PyObject *et, *ev, *etb;
    // Fetching clears the pending error so that __exit__ can run, and the error is restored
    // afterwards.
    PyErr_Fetch(&et, &ev, &etb);
    PyObject* exited = PyObject_CallMethod(quiet, "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_XDECREF(exited);
    if (et)
      PyErr_Restore(et, ev, etb);
    else if (exited == nullptr)
      Py_CLEAR(type);
  }
  Py_XDECREF(filtered);
  Py_XDECREF(entered);
  Py_XDECREF(quiet);
  Py_DECREF(warnings);
  if (type != nullptr) {
    PyObject* name = PyUnicode_FromString(module_name);
    if (name == nullptr || PyObject_SetAttrString(type, "__module__", name) < 0) Py_CLEAR(type);
    Py_XDECREF(name);
  }
  return type;
}

// Takes ownership of value and releases it whether or not adding succeeds. A null value, such as a
// failed constructor call, becomes -1 with its error kept.
int add_new_to_module(PyObject* module, const char* name, PyObject* value) {
  if (value == nullptr) return -1;
  const int rc = add_to_module(module, name, value);
  Py_DECREF(value);
  return rc;
}

// Appends name to the module's __all__, creating the list when the attribute is missing, then sets
// the attribute; value stays borrowed. A non-list __all__ is refused, and adding the same name
// twice lists it twice.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    raise_type_error(not_an_instance(all, "list"));
    Py_DECREF(all);
    return -1;
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text ? PyList_Append(all, text) : -1;
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

namespace {

// Binds def with the module as self and the module's name as __module__. It then registers the
// function under the __name__ the function object reports.
int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (fn == nullptr) return -1;
  PyObject* fname = PyObject_GetAttrString(fn, "__name__");
  const char* s = fname && PyUnicode_Check(fname) ? PyUnicode_AsUTF8(fname) : nullptr;
  int rc = -1;
  if (s)
    rc = add_to_module(module, s, fn);
  else if (!PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "function name must be a string");
  Py_XDECREF(fname);
  Py_DECREF(fn);
  return rc;
}

}  // namespace

int add_functions(PyObject* module, PyMethodDef* defs) {
  // defs ends at the entry whose ml_name is null. The first failure stops the loop, and functions
  // added before it stay in the module.
  for (PyMethodDef* def = defs; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) < 0) return -1;
  }
  return 0;
}

// Registers child under the last dotted part of its name, so "a.b.frame" is added as "frame".
int attach_submodule(PyObject* parent, PyObject* child) {
  PyObject* name = PyModule_GetNameObject(child);
  if (name == nullptr) return -1;
  const char* s = PyUnicode_AsUTF8(name);
  int rc = -1;
  if (s) {
    const char* dot = std::strrchr(s, '.');
    rc = add_to_module(parent, dot ? dot + 1 : s, child);
  }
  Py_DECREF(name);
  return rc;
}

namespace {

// Whether the character would be drawn on top of the one before it (a combining mark).
bool combining(uint32_t cp, bool* failed) {
  static PyObject* unicodedata = nullptr;  // under the interpreter lock
  // The module is imported once and kept. If the import fails, it is tried again on the next call,
  // and each failure sets failed.
  if (unicodedata == nullptr) unicodedata = PyImport_ImportModule("unicodedata");
  PyObject* ch = unicodedata ? PyUnicode_FromOrdinal(static_cast<int>(cp)) : nullptr;
  PyObject* category = ch ? PyObject_CallMethod(unicodedata, "category", "O", ch) : nullptr;
  Py_XDECREF(ch);
  const char* name = category ? PyUnicode_AsUTF8(category) : nullptr;
  // Only categories Mn and Me count, not Mc. On a failed lookup failed is set and the Python error
  // is left for the caller.
  const bool mark = name != nullptr && name[0] == 'M' && (name[1] == 'n' || name[1] == 'e');
  if (name == nullptr) *failed = true;
  Py_XDECREF(category);
  return mark;
}

// The characters with a short escape, and the styles that use it.
struct ShortEscape {
  uint32_t cp;
  const char* shown;
  bool in_default;
  bool in_debug;
};
// Default output is written between single quotes (repr_of) and Debug output between double quotes
// (append_repr_quoted). Both escape the double quote, only Default escapes the single quote, and
// only Debug writes NUL as \0 instead of a hex escape.
constexpr ShortEscape kShortEscapes[] = {
    {'\t', "\\t", true, true},  {'\r', "\\r", true, true}, {'\n', "\\n", true, true},
    {'\'', "\\'", true, false}, {'"', "\\\"", true, true}, {'\\', "\\\\", true, true},
    {'\0', "\\0", false, true},
};

// The first row that matches both the code point and the style wins. Null means there is no short
// form.
const char* short_escape(uint32_t cp, Escape style) {
  for (const ShortEscape& e : kShortEscapes) {
    if (e.cp == cp && (style == Escape::Default ? e.in_default : e.in_debug)) return e.shown;
  }
  return nullptr;
}

}  // namespace

// On a failed unicodedata lookup it returns false with a Python error set, and out is left partly
// written.
bool append_repr_quoted(std::string_view text, std::string& out) {
  out.push_back('"');
  if (!append_repr_escaped(text, Escape::Debug, out)) return false;
  out.push_back('"');
  return true;
}

// Writes each code point as a short escape, as itself, or through append_hex_escape. Space through
// '~' are always written as themselves, and other control characters and DEL always get the hex
// escape. Above DEL, Debug keeps printable, non-combining characters as their UTF-8 bytes, while
// Default hex-escapes all of them.
bool append_repr_escaped(std::string_view text, Escape style, std::string& out) {
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = decode_utf8_char(text, i, &cp);
    if (len == 0) {  // not reached for text that came from a str
      cp = 0xfffd;
      len = 1;
    }
    const std::string_view ch = text.substr(i, len);
    i += len;
    if (const char* shown = short_escape(cp, style)) {
      out += shown;
      continue;
    }
    bool failed = false;
    // The combining test comes last in the condition, so the Python lookup runs only for printable
    // non-ASCII characters in Debug.
    const bool plain =
        cp >= 0x20 && (cp < 0x7f || (style == Escape::Debug && cp > 0x7f &&
                                     Py_UNICODE_ISPRINTABLE(cp) && !combining(cp, &failed)));
    if (failed) return false;
    if (plain) {
      out.append(ch);
      continue;
    }
    append_hex_escape(cp, out);
  }
  return true;
}

// Accepts objects with __index__ and allows 0 through 4294967295. -1 raises OverflowError "too
// small" and 2**32 raises "too large", both without an argument prefix. The overflow flag catches
// values beyond long long, and the comparisons on v catch the rest.
bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) {
    prefix_argument_error(name);
    return false;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // An error from the conversion itself stays pending as it is, without the argument prefix.
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (overflow == 0 && v < 0)) {
    PyErr_SetString(PyExc_OverflowError, "number too small to fit in target type");
    return false;
  }
  if (overflow > 0 || v > 0xFFFFFFFFLL) {
    PyErr_SetString(PyExc_OverflowError, "number too large to fit in target type");
    return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

// Builds "Type(a='x', b='y')". Each field goes inside single quotes: as it is when escaped is
// false, otherwise through the Default escape, which writes a quote inside as \'. Returns a new
// str, or null with an error set.
PyObject* repr_of(const char* type, std::initializer_list<ShownField> fields) {
  std::string out = type;
  out.push_back('(');
  bool first = true;
  for (const ShownField& f : fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += "='";
    if (!f.escaped)
      out += f.text;
    else if (!append_repr_escaped(f.text, Escape::Default, out))
      return nullptr;
    out.push_back('\'');
  }
  out.push_back(')');
  return new_text(out);
}

}  // namespace zirm::py
