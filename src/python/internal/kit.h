// The binding kit every submodule uses: argument collection with the interpreter's wording of
// argument errors, argument converters, the receiver check, the borrow guard, the fault guard,
// and the helpers that build modules. Nothing here is thread-safe on its own: every entry runs
// with the interpreter lock held.
#ifndef ZIRM_PYTHON_INTERNAL_KIT_H_
#define ZIRM_PYTHON_INTERNAL_KIT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function_ref.h"

namespace zirm::py {

// --- Argument collection ---

// A callable's parameters, all positional-or-keyword; the first `required` have no default.
struct Signature {
  const char* owner;  // class name, or nullptr for a module function
  const char* name;
  const char* const* params;
  int count;
  int required;
};

// Collects fast-call arguments into out[0..count) as borrowed references (nullptr where an
// optional parameter was not given). On failure sets TypeError and returns false.
bool collect(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
             PyObject** out);
// The same for a (tuple, dict) call, as a type's constructor receives it.
bool collect_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// --- Converters. Each returns false with the Python error set; a plain TypeError is rewritten as
// "argument '{name}': {message}". ---

bool to_text(PyObject* obj, const char* name, std::string_view* out);
bool to_bytes(PyObject* obj, const char* name, std::string_view* out);
bool to_u64(PyObject* obj, const char* name, uint64_t* out);
// Anything with an integer index; a value out of range raises OverflowError with the interpreter's
// wording for a narrow target.
bool to_u32(PyObject* obj, const char* name, uint32_t* out);
// What float() takes: a float (read directly), or an object with __float__ or __index__.
bool to_f64(PyObject* obj, const char* name, double* out);
// True or False exactly, or a NumPy boolean (an int is refused).
bool to_bool(PyObject* obj, const char* name, bool* out);
// A sequence (not a str) whose elements are taken in order.
bool to_sequence(PyObject* obj, const char* name, std::vector<PyObject*>* items /* new refs */);
// A str, or an object whose __fspath__ gives a str (a bytes path is refused), encoded with the
// interpreter's file-system encoding.
bool to_fs_path(PyObject* obj, const char* name, std::string* out);
// Whether a path or an endpoint is free of NUL; otherwise ValueError "embedded null character"
// is set, as the interpreter's own functions refuse such a name (the system, and any C library
// call, would take the name cut at the NUL).
bool without_nul(std::string_view text);
// A dict (or an instance of a subclass) whose keys and values are all str: its pairs copied in
// iteration order.
bool to_text_pairs(PyObject* obj, const char* name,
                   std::vector<std::pair<std::string, std::string>>* out);

// How an argument error names a None given where another type is wanted: "'None' is not an
// instance of 'str'" (Bare), or by its type like any other object, "'NoneType' object is not an
// instance of 'str'" (ByType). Each submodule has one wording, none_wording_of its name (full, or
// the last dotted part).
enum class NoneWording : uint8_t { Bare, ByType };
NoneWording none_wording_of(std::string_view module);

// Puts a wording in force for the argument errors raised on this thread while it lives; the one
// in force before comes back on the way out (a conversion may run Python code that calls another
// submodule).
class ArgumentWording {
 public:
  explicit ArgumentWording(NoneWording wording) : previous_(current_) { current_ = wording; }
  ~ArgumentWording() { current_ = previous_; }
  ArgumentWording(const ArgumentWording&) = delete;
  ArgumentWording& operator=(const ArgumentWording&) = delete;
  static NoneWording current() { return current_; }

