/*
 * Keeps the registered backends in one list shared by every copy of a BackendRegistry, because
 * copying copies only the pointer to Entries. Each method holds the list's mutex for its whole
 * body, and names() copies the kind names out before the lock is released.
 */
#include "inference/backend_registry.h"

#include <mutex>
#include <utility>

#include "inference/chat.h"

namespace zirm::inference {

struct BackendRegistry::Entries {
  // Mutable so that the const readers names() and size() can lock it.
  mutable std::mutex mu;
  std::vector<std::shared_ptr<const BackendRecord>> records;
};

BackendRegistry::BackendRegistry() : entries_(std::make_shared<Entries>()) {}

void BackendRegistry::add(std::shared_ptr<const BackendRecord> backend) {
  std::lock_guard<std::mutex> lock(entries_->mu);
  entries_->records.push_back(std::move(backend));
}

std::vector<std::string> BackendRegistry::names() const {
  std::lock_guard<std::mutex> lock(entries_->mu);
  std::vector<std::string> names;
  names.reserve(entries_->records.size());
  for (const auto& record : entries_->records) names.emplace_back(kind_info(record->kind).name);
  return names;
}

uint64_t BackendRegistry::size() const {
  std::lock_guard<std::mutex> lock(entries_->mu);
  return entries_->records.size();
}

}  // namespace zirm::inference
