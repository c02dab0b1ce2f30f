// The `frame` submodule: the `Event` class and the functions over roots, canonical identifiers
// and derivation units.
#include <map>
#include <memory>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "common/text.h"
#include "frame/admission.h"
#include "frame/event.h"
#include "frame/frame_cbor.h"
#include "frame/frame_json.h"
#include "python/kit.h"
#include "python/submodules.h"

namespace zirm::py {
namespace {

using codec::ContentId;
using frame::EventNode;
using frame::RawUnit;

struct PyEvent {
  PyObject_HEAD
  EventNode* node;  // owned; never changes after construction
};

PyTypeObject* event_type();

// --- Events -------------------------------------------------------------------------------------

PyObject* new_event(EventNode node) {
  PyTypeObject* type = event_type();
  if (type == nullptr) return raise_internal_fault("the Event class could not be created");
  auto owned = std::make_unique<EventNode>(std::move(node));
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  reinterpret_cast<PyEvent*>(obj)->node = owned.release();
  return obj;
}

const EventNode& node_of(PyObject* obj) { return *reinterpret_cast<PyEvent*>(obj)->node; }

// The parent events a caller passed, by their identifiers: each distinct event once.
struct ParentEvents {
  std::map<ContentId, EventNode> by_id;
};

bool convert_parent_events(PyObject* arg, ParentEvents* out) {
  if (arg == nullptr || arg == Py_None) return true;
  std::vector<PyObject*> items;
  if (!to_sequence(arg, "parent_events", &items)) return false;
  bool ok = true;
  for (PyObject* item : items) {
    if (ok && !PyObject_TypeCheck(item, event_type())) {
      set_argument_error("parent_events", not_an_instance(item, "Event"));
      ok = false;
    }
    if (ok) {
      const EventNode& n = node_of(item);
      out->by_id.emplace(frame::cid_of_node(n), n);
    }
    Py_DECREF(item);
  }
  return ok;
}

PyObject* admit_and_wrap(EventNode node, const ParentEvents& parents) {
  auto admitted = frame::admit_event_node(node, [&](const ContentId& id) -> const EventNode* {
    auto it = parents.by_id.find(id);
    return it == parents.by_id.end() ? nullptr : &it->second;
  });
  if (!admitted.ok()) return raise_value_error(admitted.error().message);
  return new_event(std::move(node));
}

const char* const kEventParams[] = {"body_json", "parent_events"};
const Signature kEventNew{"Event", "__new__", kEventParams, 2, 1};

PyObject* event_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!collect_tuple(kEventNew, args, kwargs, a)) return nullptr;
    std::string_view body_json;
    ParentEvents parents;
    if (!to_text(a[0], "body_json", &body_json) || !convert_parent_events(a[1], &parents)) return nullptr;
    auto body = json::read_whole<frame::EventBody>(body_json, frame::read_event_body);
    if (!body.ok()) return raise_value_error(body.error().display());
    EventNode node;
    node.payload = std::move(body).value();
    for (const auto& entry : parents.by_id) node.parents.push_back(entry.first);
    return admit_and_wrap(std::move(node), parents);
  });
}

const char* const kFromJsonParams[] = {"raw_json", "parent_events"};
const Signature kFromJson{"Event", "from_json", kFromJsonParams, 2, 1};

PyObject* event_from_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!collect(kFromJson, args, nargs, kwnames, a)) return nullptr;
    std::string_view raw_json;
    ParentEvents parents;
    if (!to_text(a[0], "raw_json", &raw_json) || !convert_parent_events(a[1], &parents)) return nullptr;
    auto node = json::read_whole<EventNode>(raw_json, frame::read_event_node_json);
    if (!node.ok()) return raise_value_error(node.error().display());
    return admit_and_wrap(std::move(node).value(), parents);
  });
}

const char* const kFromCanonicalParams[] = {"canonical", "parent_events"};
const Signature kFromCanonical{"Event", "from_canonical", kFromCanonicalParams, 2, 1};

