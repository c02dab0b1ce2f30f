/*
 * Guards a name-to-handle map with one mutex; every operation but take_all locks through Locked
 * and returns LockPoisoned once the flag is set, which Locked does when an exception leaves its
 * scope.
 */
#include "mcp/handler_table.h"

#include <exception>
#include <utility>

namespace zirm::mcp {

// Holds the lock; leaving it while an exception unwinds poisons the table.
class HandlerTable::Locked {
 public:
  explicit Locked(const HandlerTable& table)
      : table_(const_cast<HandlerTable&>(table)),
        lock_(table_.mutex_),
        unwinding_(std::uncaught_exceptions()) {}
  ~Locked() {
    if (std::uncaught_exceptions() > unwinding_) table_.poisoned_ = true;
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  bool poisoned() const { return table_.poisoned_; }

 private:
  HandlerTable& table_;
  std::lock_guard<std::mutex> lock_;
  int unwinding_;
};

namespace {
Err<LockPoisoned> poisoned() {
  return err(LockPoisoned{"lock poisoned: poisoned lock: another task failed inside"});
}
}  // namespace

Result<HandlerTable::Handle, LockPoisoned> HandlerTable::put(std::string name, Handle handle) {
  Locked locked(*this);
  if (locked.poisoned()) return poisoned();
  // If the hook throws, Locked's destructor sets the poisoned flag while the lock is still held.
  if (while_locked_ != nullptr) while_locked_();
  auto [at, inserted] = handlers_.try_emplace(std::move(name), handle);
  if (inserted) return Handle{nullptr};
  // A name already present keeps its slot; the old handle goes back for the caller to release
  // outside the lock.
  return std::exchange(at->second, handle);
}

Result<HandlerTable::Handle, LockPoisoned> HandlerTable::find(std::string_view name,
                                                              void (*retain)(Handle)) {
  Locked locked(*this);
  if (locked.poisoned()) return poisoned();
  auto at = handlers_.find(name);
  if (at == handlers_.end()) return Handle{nullptr};
  // Retained while still locked, so a put or take_all that hands this handle back afterwards
  // leaves the caller's reference in place.
  retain(at->second);
  return at->second;
}

Result<std::vector<std::string>, LockPoisoned> HandlerTable::names() const {
  Locked locked(*this);
  if (locked.poisoned()) return poisoned();
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& entry : handlers_) out.push_back(entry.first);
  return out;
}

Result<size_t, LockPoisoned> HandlerTable::size() const {
  Locked locked(*this);
  if (locked.poisoned()) return poisoned();
  return handlers_.size();
}

std::vector<HandlerTable::Handle> HandlerTable::take_all() {
  Map taken;
  {
    // A plain lock: take_all neither checks nor sets the poisoned flag, and the handles are
    // gathered after it is dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    taken.swap(handlers_);
  }
  std::vector<Handle> out;
  out.reserve(taken.size());
  for (const auto& entry : taken) out.push_back(entry.second);
  return out;
}

}  // namespace zirm::mcp