 private:
  static thread_local NoneWording current_;
  NoneWording previous_;
};

// "'{type}' object is not an instance of '{expected}'"; a None is named as the wording in force
// says.
std::string not_an_instance(PyObject* obj, const char* expected);
void set_argument_error(const char* name, const std::string& message);
// Rewrites a pending plain TypeError to name the argument, keeping its cause.
void prefix_argument_error(const char* name);

// Receiver check: `obj` must be an instance of `type` (or of a subtype).
bool check_receiver(PyObject* obj, PyTypeObject* type, const char* expected);

// --- Results and errors ---
// Every exception the binding raises with a text of its own is made here, from the text's length,
// so that nothing after a NUL is lost; invalid UTF-8 shows as U+FFFD. Each returns nullptr with the
// exception set (or with the MemoryError of making the text).
PyObject* raise_text(PyObject* type, std::string_view text);
PyObject* raise_value_error(std::string_view message);
PyObject* raise_type_error(std::string_view message);
PyObject* raise_runtime_error(std::string_view message);
PyObject* new_text(std::string_view s);
PyObject* new_bytes(std::string_view s);

// --- Reprs ---

// How a repr shows a text, character by character. Default: \t \r \n, a backslash before ' " and
// \, printable ASCII as it is, every other character as \u{hex}. Debug: a backslash before " and
// \, \t \r \n \0 for those four, \u{hex} for every other control, unprintable or combining
// character, the single quote and everything else as it is.
enum class Escape : uint8_t { Default, Debug };
// Appends `text` (UTF-8, as a str gives it) escaped as `style` says. False with a Python error set
// (Debug asks the interpreter which characters are combining marks).
bool append_repr_escaped(std::string_view text, Escape style, std::string& out);
// The same, Debug, between double quotes.
bool append_repr_quoted(std::string_view text, std::string& out);

// `Name(field='...', ...)`: each field's text in quotes, escaped (Default) when the field says so.
// A new str, or nullptr with a Python error set.
struct ShownField {
  const char* name;
  std::string_view text;
  bool escaped;
};
PyObject* repr_of(const char* type, std::initializer_list<ShownField> fields);

// The exception class for internal faults caught at the boundary (derives from BaseException).
PyObject* internal_fault_class();
// `what` empty: "internal fault in the native core".
PyObject* raise_internal_fault(std::string_view what);

// Runs `body` and turns any C++ exception into the internal-fault exception (or MemoryError), so
// that nothing unwinds into the interpreter. The one exception is the forced unwind of a thread
// that is being ended (pthread_exit, which the interpreter calls on a daemon thread that runs
// Python code from inside `body` while it finalises): it passes through, as it must, so this is
// not noexcept.
PyObject* run_guarded(FunctionRef<PyObject*()> body);
template <class F>
PyObject* guarded(F&& body) {
  return run_guarded(FunctionRef<PyObject*()>(body));
}

// --- The interpreter lock ---

// Releases the interpreter lock for its lifetime, so that other Python threads run while the
// calling thread does work that touches no Python object (walking and reading files, for
// instance); it takes the lock back on every way out.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// --- Borrow guard ---

// The borrow flag of an object used by one call at a time: 0 free, n > 0 shared borrows, -1 one
// exclusive borrow. A guard gives its borrow back on every way out.
class Borrow {
 public:
  enum class Mode { Shared, Exclusive };
  // Takes the borrow, or sets RuntimeError ("Already borrowed" / "Already mutably borrowed");
  // check ok() afterwards.
  Borrow(std::atomic<intptr_t>& flag, Mode mode);
  ~Borrow();
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return held_; }

 private:
  std::atomic<intptr_t>& flag_;
  Mode mode_;
  bool held_ = false;
};

// --- Building modules ---

// Creates a class from `spec` (whose name carries no module prefix) and sets its __module__ to
// `module_name`. The interpreter warns about such names while creating the class, and a caller
// running with warnings as errors would see the import fail, so the warning is silenced for the
// duration of the creation only. Returns a new reference, or nullptr with an error set.
PyObject* create_class(PyType_Spec* spec, const char* module_name);

// Appends `name` to the module's __all__ (creating the list) and sets the attribute; steals
// nothing (`value` stays owned by the caller). Returns -1 with an error set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value);
// The same for a value made just for the module (a constant): takes `value`, a new reference, or
// nullptr when making it failed, whose error then stands.
int add_new_to_module(PyObject* module, const char* name, PyObject* value);
// Creates a function for each entry of `defs` (a table ended by an empty entry), bound to `module`
// with the module's name as its __module__, and adds each under its own __name__, in table order.
int add_functions(PyObject* module, PyMethodDef* defs);
// Adds `child` to `parent` under the last dotted part of the child's name.
int attach_submodule(PyObject* parent, PyObject* child);
// Creates the submodule `name`, lets `fill` add its contents (0, or -1 with an error set) and
// attaches it to `parent`. Returns 0, or -1 at the first failure.
template <class Fill>
int build_module(PyObject* parent, const char* name, Fill&& fill) {
  PyObject* module = PyModule_New(name);
  if (module == nullptr) return -1;
  int rc = fill(module);
  if (rc == 0) rc = attach_submodule(parent, module);
  Py_DECREF(module);
  return rc;
}

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_KIT_H_