PyObject* event_from_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    if (!collect(kFromCanonical, args, nargs, kwnames, a)) return nullptr;
    std::string_view canonical;
    ParentEvents parents;
    if (!to_bytes(a[0], "canonical", &canonical) || !convert_parent_events(a[1], &parents)) return nullptr;
    auto node = frame::event_node_from_canonical(canonical);
    if (!node.ok()) return raise_value_error(node.error().display());
    return admit_and_wrap(std::move(node).value(), parents);
  });
}

bool event_receiver(PyObject* self) { return check_receiver(self, event_type(), "Event"); }

PyObject* event_id(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    return new_text(codec::cid_text(frame::cid_of_node(node_of(self))));
  });
}

PyObject* event_to_json(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    std::string out;
    frame::write_event_node_json(node_of(self), out);
    return new_text(out);
  });
}

PyObject* event_body(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    std::string out;
    frame::write_event_body_json(node_of(self).payload, out);
    return new_text(out);
  });
}

PyObject* event_depth(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    return PyLong_FromUnsignedLong(node_of(self).payload.depth);
  });
}

PyObject* event_parents(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    const auto& parents = node_of(self).parents;
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(parents.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < parents.size(); ++i) {
      PyObject* text = new_text(codec::cid_text(parents[i]));
      if (text == nullptr) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
    }
    return list;
  });
}

PyObject* event_canonical(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    if (!event_receiver(self)) return nullptr;
    return new_bytes(frame::to_canonical_node(node_of(self)));
  });
}

void event_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<PyEvent*>(self)->node;
  type->tp_free(self);
  Py_DECREF(type);
}

PyMethodDef kEventMethods[] = {
    {"from_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(event_from_json)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_json(raw_json, parent_events=None)\n--\n\n"},
    {"from_canonical", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(event_from_canonical)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, "from_canonical(canonical, parent_events=None)\n--\n\n"},
    {"id", event_id, METH_NOARGS, "id($self)\n--\n\n"},
    {"to_json", event_to_json, METH_NOARGS, "to_json($self)\n--\n\n"},
    {"body", event_body, METH_NOARGS, "body($self)\n--\n\n"},
    {"depth", event_depth, METH_NOARGS, "depth($self)\n--\n\n"},
    {"parents", event_parents, METH_NOARGS, "parents($self)\n--\n\n"},
    {"canonical", event_canonical, METH_NOARGS, "canonical($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEventSlots[] = {
    {Py_tp_doc, const_cast<char*>("Event(body_json, parent_events=None)\n--\n\n"
                                  "Structural admission does not grant host authority or verify payload bytes.")},
    {Py_tp_new, reinterpret_cast<void*>(event_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(event_dealloc)},
    {Py_tp_methods, kEventMethods},
    {0, nullptr},
};

PyType_Spec kEventSpec = {"Event", sizeof(PyEvent), 0, Py_TPFLAGS_DEFAULT, kEventSlots};

PyTypeObject* event_type() {
  static PyObject* type = nullptr;  // created once per process, under the interpreter lock
  if (type == nullptr) type = create_class(&kEventSpec, "frame");
  return reinterpret_cast<PyTypeObject*>(type);
}

// --- Roots and canonical identifiers ---------------------------------------------------------

const char* const kRootParams[] = {"kind", "material", "seq"};
const Signature kRootSig{nullptr, "root", kRootParams, 3, 3};

PyObject* fn_root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[3];
    if (!collect(kRootSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view kind, material;
    uint64_t seq;
    if (!to_text(a[0], "kind", &kind) || !to_bytes(a[1], "material", &material) || !to_u64(a[2], "seq", &seq)) {
      return nullptr;
    }
    frame::RootEvent root;
    int k = json::NameSet{frame::kRootKindNames, 3}.find(kind);
    if (k < 0) {
      return raise_value_error("unknown variant `" + std::string(kind) + "`, expected " +
                               expected_names(frame::kRootKindNames, 3));
    }
    root.kind = static_cast<frame::RootKind>(k);
    root.content = codec::raw_cid_of(material);
    root.seq = seq;
    std::string out;
    frame::write_root_event_json(root, out);
    return new_text(out);
  });
}

const char* const kRootIdParams[] = {"root"};
const Signature kRootIdSig{nullptr, "root_id", kRootIdParams, 1, 1};

PyObject* fn_root_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view text;
    if (!collect(kRootIdSig, args, nargs, kwnames, a) || !to_text(a[0], "root", &text)) return nullptr;
    auto root = json::read_whole<frame::RootEvent>(text, frame::read_root_event);
    if (!root.ok()) return raise_value_error(root.error().display());
    return new_text(codec::cid_text(frame::cid_of_root(root.value())));
  });
}

