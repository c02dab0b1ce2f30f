#include "codec/blake3_hash.h"

#include <blake3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#if ZIRM_BLAKE3_INTERNALS
extern "C" {
#include <blake3_impl.h>
}
#endif

namespace zirm::codec {

#if ZIRM_BLAKE3_INTERNALS
namespace {
Digest32 one_chunk_root(const uint8_t* data, size_t size);
}  // namespace
#endif

Digest32 blake3_256(const void* data, size_t size) {
#if ZIRM_BLAKE3_INTERNALS
  if (size <= BLAKE3_CHUNK_LEN) return one_chunk_root(static_cast<const uint8_t*>(data), size);
#endif
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Digest32 blake3_256_of_pieces(std::span<const std::string_view> pieces) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::string_view piece : pieces) blake3_hasher_update(&hasher, piece.data(), piece.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

Digest32 blake3_256_of_blocks(FunctionRef<std::string_view()> next) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (std::string_view block = next(); !block.empty(); block = next())
    blake3_hasher_update(&hasher, block.data(), block.size());
  Digest32 out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

#if ZIRM_BLAKE3_INTERNALS

namespace {

constexpr size_t kChunkLen = BLAKE3_CHUNK_LEN;
constexpr size_t kBlockLen = BLAKE3_BLOCK_LEN;
constexpr size_t kCvLen = BLAKE3_OUT_LEN;
constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;
// An input of more chunks than the widest lanes hold is hashed alone: the hasher fills the lanes
// with its own chunks, where grouping by chunk index would leave its later chunks one to a group.
constexpr size_t kMaxBatchedChunks = 16;
// Fewer inputs than the narrowest lanes hold (four with SSE4.1) gain nothing from running together.
constexpr size_t kMinBatch = 4;

using Cv = std::array<uint32_t, 8>;

Cv load_cv(const uint8_t* bytes) {
  Cv cv;
  for (size_t i = 0; i < cv.size(); ++i) {
    cv[i] = uint32_t{bytes[4 * i]} | uint32_t{bytes[4 * i + 1]} << 8 |
            uint32_t{bytes[4 * i + 2]} << 16 | uint32_t{bytes[4 * i + 3]} << 24;
  }
  return cv;
}

void store_cv(const Cv& cv, uint8_t* out) {
  for (size_t i = 0; i < cv.size(); ++i) {
    for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(cv[i] >> (8 * b));
  }
}

// An input is one chunk when empty.
size_t chunks_of(size_t size) { return size <= kChunkLen ? 1 : (size + kChunkLen - 1) / kChunkLen; }

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// An input of at most one chunk is its own root: its blocks chained from the IV, the last with
// CHUNK_END and ROOT, whose chaining value is the digest. Records and messages are mostly that
// short, and the hasher's state, buffering and output stage cost about as much again.
Digest32 one_chunk_root(const uint8_t* data, size_t size) {
  Cv cv;
  std::copy(std::begin(IV), std::end(IV), cv.begin());
  uint8_t flags = CHUNK_START;
  size_t at = 0;
  for (; size - at > kBlockLen; at += kBlockLen) {
    blake3_compress_in_place(cv.data(), data + at, kBlockLen, 0, flags);
    flags = 0;
  }
  uint8_t block[kBlockLen] = {};
  if (size > at) std::memcpy(block, data + at, size - at);
  blake3_compress_in_place(cv.data(), block, static_cast<uint8_t>(size - at), 0,
                           flags | CHUNK_END | ROOT);
  Digest32 out;
  store_cv(cv, out.data());
  return out;
}

// Where each input's last chunk stands, and how many of its blocks come before its last block.
struct Tail {
  uint64_t chunk;
  size_t blocks_before_last;
  size_t input;
};

// `items` in ascending order of key(item), each key below `keys`, equal keys in their order.
template <typename T, typename Key>
void sort_by_small_key(std::vector<T>& items, size_t keys, Key key) {
  std::vector<size_t> start(keys + 1, 0);
  for (const T& item : items) ++start[key(item) + 1];
  for (size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  std::vector<T> sorted(items.size());
  for (const T& item : items) sorted[start[key(item)]++] = item;
  items.swap(sorted);
}

// Inputs gathered to run through blake3_hash_many together, each with where its chaining value
// goes. A target may be an input of the same run: every input is read before any value is written.
class Lanes {
 public:
  void add(const uint8_t* start, uint8_t* cv_to) {
    starts_.push_back(start);
    targets_.push_back(cv_to);
  }
  bool empty() const { return starts_.empty(); }
  // `blocks` blocks of every input added, at chunk counter `counter`, each block with `flags`,
  // the first also with `flags_start` and the last with `flags_end`; then forgets the inputs.
  void run(size_t blocks, uint64_t counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end) {
    if (starts_.empty()) return;
    out_.resize(starts_.size() * kCvLen);
    blake3_hash_many(starts_.data(), starts_.size(), blocks, IV, counter, false, flags, flags_start,
                     flags_end, out_.data());
    for (size_t j = 0; j < starts_.size(); ++j)
      std::memcpy(targets_[j], out_.data() + j * kCvLen, kCvLen);
    starts_.clear();
    targets_.clear();
  }

 private:
  std::vector<const uint8_t*> starts_;
  std::vector<uint8_t*> targets_;
  std::vector<uint8_t> out_;
};

// The inputs hashed together, and the chaining values of their chunks side by side, so that two
// neighbours are the block of their parent.
class Batch {
 public:
  explicit Batch(std::span<const std::string_view> inputs) : inputs_(inputs) {
    order_.reserve(inputs.size());
  }
  void add(size_t input) { order_.push_back(input); }
  bool empty() const { return order_.empty(); }
  // Puts the inputs in order, most chunks first, and makes room for their chaining values.
  void lay_out() {
    sort_by_small_key(order_, kMaxBatchedChunks,
                      [&](size_t i) { return kMaxBatchedChunks - chunks(i); });
    first_cv_.resize(inputs_.size());
    size_t total = 0;
    for (size_t i : order_) {
      first_cv_[i] = total;
      total += chunks(i);
    }
    cvs_.resize(total * kCvLen);
  }

  size_t inputs_size() const { return inputs_.size(); }
  std::string_view input(size_t i) const { return inputs_[i]; }
  size_t chunks(size_t i) const { return chunks_of(inputs_[i].size()); }
  // The inputs added, in order once laid out.
  const std::vector<size_t>& order() const { return order_; }
  // The chaining value of node `node` of the level being built of input `input`'s tree.
  uint8_t* cv_of(size_t input, size_t node) { return &cvs_[(first_cv_[input] + node) * kCvLen]; }

 private:
  std::span<const std::string_view> inputs_;
  std::vector<size_t> order_;
  std::vector<size_t> first_cv_;  // by input: where its chaining values begin
  std::vector<uint8_t> cvs_;
};

// Every chunk but an input's last is whole and no root: the chunks of index c of all inputs that
// go on past it (a prefix of the batch's order) run together.
void hash_inner_chunks(Batch& batch, Lanes& lanes) {
  const std::vector<size_t>& order = batch.order();
  for (size_t c = 0;; ++c) {
    size_t m = 0;
    for (; m < order.size() && batch.chunks(order[m]) > c + 1; ++m)
      lanes.add(bytes_of(batch.input(order[m])) + c * kChunkLen, batch.cv_of(order[m], c));
    if (m == 0) break;
    lanes.run(kBlocksPerChunk, c, 0, CHUNK_START, CHUNK_END);
  }
}

// The last block of an input's last chunk, compressed alone: chained from the blocks before it
// (or from the IV when it is the chunk's first), with ROOT when the chunk is the whole input.
void compress_last_block(Batch& batch, const Tail& t, std::span<Digest32> out) {
  const std::string_view input = batch.input(t.input);
  const size_t offset = t.chunk * kChunkLen + t.blocks_before_last * kBlockLen;
  uint8_t block[kBlockLen] = {};
  std::memcpy(block, input.data() + offset, input.size() - offset);
  uint8_t flags = CHUNK_END;
  Cv cv;
  if (t.blocks_before_last == 0) {
    flags |= CHUNK_START;
    std::copy(std::begin(IV), std::end(IV), cv.begin());
  } else {
    cv = load_cv(batch.cv_of(t.input, t.chunk));
  }
  if (t.chunk == 0) flags |= ROOT;
  blake3_compress_in_place(cv.data(), block, static_cast<uint8_t>(input.size() - offset), t.chunk,
                           flags);
  store_cv(cv, t.chunk == 0 ? out[t.input].data() : batch.cv_of(t.input, t.chunk));
}

// An input's last chunk may be short and ends in a block that may be short, so its blocks but the
// last run together with those of the last chunks of equal index and length in blocks; the last
// block is compressed alone.
void hash_last_chunks(Batch& batch, Lanes& lanes, std::span<Digest32> out) {
  std::vector<Tail> tails;
  tails.reserve(batch.order().size());
  for (size_t i : batch.order()) {
    const uint64_t chunk = batch.chunks(i) - 1;
    const size_t len = batch.input(i).size() - chunk * kChunkLen;
    tails.push_back({chunk, len == 0 ? 0 : (len - 1) / kBlockLen, i});
  }
  sort_by_small_key(tails, kMaxBatchedChunks * kBlocksPerChunk,
                    [](const Tail& t) { return t.chunk * kBlocksPerChunk + t.blocks_before_last; });
  for (size_t begin = 0, end; begin < tails.size(); begin = end) {
    const Tail& first = tails[begin];
    for (end = begin; end < tails.size() && tails[end].chunk == first.chunk &&
                      tails[end].blocks_before_last == first.blocks_before_last;
         ++end) {
      if (first.blocks_before_last > 0) {
        lanes.add(bytes_of(batch.input(tails[end].input)) + first.chunk * kChunkLen,
                  batch.cv_of(tails[end].input, first.chunk));
      }
    }
    lanes.run(first.blocks_before_last, first.chunk, 0, CHUNK_START, 0);
  }
  for (const Tail& t : tails) compress_last_block(batch, t, out);
}

// Each input's tree over its chunks, a level at a time: neighbours are merged in pairs and an odd
// last node is carried up, which makes every left subtree the largest power of two of chunks below
// its whole, as the hasher does. The merges of a level of all inputs run together; those making a
// root run apart, with ROOT.
void merge_chunk_trees(Batch& batch, Lanes& lanes, std::span<Digest32> out) {
  const std::vector<size_t>& order = batch.order();
  std::vector<size_t> nodes(batch.inputs_size());
  for (size_t i : order) nodes[i] = batch.chunks(i);
  Lanes roots;
  for (;;) {
    size_t m = 0;
    for (; m < order.size() && nodes[order[m]] > 1; ++m) {
      const size_t i = order[m];
      if (nodes[i] == 2) {
        roots.add(batch.cv_of(i, 0), out[i].data());
        continue;
      }
      for (size_t j = 0; j + 1 < nodes[i]; j += 2)
        lanes.add(batch.cv_of(i, j), batch.cv_of(i, j / 2));
    }
    if (m == 0) break;
    lanes.run(1, 0, PARENT, 0, 0);
    roots.run(1, 0, PARENT | ROOT, 0, 0);
    for (size_t k = 0; k < m; ++k) {
      size_t& n = nodes[order[k]];
      if (n % 2 == 1)
        std::memcpy(batch.cv_of(order[k], n / 2), batch.cv_of(order[k], n - 1), kCvLen);
      n = (n + 1) / 2;
    }
  }
}

}  // namespace

void blake3_256_many(std::span<const std::string_view> inputs, std::span<Digest32> out) {
  // Inputs too few to fill the lanes, or too long to share them, are hashed alone.
  Batch batch(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs.size() < kMinBatch || chunks_of(inputs[i].size()) > kMaxBatchedChunks) {
      out[i] = blake3_256(inputs[i]);
    } else {
      batch.add(i);
    }
  }
  if (batch.empty()) return;
  batch.lay_out();
  Lanes lanes;
  hash_inner_chunks(batch, lanes);
  hash_last_chunks(batch, lanes, out);
  merge_chunk_trees(batch, lanes, out);
}

#else

void blake3_256_many(std::span<const std::string_view> inputs, std::span<Digest32> out) {
  for (size_t i = 0; i < inputs.size(); ++i) out[i] = blake3_256(inputs[i]);
}

#endif

}  // namespace zirm::codec
