/*
 * Builds Python classes at run time from a table of fields, each instance being the object header
 * followed by one owned reference per field. type() creates the class lazily from a PyType_Spec
 * whose member, getter and slot tables live inside the ResultClass, and records it in
 * made_classes. make and make_from fill new instances, and result_dealloc releases their
 * references. The shared slot functions receive only the instance, so they find the field table by
 * searching made_classes for the instance's type through fields_of.
 */
#include "python/result_class.h"

#include <structmember.h>

#include <cstring>
#include <string>

namespace zirm::py {

namespace {

// The instance layout: the object header, then one reference per field.
PyObject** slots_of(PyObject* self) { return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject)); }

// The count is recovered from the basic size that type() sets to the header plus one pointer per
// field; with a 16-byte header and 8-byte pointers, a 40-byte instance holds (40-16)/8 = 3 fields.
Py_ssize_t field_count(PyObject* self) {
  return (Py_TYPE(self)->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject))) /
         static_cast<Py_ssize_t>(sizeof(PyObject*));
}

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject** values = slots_of(self);
  // Py_XDECREF tolerates a slot that is still empty.
  for (Py_ssize_t i = 0; i < field_count(self); ++i) Py_XDECREF(values[i]);
  type->tp_free(self);
  // Each instance of a heap type holds a reference to its type, released only after the memory is
  // freed so tp_free can still be reached through the type.
  Py_DECREF(type);
}

// Appends the text of `shown` (a new reference, consumed); false with an error set.
bool append_text(std::string& out, PyObject* shown) {
  // A null `shown` means the Str or Repr call already failed and set its error, which is passed on
  // unchanged.
  if (shown == nullptr) return false;
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(shown, &len);
  if (s != nullptr) out.append(s, static_cast<size_t>(len));
  // The reference is released whether or not the conversion to UTF-8 succeeded.
  Py_DECREF(shown);
  return s != nullptr;
}

// Every result class made so far, to find a type's fields; under the interpreter lock.
std::vector<const ResultClass*>& made_classes() {
  static std::vector<const ResultClass*> classes;
  return classes;
}

// A field with a read hook: the hook applied to the held value. `closure` points at the field's
// index.
PyObject* read_field(PyObject* self, void* closure) {
  // The closure points at an element of read_indices_, which type() filled with this getter's
  // field index.
  const size_t i = *static_cast<const size_t*>(closure);
  return ResultClass::fields_of(Py_TYPE(self))[i].read(slots_of(self)[i]);
}

// For "pkg.mod.Name" this returns "Name"; a name without a dot is returned whole.
const char* last_part(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// Name(field=value, ...), in field order, each value shown as its field says.
PyObject* result_repr(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  const std::vector<ResultField>& fields = ResultClass::fields_of(type);
  std::string out = last_part(type->tp_name);
  out.push_back('(');
  PyObject** values = slots_of(self);
  bool first = true;
  for (size_t i = 0; i < fields.size(); ++i) {
    const ResultField& f = fields[i];
    // Hidden fields are skipped before the separator is written, so no stray comma appears.
    if (f.repr == FieldRepr::Hidden) continue;
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out.push_back('=');
    bool ok = true;
    switch (f.repr) {
      case FieldRepr::Quoted:
        out.push_back('\'');
        ok = append_text(out, PyObject_Str(values[i]));
        out.push_back('\'');
        break;
      case FieldRepr::Length: {
        // For an object without a length this is -1 with an error set; the -1 is appended, but the
        // whole repr is then abandoned.
        const Py_ssize_t n = PyObject_Length(values[i]);
        ok = n >= 0;
        out += std::to_string(n);
        break;
      }
      default:
        ok = append_text(out, PyObject_Repr(values[i]));
        break;
    }
    // On any failure the partial text is dropped and the error set by the failing call stands.
    if (!ok) return nullptr;
  }
  out.push_back(')');
  return new_text(out);
}

}  // namespace

ResultClass::ResultClass(const char* name, const char* module, const char* doc, std::span<const char* const> fields,
                         reprfunc repr)
    : name_(name), module_(module), doc_(doc), repr_(repr) {
  // Each name becomes a ResultField with no doc, the Repr display and no read hook.
  for (const char* field : fields) fields_.push_back(ResultField{field});
}

const char* ResultClass::name() const { return last_part(name_); }

PyObject* ResultClass::field(PyObject* self, size_t i) { return slots_of(self)[i]; }