const char* const kCanonicalParams[] = {"canonical"};
const Signature kCanonicalIdSig{nullptr, "canonical_id", kCanonicalParams, 1, 1};

PyObject* fn_canonical_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view bytes;
    if (!collect(kCanonicalIdSig, args, nargs, kwnames, a) || !to_bytes(a[0], "canonical", &bytes)) {
      return nullptr;
    }
    auto id = codec::structured_cid_of(bytes);
    if (!id.ok()) return raise_value_error(id.error().display());
    return new_text(codec::cid_text(id.value()));
  });
}

// --- Derivation units -------------------------------------------------------------------------

// Reads a JSON unit and sends it across the unit admission boundary; on failure sets ValueError.
bool read_admitted_unit(std::string_view text, RawUnit* out) {
  auto unit = json::read_whole<RawUnit>(text, frame::read_raw_unit);
  if (!unit.ok()) {
    raise_value_error(unit.error().display());
    return false;
  }
  auto admitted = frame::admit_unit(unit.value());
  if (!admitted.ok()) {
    raise_value_error(admitted.error().message);
    return false;
  }
  *out = unit.value();
  return true;
}

PyObject* unit_json(const RawUnit& unit) {
  std::string out;
  frame::write_raw_unit_json(unit, out);
  return new_text(out);
}

const char* const kElideParams[] = {"source", "start", "end", "root_id"};
const Signature kElideSig{nullptr, "elide", kElideParams, 4, 4};

PyObject* fn_elide(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[4];
    if (!collect(kElideSig, args, nargs, kwnames, a)) return nullptr;
    std::string_view source, root_text;
    uint64_t start, end;
    if (!to_bytes(a[0], "source", &source) || !to_u64(a[1], "start", &start) || !to_u64(a[2], "end", &end) ||
        !to_text(a[3], "root_id", &root_text)) {
      return nullptr;
    }
    auto root = codec::parse_structured_cid(root_text);
    if (!root.ok()) return raise_value_error(root.error().display());
    auto unit = frame::raw_cids_of_split(frame::UnitOp::Elide, source, start, end, root.value());
    if (!unit.ok()) return raise_value_error(unit.error().message);
    return unit_json(unit.value());
  });
}

const char* const kUnitParams[] = {"unit"};

template <const Signature& kSig, class Produce>
PyObject* with_admitted_unit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Produce produce) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view text;
    RawUnit unit;
    if (!collect(kSig, args, nargs, kwnames, a) || !to_text(a[0], "unit", &text) ||
        !read_admitted_unit(text, &unit)) {
      return nullptr;
    }
    return produce(unit);
  });
}

const Signature kUnitIdSig{nullptr, "unit_id", kUnitParams, 1, 1};
PyObject* fn_unit_id(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_admitted_unit<kUnitIdSig>(args, nargs, kwnames, [](const RawUnit& u) {
    return new_text(codec::cid_text(frame::cid_of_derivation(u)));
  });
}

const Signature kUnitCanonicalSig{nullptr, "unit_canonical", kUnitParams, 1, 1};
PyObject* fn_unit_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_admitted_unit<kUnitCanonicalSig>(args, nargs, kwnames, [](const RawUnit& u) {
    std::string out;
    frame::encode_raw_unit(u, out);
    return new_bytes(out);
  });
}

const Signature kUnitIdentitySig{nullptr, "unit_identity_canonical", kUnitParams, 1, 1};
PyObject* fn_unit_identity_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_admitted_unit<kUnitIdentitySig>(args, nargs, kwnames, [](const RawUnit& u) {
    return new_bytes(frame::to_canonical_derivation(u));
  });
}

const char* const kVerifyParams[] = {"unit", "source"};
const Signature kVerifySig{nullptr, "verify_unit", kVerifyParams, 2, 2};

