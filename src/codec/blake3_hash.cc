#include "codec/blake3_hash.h"

#include <blake3.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#if ZIRM_BLAKE3_INTERNALS
extern "C" {
#include <blake3_impl.h>
}
#endif

namespace zirm::codec {

Digest32 blake3_256(const void* data, size_t size) {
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

#if ZIRM_BLAKE3_INTERNALS

namespace {

constexpr size_t kChunkLen = BLAKE3_CHUNK_LEN;
constexpr size_t kBlockLen = BLAKE3_BLOCK_LEN;
constexpr size_t kCvLen = BLAKE3_OUT_LEN;
// An input of more chunks than the widest lanes hold is hashed alone: the hasher fills the lanes
// with its own chunks, where grouping by chunk index would leave its later chunks one to a group.
constexpr size_t kMaxBatchedChunks = 16;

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

Cv iv() {
  Cv cv;
  std::copy(std::begin(IV), std::end(IV), cv.begin());
  return cv;
}

Cv parent_cv(const Cv& left, const Cv& right, uint8_t flags) {
  uint8_t block[kBlockLen];
  store_cv(left, block);
  store_cv(right, block + kCvLen);
  Cv cv = iv();
  blake3_compress_in_place(cv.data(), block, kBlockLen, 0, PARENT | flags);
  return cv;
}

// An input is one chunk when empty.
size_t chunks_of(size_t size) { return size <= kChunkLen ? 1 : (size + kChunkLen - 1) / kChunkLen; }

const uint8_t* bytes_of(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Where each input's last chunk stands, and how many of its blocks come before its last block.
struct Tail {
  uint64_t chunk;
  size_t blocks_before_last;
  size_t input;
};

}  // namespace

void blake3_256_many(std::span<const std::string_view> inputs, std::span<Digest32> out) {
  // The inputs hashed together, most chunks first, and where each one's chunk values begin in
  // `cvs` (indexed by input).
  std::vector<size_t> batched;
  batched.reserve(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    if (inputs.size() == 1 || chunks_of(inputs[i].size()) > kMaxBatchedChunks) {
      out[i] = blake3_256(inputs[i]);
    } else {
      batched.push_back(i);
    }
  }
  if (batched.empty()) return;
  std::stable_sort(batched.begin(), batched.end(), [&](size_t a, size_t b) {
    return chunks_of(inputs[a].size()) > chunks_of(inputs[b].size());
  });
  std::vector<size_t> first_cv(inputs.size());
  size_t total = 0;
  for (size_t i : batched) {
    first_cv[i] = total;
    total += chunks_of(inputs[i].size());
  }
  std::vector<Cv> cvs(total);

  std::vector<const uint8_t*> starts;
  std::vector<uint8_t> lane_out;
  // `blocks` blocks from each of `starts`, all of chunk `chunk`, the first with CHUNK_START and
  // the last with `flags_end`; each chaining value goes to *cv_at(j).
  auto side_by_side = [&](size_t blocks, uint64_t chunk, uint8_t flags_end, auto cv_at) {
    lane_out.resize(starts.size() * kCvLen);
    blake3_hash_many(starts.data(), starts.size(), blocks, IV, chunk, false, 0, CHUNK_START,
                     flags_end, lane_out.data());
    for (size_t j = 0; j < starts.size(); ++j) *cv_at(j) = load_cv(lane_out.data() + j * kCvLen);
  };

  // Every chunk but an input's last is whole and no root: the chunks of index c of all inputs
  // that go on past it (a prefix of `batched`) run together.
  for (size_t c = 0;; ++c) {
    starts.clear();
    while (starts.size() < batched.size() &&
           chunks_of(inputs[batched[starts.size()]].size()) > c + 1) {
      starts.push_back(bytes_of(inputs[batched[starts.size()]]) + c * kChunkLen);
    }
    if (starts.empty()) break;
    side_by_side(kChunkLen / kBlockLen, c, CHUNK_END,
                 [&](size_t j) { return &cvs[first_cv[batched[j]] + c]; });
  }

  // An input's last chunk may be short and ends in a block that may be short, so its blocks but
  // the last run together with those of the last chunks of equal index and length in blocks; the
  // last block is compressed alone, with ROOT when the chunk is the whole input.
  std::vector<Tail> tails;
  tails.reserve(batched.size());
  for (size_t i : batched) {
    const uint64_t chunk = chunks_of(inputs[i].size()) - 1;
    const size_t len = inputs[i].size() - chunk * kChunkLen;
    tails.push_back({chunk, len == 0 ? 0 : (len - 1) / kBlockLen, i});
  }
  std::sort(tails.begin(), tails.end(), [](const Tail& a, const Tail& b) {
    return a.chunk != b.chunk ? a.chunk < b.chunk : a.blocks_before_last < b.blocks_before_last;
  });
  for (size_t begin = 0, end; begin < tails.size(); begin = end) {
    const Tail& first = tails[begin];
    end = begin;
    while (end < tails.size() && tails[end].chunk == first.chunk &&
           tails[end].blocks_before_last == first.blocks_before_last) {
      ++end;
    }
    if (first.blocks_before_last == 0) {
      for (size_t t = begin; t < end; ++t) cvs[first_cv[tails[t].input] + first.chunk] = iv();
      continue;
    }
    starts.clear();
    for (size_t t = begin; t < end; ++t)
      starts.push_back(bytes_of(inputs[tails[t].input]) + first.chunk * kChunkLen);
    side_by_side(first.blocks_before_last, first.chunk, 0,
                 [&](size_t j) { return &cvs[first_cv[tails[begin + j].input] + first.chunk]; });
  }
  for (const Tail& t : tails) {
    const std::string_view input = inputs[t.input];
    const size_t offset = t.chunk * kChunkLen + t.blocks_before_last * kBlockLen;
    uint8_t block[kBlockLen] = {};
    std::memcpy(block, input.data() + offset, input.size() - offset);
    uint8_t flags = CHUNK_END;
    if (t.blocks_before_last == 0) flags |= CHUNK_START;
    if (t.chunk == 0) flags |= ROOT;
    Cv& cv = cvs[first_cv[t.input] + t.chunk];
    blake3_compress_in_place(cv.data(), block, static_cast<uint8_t>(input.size() - offset), t.chunk,
                             flags);
  }

  // Each input's tree over its chunks, as the hasher builds it: a subtree is merged once the
  // chunks after it make one of equal size, and the last chunk is merged with what is left, the
  // last merge being the root.
  for (size_t i : batched) {
    const Cv* chunk_cvs = &cvs[first_cv[i]];
    const size_t n = chunks_of(inputs[i].size());
    std::array<Cv, std::bit_width(kMaxBatchedChunks)> stack;
    size_t depth = 0;
    for (size_t c = 0; c + 1 < n; ++c) {
      Cv cv = chunk_cvs[c];
      for (size_t done = c + 1; done % 2 == 0; done /= 2) cv = parent_cv(stack[--depth], cv, 0);
      stack[depth++] = cv;
    }
    Cv cv = chunk_cvs[n - 1];
    while (depth > 0) {
      --depth;
      cv = parent_cv(stack[depth], cv, depth == 0 ? ROOT : 0);
    }
    store_cv(cv, out[i].data());
  }
}

#else

void blake3_256_many(std::span<const std::string_view> inputs, std::span<Digest32> out) {
  for (size_t i = 0; i < inputs.size(); ++i) out[i] = blake3_256(inputs[i]);
}

#endif

}  // namespace zirm::codec
