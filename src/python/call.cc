/*
 * Converts Python arguments into C++ values (optional text, text lists, optional unsigned 64-bit
 * numbers), parses content identifiers and JSON arrays from text, and builds Python results, types
 * and docstrings. BoxedClass collects a ClassSpec's non-null callbacks into a zero-terminated slot
 * array and a PyType_Spec, then creates the type object on the first type() call and reuses it
 * afterwards. add_class registers that type under the part of its dotted name after the last dot.
 * method_doc writes a signature line followed by "--" and a blank line, which is the layout Python
 * reads as a text signature.
 */
#include "python/internal/call.h"

#include <cstring>

#include "common/text.h"
#include "json/reader.h"

namespace zirm::py {

// A null pointer (argument left out) and None both clear the optional and succeed; anything else
// must pass to_text, and if it does not, false is returned.
bool OptText::convert(PyObject* o, const char* name, Raw* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  std::string_view text;
  if (!to_text(o, name, &text)) return false;
  *out = text;
  return true;
}

bool TextSequence::convert(PyObject* o, const char* name, Raw* out) {
  std::vector<PyObject*> items;
  if (!to_sequence(o, name, &items)) return false;
  bool ok = true;
  out->reserve(items.size());
  for (PyObject* item : items) {
    std::string_view text;
    // Once one item fails, `ok &&` skips converting the items after it, but the loop still runs to
    // the end so every reference handed out by to_sequence is released. Items converted before the
    // failure stay in out.
    ok = ok && to_text(item, name, &text);
    if (ok) out->emplace_back(text);
    Py_DECREF(item);
  }
  return ok;
}

// Same rule as OptText: left out or None resets the optional, and any other value must convert
// through to_u64.
bool OptU64::convert(PyObject* o, const char* name, Raw* out) {
  if (o == nullptr || o == Py_None) {
    out->reset();
    return true;
  }
  uint64_t v = 0;
  if (!to_u64(o, name, &v)) return false;
  *out = v;
  return true;
}

codec::CodecResult<codec::ContentId> Id::parse(std::string_view raw) {
  return codec::parse_structured_cid(raw);
}

json::JResult<std::vector<json::Value>> JsonArray::parse(std::string_view raw) {
  return json::read_value_array(raw);
}

// Reads raw as a sequence of strings through read_whole and parses each string as a structured
// content id. The first string that does not parse stops the read with a custom JSON error that
// carries the codec error's display text.
json::JResult<std::vector<codec::ContentId>> IdArray::parse(std::string_view raw) {
  return json::read_whole<std::vector<codec::ContentId>>(
      raw, [](json::Reader& r) -> json::JResult<std::vector<codec::ContentId>> {
        std::vector<codec::ContentId> ids;
        ZIRM_TRY(r.read_seq("a sequence", [&](size_t) -> json::JStatus {
          ZIRM_ASSIGN_OR_RETURN(std::string text, r.read_string("a string"));
          auto id = codec::parse_structured_cid(text);
          if (!id.ok()) return err(json::Reader::custom(id.error().display()));
          ids.push_back(id.value());
          return Unit{};
        }));
        return ids;
      });
}

// For raw "x" the message starts "unknown variant `x`, expected " and ends with whatever
// expected_names renders for the count names.
json::Error unknown_name(std::string_view raw, const std::string_view* names, size_t count) {
  std::string m = "unknown variant `";
  m.append(raw);
  m += "`, expected ";
  m += expected_names(names, count);
  return json::Reader::custom(std::move(m));
}

namespace detail {
// Sets SystemError and returns nullptr, so a caller can return the result directly as its failed
// value.
PyObject* no_row_form(const char* name) {
  PyErr_Format(PyExc_SystemError, "no Python form for the field `%s`", name);
  return nullptr;
}
}  // namespace detail

// PyList_SET_ITEM takes over each text reference. If a text fails, releasing the list also
// releases the items already set; slots not yet filled are still NULL, which list deallocation
// accepts.
PyObject* id_list(const std::vector<codec::ContentId>& ids) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(ids.size()));
  if (list == nullptr) return nullptr;
  for (size_t i = 0; i < ids.size(); ++i) {
    PyObject* text = new_text(codec::cid_text(ids[i]));
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

BoxedClass::BoxedClass(const ClassSpec& spec, int basic_size, destructor dealloc)
    : module_(spec.module) {
  // PyType_Slot stores pfunc as a plain void*, so const is cast away. Null entries are skipped so
  // that Python keeps its own default for that slot.
  auto add = [this](int slot, auto* pfunc) {
    if (pfunc != nullptr)
      slots_.push_back({slot, const_cast<void*>(reinterpret_cast<const void*>(pfunc))});
  };
  // For "a.b.Emission" this yields "Emission", which is the name handed to the constructor's doc
  // generator.
  const char* own_name = std::strrchr(spec.name, '.');
  own_name = own_name != nullptr ? own_name + 1 : spec.name;
  // A constructor doc generator takes precedence over spec.doc.
  add(Py_tp_doc, spec.constructor.doc != nullptr ? spec.constructor.doc(own_name) : spec.doc);
  add(Py_tp_new, spec.constructor.fn);
  add(Py_tp_dealloc, dealloc);
  add(Py_tp_methods, spec.methods);
  add(Py_tp_getset, spec.getters);
  add(Py_tp_repr, spec.repr);
  add(Py_tp_str, spec.str);
  add(Py_nb_int, spec.to_int);
  add(Py_tp_richcompare, spec.compare);
  add(Py_tp_hash, spec.hash);
  // The slot array has to end with a {0, nullptr} entry.
  slots_.push_back({0, nullptr});
  const unsigned int flags =
      Py_TPFLAGS_DEFAULT | (spec.constructor.fn == nullptr ? Py_TPFLAGS_DISALLOW_INSTANTIATION : 0);
  // spec_ holds a pointer into slots_, so slots_ must not grow after this point or that pointer
  // would dangle.
  spec_ = PyType_Spec{spec.name, basic_size, 0, flags, slots_.data()};
}

// Takes ownership of every item. If any item is null, or PyTuple_New fails, no tuple is returned
// and the other items are released; for example, {a, nullptr, c} releases a and c and returns
// nullptr.
PyObject* tuple_of(std::initializer_list<PyObject*> items) {
  bool made = true;
  for (PyObject* item : items) made = made && item != nullptr;
  PyObject* tuple = made ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t i = 0;
  for (PyObject* item : items) {
    if (tuple != nullptr)
      PyTuple_SET_ITEM(tuple, i++, item);
    else
      Py_XDECREF(item);
  }
  return tuple;
}

PyTypeObject* BoxedClass::type() {
  // The type is created once and cached. If create_class fails, type_ stays null and the next call
  // tries again.
  if (type_ == nullptr) type_ = create_class(&spec_, module_);
  return reinterpret_cast<PyTypeObject*>(type_);
}

const char* BoxedClass::name() const {
  const char* dot = std::strrchr(spec_.name, '.');
  return dot != nullptr ? dot + 1 : spec_.name;
}

// Returns -1 when the type cannot be created.
int add_class(PyObject* module, BoxedClass& klass) {
  PyTypeObject* type = klass.type();
  if (type == nullptr) return -1;
  return add_to_module(module, klass.name(), reinterpret_cast<PyObject*>(type));
}

namespace detail {

// Example: name "f", receiver "$self", params {"a","b"}, shown {nullptr,"None"} gives "f($self, a,
// b=None)\n--\n\n" followed by help. The comma after the receiver is written only when parameters
// follow it.
std::string method_doc(const char* name, const char* receiver, const char* const* params,
                       const char* const* shown, size_t count, const char* help) {
  std::string doc = name;
  doc.push_back('(');
  if (receiver != nullptr) {
    doc += receiver;
    if (count > 0) doc += ", ";
  }
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) doc += ", ";
    doc += params[i];
    if (shown[i] != nullptr) {
      doc.push_back('=');
      doc += shown[i];
    }
  }
  doc += ")\n--\n\n";
  if (help != nullptr) doc += help;
  return doc;
}

}  // namespace detail

}  // namespace zirm::py