PyObject* fn_verify_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[2];
    std::string_view text, source;
    if (!collect(kVerifySig, args, nargs, kwnames, a) || !to_text(a[0], "unit", &text) ||
        !to_bytes(a[1], "source", &source)) {
      return nullptr;
    }
    RawUnit unit;
    if (!read_admitted_unit(text, &unit)) return nullptr;
    auto span = frame::verify_span_against_source(unit, source);
    if (!span.ok()) return raise_value_error(span.error().message);
    return new_bytes(source.substr(span->start, span->length));
  });
}

const char* const kFromCanonicalUnitParams[] = {"canonical"};
const Signature kUnitFromCanonicalSig{nullptr, "unit_from_canonical", kFromCanonicalUnitParams, 1, 1};

PyObject* fn_unit_from_canonical(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    PyObject* a[1];
    std::string_view bytes;
    if (!collect(kUnitFromCanonicalSig, args, nargs, kwnames, a) || !to_bytes(a[0], "canonical", &bytes)) {
      return nullptr;
    }
    auto unit = frame::raw_unit_from_canonical(bytes);
    if (!unit.ok()) return raise_value_error(unit.error().display());
    auto admitted = frame::admit_unit(unit.value());
    if (!admitted.ok()) return raise_value_error(admitted.error().message);
    return unit_json(unit.value());
  });
}

#define ZIRM_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kFrameFunctions[] = {
    {"root", ZIRM_FASTCALL(fn_root), METH_FASTCALL | METH_KEYWORDS,
     "root(kind, material, seq)\n--\n\nAddress an operator_prompt, user_action, or harness_event by its bytes."},
    {"root_id", ZIRM_FASTCALL(fn_root_id), METH_FASTCALL | METH_KEYWORDS,
     "root_id(root)\n--\n\nDerive a structured root CID from a JSON root record."},
    {"elide", ZIRM_FASTCALL(fn_elide), METH_FASTCALL | METH_KEYWORDS,
     "elide(source, start, end, root_id)\n--\n\nSeal an elision over the half-open byte range [start, end)."},
    {"unit_id", ZIRM_FASTCALL(fn_unit_id), METH_FASTCALL | METH_KEYWORDS,
     "unit_id(unit)\n--\n\nAdmit a JSON unit and return its derivation CID."},
    {"verify_unit", ZIRM_FASTCALL(fn_verify_unit), METH_FASTCALL | METH_KEYWORDS,
     "verify_unit(unit, source)\n--\n\nVerify the admitted unit against source bytes and return the selected bytes."},
    {"unit_canonical", ZIRM_FASTCALL(fn_unit_canonical), METH_FASTCALL | METH_KEYWORDS,
     "unit_canonical(unit)\n--\n\nEncode the admitted unit's wire form, including lifecycle, for transfer."},
    {"unit_identity_canonical", ZIRM_FASTCALL(fn_unit_identity_canonical), METH_FASTCALL | METH_KEYWORDS,
     "unit_identity_canonical(unit)\n--\n\nThe derivation bytes that define the unit CID, independent of lifecycle."},
    {"canonical_id", ZIRM_FASTCALL(fn_canonical_id), METH_FASTCALL | METH_KEYWORDS,
     "canonical_id(canonical)\n--\n\nValidate canonical structured bytes and derive their CID through the shared codec."},
    {"unit_from_canonical", ZIRM_FASTCALL(fn_unit_from_canonical), METH_FASTCALL | METH_KEYWORDS,
     "unit_from_canonical(canonical)\n--\n\nDecode canonical bytes, then cross the same unit admission boundary."},
    {nullptr, nullptr, 0, nullptr},
};

int build_frame(PyObject* parent) {
  PyObject* frame = PyModule_New("frame");
  if (frame == nullptr) return -1;
  int rc = -1;
  PyObject* type = reinterpret_cast<PyObject*>(event_type());
  if (type != nullptr && add_to_module(frame, "Event", type) == 0) {
    rc = 0;
    for (PyMethodDef* def = kFrameFunctions; def->ml_name != nullptr && rc == 0; ++def) {
      rc = add_function(frame, def);
    }
    if (rc == 0) rc = attach_submodule(parent, frame);
  }
  Py_DECREF(frame);
  return rc;
}

}  // namespace

int build_frame_module(PyObject* parent) { return build_frame(parent); }

}  // namespace zirm::py
