// Room in an unordered container for a batch of inserts known ahead.
#ifndef ZIRM_COMMON_HASH_ROOM_H_
#define ZIRM_COMMON_HASH_ROOM_H_

#include <algorithm>
#include <cstddef>

namespace zirm {

// Grows `table` to hold `more` further elements without rehashing, at least doubling it when it
// grows at all: a batch of inserts then rehashes it once instead of at every growth step, and a
// series of batches still grows it geometrically. A table with room already is left alone (asking
// for less than it holds could shrink it).
template <class Table>
void make_room(Table& table, size_t more) {
  const size_t wanted = table.size() + more;
  if (static_cast<double>(wanted) > static_cast<double>(table.bucket_count()) * table.max_load_factor()) {
    table.reserve(std::max(wanted, 2 * table.size()));
  }
}

}  // namespace zirm

#endif  // ZIRM_COMMON_HASH_ROOM_H_
