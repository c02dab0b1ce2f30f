// The MCP registry's table: method names (compared exactly) mapped to opaque handles whose owner
// keeps them alive; the Python binding keeps its callables here.
//
// Every operation holds the table's lock only while it reads or changes the map, and never calls
// out of the table while holding it, except to `retain` in find, which must neither block nor call
// back into the table (the binding passes a reference-count increment). A handle that put replaces
// or take_all removes is handed back, so that its owner releases it after the lock is gone: a
// release that runs the owner's code (a Python finaliser) may then use the table again.
//
// Thread-safe. A failure while the lock is held (memory running out in the middle of an insert)
// poisons the table: it cannot tell what state the map is in, so every later operation fails
// with kPoisoned; take_all still empties it.
#ifndef ZIRM_MCP_HANDLER_TABLE_H_
#define ZIRM_MCP_HANDLER_TABLE_H_

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"

namespace zirm::mcp {

// The one failure of the table's operations.
struct LockPoisoned {
  std::string message;  // "lock poisoned: poisoned lock: another task failed inside"

  const std::string& display() const { return message; }
};

class HandlerTable {
 public:
  using Handle = void*;

  // `while_locked`, when given, runs inside put with the lock held (tests make it fail there).
  explicit HandlerTable(void (*while_locked)() = nullptr) : while_locked_(while_locked) {}
  HandlerTable(const HandlerTable&) = delete;
  HandlerTable& operator=(const HandlerTable&) = delete;

  // Stores `handle` under `name`; the handle it replaces, or nullptr.
  Result<Handle, LockPoisoned> put(std::string name, Handle handle);
  // The handle stored under `name` after `retain` has been applied to it, or nullptr.
  Result<Handle, LockPoisoned> find(std::string_view name, void (*retain)(Handle));
  // The names, in the map's own order (neither sorted nor the order of registration).
  Result<std::vector<std::string>, LockPoisoned> names() const;
  Result<size_t, LockPoisoned> size() const;
  // Empties the table, handing back every handle.
  std::vector<Handle> take_all();

 private:
  class Locked;

  // Looks names up without copying them into a string.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  using Map = std::unordered_map<std::string, Handle, NameHash, std::equal_to<>>;

  mutable std::mutex mutex_;
  bool poisoned_ = false;  // under mutex_
  Map handlers_;
  void (*while_locked_)();
};

}  // namespace zirm::mcp

#endif  // ZIRM_MCP_HANDLER_TABLE_H_
