// Immutable result classes: a value a call hands back with named, read-only attributes, declared
// as a table of fields. No constructor (Python code cannot make one), not subclassable, no
// instance dictionary; the repr names the class and its fields, each shown as its field says
// (by default its value's repr).
//
// A class object is created once, on first use, under the interpreter lock.
#ifndef ZIRM_PYTHON_RESULT_CLASS_H_
#define ZIRM_PYTHON_RESULT_CLASS_H_

#include "python/kit.h"

#include <structmember.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace zirm::py {

// How the repr shows a field's value.
enum class FieldRepr : uint8_t {
  Repr,    // name=repr(value)
  Quoted,  // name='str(value)', the text as it is
  Length,  // name=len(value)
  Hidden,  // not shown
};

struct ResultField {
  const char* name;
  const char* doc = nullptr;  // the attribute's docstring
  FieldRepr repr = FieldRepr::Repr;
  // Builds what a read of the attribute returns from the held value, anew on every read (a list
  // of records reads as a new list of new records each time); a new reference, or nullptr with an
  // error set. Null: a read returns the held value itself.
  PyObject* (*read)(PyObject* held) = nullptr;
};

class ResultClass {
 public:
  // The fields, in order, must outlive the class: declare them as a constant table. `doc` may be
  // null. The first form is for plain fields known by name only. `name` may be qualified by its
  // module ("pkg.mod.Name"): the class's type name then carries it, as the interpreter's messages
  // about the class show, while the class is added to modules, and shown by the default repr,
  // under its last part. `repr`, when given, replaces the default repr.
  ResultClass(const char* name, const char* module, const char* doc, std::span<const char* const> fields,
              reprfunc repr = nullptr);
  ResultClass(const char* name, const char* module, const char* doc, std::span<const ResultField> fields,
              reprfunc repr = nullptr)
      : name_(name), module_(module), doc_(doc), fields_(fields.begin(), fields.end()), repr_(repr) {}
  ResultClass(const ResultClass&) = delete;
  ResultClass& operator=(const ResultClass&) = delete;

  // Borrowed; nullptr with an error set when the class cannot be created.
  PyTypeObject* type();
  // The class's own name, without a module qualification.
  const char* name() const;

  // A field of an instance of a result class, by position (borrowed).
  static PyObject* field(PyObject* self, size_t i);

  // A new instance whose attributes are `values`, in field order (as many as there are fields).
  // Takes the references it is given, also when it fails; a null value means the caller's
  // conversion failed, and its error stands.
  PyObject* make(std::initializer_list<PyObject*> values);
  // The same from a tuple of the values (borrowed; as many as there are fields).
  PyObject* make_from(PyObject* tuple);

  // The fields of the class whose type is `type` (empty for any other type).
  static const std::vector<ResultField>& fields_of(PyTypeObject* type);

 private:
  PyObject* make_owned(std::span<PyObject* const> values);

  const char* name_;
  const char* module_;
  const char* doc_;
  std::vector<ResultField> fields_;
  reprfunc repr_ = nullptr;
  std::vector<size_t> read_indices_;  // the getters' closures point at these
  std::vector<PyMemberDef> members_;
  std::vector<PyGetSetDef> getters_;
  std::vector<PyType_Slot> slots_;
  PyType_Spec spec_{};
  PyObject* type_ = nullptr;
};

// Adds the class object under its name (creating it on first use).
int add_class(PyObject* module, ResultClass& klass);

// A field read (ResultField::read) for a held list of tuples: a new list of new instances of
// `klass`, each made from one tuple's items in field order.
template <ResultClass& klass>
PyObject* instances_of(PyObject* held) {
  const Py_ssize_t n = PyList_GET_SIZE(held);
  PyObject* list = PyList_New(n);
  for (Py_ssize_t i = 0; list != nullptr && i < n; ++i) {
    PyObject* instance = klass.make_from(PyList_GET_ITEM(held, i));
    if (instance == nullptr) Py_CLEAR(list);
    else PyList_SET_ITEM(list, i, instance);
  }
  return list;
}

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_RESULT_CLASS_H_
