// An index by content identifier for tables that only grow: a session's records, its raw material
// and its events.
#ifndef ZIRM_CODEC_ID_MAP_H_
#define ZIRM_CODEC_ID_MAP_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/cid.h"

namespace zirm::codec {

// Open addressing over one array of slots, each 32 bits of an identifier's hash and the position
// of its entry (eight bytes in all, so that the slots of a large table stay in cache), so that an
// insertion or a miss reads slots only, a hit touches its one entry, and growing rehashes the slots
// without touching an entry. A session's tables reach hundreds of thousands of entries scattered
// through a heap of megabytes, where every entry touched costs a cache miss; a chained map walks
// entries both to find and to grow.
//
// Entries keep their addresses for the map's life (nothing is ever removed), so a pointer a lookup
// returns stays valid across later insertions. Not thread-safe.
template <class V>
class IdMap {
 public:
  using Entry = std::pair<const ContentId, V>;
  // As a standard map's, for the lookups and insertions it has; end() is null.
  using iterator = Entry*;
  using const_iterator = const Entry*;

  const_iterator find(const ContentId& id) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[locate(id, tag_of(id))];
    return slot.index == kEmpty ? nullptr : &entries_[slot.index];
  }
  iterator find(const ContentId& id) { return const_cast<iterator>(std::as_const(*this).find(id)); }
  const_iterator end() const { return nullptr; }
  iterator end() { return nullptr; }
  size_t count(const ContentId& id) const { return find(id) != nullptr ? 1 : 0; }

  // The entry of `id`, made from `args` when there is none; the bool tells whether it was made.
  template <class... Args>
  std::pair<iterator, bool> try_emplace(const ContentId& id, Args&&... args) {
    // At most half full, so that a probe meets an empty slot within a few steps.
    if (2 * (entries_.size() + 1) > slots_.size()) grow();
    const uint32_t tag = tag_of(id);
    const size_t at = locate(id, tag);
    if (slots_[at].index != kEmpty) return {&entries_[slots_[at].index], false};
    entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(id),
                          std::forward_as_tuple(std::forward<Args>(args)...));
    slots_[at] = Slot{tag, static_cast<uint32_t>(entries_.size() - 1)};
    return {&entries_.back(), true};
  }
  template <class T>
  std::pair<iterator, bool> insert_or_assign(const ContentId& id, T&& value) {
    auto [entry, made] = try_emplace(id, std::forward<T>(value));
    // try_emplace leaves `value` alone when the entry is there already.
    if (!made) entry->second = std::forward<T>(value);
    return {entry, made};
  }

  // Room for `n` entries without growing the slots.
  void reserve(size_t n) {
    while (2 * n > slots_.size()) grow();
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The entries in insertion order.
  const std::deque<Entry>& entries() const { return entries_; }

 private:
  // Positions are 32 bits: a table of four billion entries of a hundred bytes and more each is
  // beyond any session's memory.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static constexpr size_t kFirstSlots = 64;
  struct Slot {
    uint32_t tag = 0;
    uint32_t index = kEmpty;
  };

  static uint32_t tag_of(const ContentId& id) {
    // The high bits of the spread hash, which pick the slot.
    return static_cast<uint32_t>(
        (static_cast<uint64_t>(ContentIdHash{}(id)) * 0x9e3779b97f4a7c15ULL) >> 32);
  }
  size_t first_slot(uint32_t tag) const { return static_cast<size_t>(tag >> shift_); }

  // The slot holding `id`, or the empty slot where it would go. Requires slots.
  size_t locate(const ContentId& id, uint32_t tag) const {
    const size_t mask = slots_.size() - 1;
    for (size_t at = first_slot(tag);; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.index == kEmpty || (slot.tag == tag && entries_[slot.index].first == id)) return at;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t count = old.empty() ? kFirstSlots : 2 * old.size();
    slots_.assign(count, Slot{});
    shift_ = 32 - static_cast<unsigned>(std::countr_zero(count));
    const size_t mask = count - 1;
    for (const Slot& slot : old) {
      if (slot.index == kEmpty) continue;
      size_t at = first_slot(slot.tag);
      while (slots_[at].index != kEmpty) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;  // a power of two in size (at most 2^32), or empty
  unsigned shift_ = 32;
  std::deque<Entry> entries_;
};

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_ID_MAP_H_