// Once created, the type is cached; if create_class failed, type_ stays null and the next call
// rebuilds the tables from scratch, which is why they are cleared first.
PyTypeObject* ResultClass::type() {
  if (type_ != nullptr) return reinterpret_cast<PyTypeObject*>(type_);
  members_.clear();
  getters_.clear();
  read_indices_.clear();
  // Getters keep pointers to elements of read_indices_, and reserving the full size up front means
  // push_back never reallocates under them.
  read_indices_.reserve(fields_.size());  // the getters point into it
  for (size_t i = 0; i < fields_.size(); ++i) {
    const ResultField& f = fields_[i];
    if (f.read != nullptr) {
      read_indices_.push_back(i);
      getters_.push_back(PyGetSetDef{f.name, read_field, nullptr, f.doc, &read_indices_.back()});
      continue;
    }
    // A plain field is a read-only T_OBJECT_EX member at its slot's offset, so field 2 sits at
    // sizeof(PyObject) + 2 * sizeof(PyObject*), and reading an empty slot raises AttributeError.
    members_.push_back(PyMemberDef{const_cast<char*>(f.name), T_OBJECT_EX,
                                   static_cast<Py_ssize_t>(sizeof(PyObject) + i * sizeof(PyObject*)), READONLY,
                                   f.doc});
  }
  // Both tables end with an all-null sentinel entry, as the interpreter requires.
  members_.push_back(PyMemberDef{nullptr, 0, 0, 0, nullptr});
  getters_.push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});
  slots_ = {
      {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(repr_ != nullptr ? repr_ : result_repr)},
      {Py_tp_members, members_.data()},
      {Py_tp_getset, getters_.data()},
  };
  if (doc_ != nullptr) slots_.push_back({Py_tp_doc, const_cast<char*>(doc_)});
  slots_.push_back({0, nullptr});
  // The basic size matches the arithmetic in field_count; DISALLOW_INSTANTIATION keeps Python code
  // from calling the class, and without BASETYPE it cannot be subclassed.
  spec_ = PyType_Spec{name_, static_cast<int>(sizeof(PyObject) + fields_.size() * sizeof(PyObject*)), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots_.data()};
  type_ = create_class(&spec_, module_);
  // Only a class that was actually created is recorded, so fields_of never matches a failed one.
  if (type_ != nullptr) made_classes().push_back(this);
  return reinterpret_cast<PyTypeObject*>(type_);
}

const std::vector<ResultField>& ResultClass::fields_of(PyTypeObject* type) {
  for (const ResultClass* c : made_classes()) {
    if (c->type_ == reinterpret_cast<PyObject*>(type)) return c->fields_;
  }
  // An unknown type gets this static empty table, so the default repr of such an object would show
  // only "Name()".
  static const std::vector<ResultField> none;
  return none;
}

PyObject* ResultClass::make(std::initializer_list<PyObject*> values) {
  return make_owned(std::span<PyObject* const>(values.begin(), values.size()));
}

PyObject* ResultClass::make_from(PyObject* tuple) {
  std::vector<PyObject*> values;
  // Borrowed tuple items are given new references so make_owned can consume every value the same
  // way; PyTuple_GET_SIZE does no type check, so `tuple` must really be a tuple.
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) values.push_back(Py_NewRef(PyTuple_GET_ITEM(tuple, i)));
  return make_owned(values);
}

PyObject* ResultClass::make_owned(std::span<PyObject* const> values) {
  // drop releases every value passed in, which keeps the rule that the references are taken even
  // on failure.
  auto drop = [&values] {
    for (PyObject* v : values) Py_XDECREF(v);
  };
  for (PyObject* v : values) {
    // Null values are checked before anything else runs, so the earlier conversion's error is not
    // replaced.
    if (v == nullptr) {
      drop();
      return nullptr;
    }
  }
  PyTypeObject* t = type();
  if (t == nullptr || values.size() != fields_.size()) {
    drop();
    // If the class could not be created, its own error is returned; a count mismatch raises an
    // internal fault instead.
    return t == nullptr ? nullptr : raise_internal_fault("a result was made with the wrong number of fields");
  }
  PyObject* obj = t->tp_alloc(t, 0);
  if (obj == nullptr) {
    drop();
    return nullptr;
  }
  PyObject** slots = slots_of(obj);
  size_t i = 0;
  // The references move into the slots without another increment; the instance now owns them.
  for (PyObject* v : values) slots[i++] = v;
  return obj;
}

int add_class(PyObject* module, ResultClass& klass) {
  PyTypeObject* type = klass.type();
  if (type == nullptr) return -1;
  // The class is added to the module under its last name part, creating the type first if needed.
  return add_to_module(module, klass.name(), reinterpret_cast<PyObject*>(type));
}

}  // namespace zirm::py
