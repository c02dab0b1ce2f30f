#include "python/result_class.h"

#include <structmember.h>

#include <string>

namespace zirm::py {

namespace {

// The instance layout: the object header, then one reference per field.
PyObject** slots_of(PyObject* self) { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject)); }

Py_ssize_t field_count(PyObject* self) {
  return (Py_TYPE(self)->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject))) /
         static_cast<Py_ssize_t>(sizeof(PyObject*));
}

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject** values = slots_of(self);
  for (Py_ssize_t i = 0; i < field_count(self); ++i) Py_XDECREF(values[i]);
  type->tp_free(self);
  Py_DECREF(type);
}

// Name(field=repr, ...), in field order.
PyObject* result_repr(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  std::string out = type->tp_name;
  out.push_back('(');
  PyObject** values = slots_of(self);
  for (Py_ssize_t i = 0; i < field_count(self); ++i) {
    if (i > 0) out += ", ";
    out += type->tp_members[i].name;
    out.push_back('=');
    PyObject* r = PyObject_Repr(values[i]);
    if (r == nullptr) return nullptr;
    Py_ssize_t len = 0;
    const char* s = PyUnicode_AsUTF8AndSize(r, &len);
    if (s == nullptr) {
      Py_DECREF(r);
      return nullptr;
    }
    out.append(s, static_cast<size_t>(len));
    Py_DECREF(r);
  }
  out.push_back(')');
  return new_text(out);
}

}  // namespace

PyTypeObject* ResultClass::type() {
  if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
  members_.clear();
  for (size_t i = 0; i < fields_.size(); ++i) {
    members_.push_back(PyMemberDef{const_cast<char*>(fields_[i]), T_OBJECT_EX,
                                   static_cast<Py_ssize_t>(sizeof(PyObject) + i * sizeof(PyObject*)), READONLY,
                                   nullptr});
  }
  members_.push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
  slots_ = {
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
      {Py_tp_members, members_.data()},
  };
  if (doc_ != nullptr) slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  slots_.push_back({0, nullptr});
  spec_ = PyType_Spec{name_, static_cast<int>(sizeof(PyObject) + fields_.size() * sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots_.data()};
  type_ = create_class(&spec_, module_);
  return reinterpret_cast<PyTypeObject*>(type_);
}

PyObject* ResultClass::make(std::initializer_list<PyObject*> values) {
  auto drop = [&values] {
    for (PyObject* v : values) Py_XDECREF(v);
  };
  for (PyObject* v : values) {
    if (v == nullptr) {
      drop();
      return nullptr;
    }
  }
  PyTypeObject* t = type();
  if (t == nullptr || values.size() != fields_.size()) {
    drop();
    return t == nullptr ? nullptr : raise_internal_fault("a result was made with the wrong number of fields");
  }
  PyObject* obj = t->tp_alloc(t, 0);
  if (obj == nullptr) {
    drop();
    return nullptr;
  }
  PyObject** slots = slots_of(obj);
  size_t i = 0;
  for (PyObject* v : values) slots[i++] = v;
  return obj;
}

int add_class(PyObject* module, ResultClass& klass) {
  PyTypeObject* type = klass.type();
  if (type == nullptr) return -1;
  return add_to_module(module, klass.name(), reinterpret_cast<PyObject*>(type));
}

}  // namespace zirm::py
