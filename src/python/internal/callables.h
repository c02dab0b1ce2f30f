// Python callables kept by name in a core table of opaque handles (one with put, find, names, size
// and take_all, as mcp::HandlerTable has). The table holds the callables as plain pointers; this
// kind owns their references. While the table's lock is held no Python code runs and no Python
// object is made or released: a callable is retained with a plain increment inside find, and a
// replaced one is released after put has returned, so a finaliser or a callable may use the same
// table again.
#ifndef ZIRM_PYTHON_INTERNAL_CALLABLES_H_
#define ZIRM_PYTHON_INTERNAL_CALLABLES_H_

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "python/internal/call.h"

namespace zirm::py {

template <class Table>
struct CallableTable {
  std::unique_ptr<Table> table = std::make_unique<Table>();

  CallableTable() = default;
  CallableTable(CallableTable&&) = default;
  ~CallableTable() {
    if (table == nullptr) return;
    for (void* callable : table->take_all()) Py_DECREF(static_cast<PyObject*>(callable));
  }

  // Keeps `callable` under `name`, releasing the one it replaces; None.
  PyObject* put(std::string_view name, PyObject* callable) {
    Py_INCREF(callable);
    auto replaced = table->put(std::string(name), callable);
    if (!replaced.ok()) {
      Py_DECREF(callable);
      return raise(replaced.error());
    }
    Py_XDECREF(
        static_cast<PyObject*>(replaced.value()));  // the lock is gone: its finaliser may run
    Py_RETURN_NONE;
  }

  // Calls the callable under `name` with `arg` as a str and returns `json.dumps` of its result;
  // None when no callable is kept under `name`. The callable's exception passes unchanged.
  PyObject* call_to_json(std::string_view name, std::string_view arg) {
    auto found =
        table->find(name, [](void* callable) { Py_INCREF(static_cast<PyObject*>(callable)); });
    if (!found.ok()) return raise(found.error());
    auto* callable = static_cast<PyObject*>(found.value());
    if (callable == nullptr) Py_RETURN_NONE;
    PyObject* text = new_text(arg);
    PyObject* result = text != nullptr ? PyObject_CallOneArg(callable, text) : nullptr;
    Py_XDECREF(text);
    Py_DECREF(callable);
    if (result == nullptr) return nullptr;
    PyObject* json = PyImport_ImportModule("json");
    PyObject* dumped = json != nullptr ? PyObject_CallMethod(json, "dumps", "O", result) : nullptr;
    Py_XDECREF(json);
    Py_DECREF(result);
    return dumped;
  }
};

}  // namespace zirm::py

#endif  // ZIRM_PYTHON_INTERNAL_CALLABLES_H_
