// Immutable result classes: a value a call hands back with named, read-only attributes, declared
// as a table of field names. No constructor (Python code cannot make one), not subclassable, no
// instance dictionary; the repr names the class and every field with its value's repr.
//
// A class object is created once, on first use, under the interpreter lock.
#ifndef ZIRM_PYTHON_RESULT_CLASS_H_
#define ZIRM_PYTHON_RESULT_CLASS_H_

#include "python/kit.h"

#include <structmember.h>

#include <initializer_list>
#include <span>
#include <vector>

namespace zirm::py {

class ResultClass {
 public:
  // `fields` (the attribute names, in order) must outlive the class: declare them as a constant
  // table. `doc` may be null.
  ResultClass(const char* name, const char* module, const char* doc, std::span<const char* const> fields)
      : name_(name), module_(module), doc_(doc), fields_(fields) {}
  ResultClass(const ResultClass&) = delete;
  ResultClass& operator=(const ResultClass&) = delete;

  // Borrowed; nullptr with an error set when the class cannot be created.
  PyTypeObject* type();
  const char* name() const { return name_; }

  // A new instance whose attributes are `values`, in field order (as many as there are fields).
  // Takes the references it is given, also when it fails; a null value means the caller's
  // conversion failed, and its error stands.
  PyObject* make(std::initializer_list<PyObject*> values);

 private:
  const char* name_;
  const char* module_;
  const char* doc_;
  std::span<const char* const> fields_;
  std::vector<PyMemberDef> members_;
  std::vector<PyType_Slot> slots_;
  PyType_Spec spec_{};
  PyObject* type_ = nullptr;
};

// Adds the class object under its name (creating it on first use).
int add_class(PyObject* module, ResultClass& klass);

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_RESULT_CLASS_H_
