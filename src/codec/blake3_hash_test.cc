#include "codec/blake3_hash.h"

#include <blake3.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zirm::codec {
namespace {

// Lengths on each side of a block, a chunk, a power of two of chunks, and the number of chunks
// past which an input is hashed alone.
constexpr size_t kLengths[] = {0,     1,     63,    64,    65,    127,   128,   1023,  1024,
                               1025,  1087,  1088,  2047,  2048,  2049,  3071,  3072,  3073,
                               4095,  4096,  4097,  5120,  7169,  8191,  8192,  8193,  15359,
                               15360, 15361, 16383, 16384, 16385, 17408, 32768, 32769, 65537};

// Every length up to one chunk and a little past it, against the library's own incremental
// hasher, fed one byte at a time so that it takes none of the one-chunk road.
TEST(Blake3, ShortInputsMatchTheIncrementalHasher) {
  std::mt19937_64 rng(5);
  std::string data(1100, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  for (size_t length = 0; length <= data.size(); ++length) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (size_t i = 0; i < length; ++i) blake3_hasher_update(&hasher, &data[i], 1);
    Digest32 expected;
    blake3_hasher_finalize(&hasher, expected.data(), expected.size());
    ASSERT_EQ(blake3_256(std::string_view(data).substr(0, length)), expected) << length;
  }
}

TEST(Blake3Many, EachDigestIsThatOfItsInputAlone) {
  std::mt19937_64 rng(30);
  std::vector<std::string> pool;
  for (size_t length : kLengths) {
    for (int copy = 0; copy < 2; ++copy) {
      std::string s(length, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      pool.push_back(std::move(s));
    }
  }
  for (size_t batch = 1; batch <= 40; ++batch) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::string_view> inputs;
      for (size_t i = 0; i < batch; ++i) inputs.push_back(pool[rng() % pool.size()]);
      std::vector<Digest32> out(batch);
      blake3_256_many(inputs, out);
      for (size_t i = 0; i < batch; ++i) {
        SCOPED_TRACE(testing::Message() << "batch " << batch << ", length " << inputs[i].size());
        EXPECT_EQ(out[i], blake3_256(inputs[i]));
      }
    }
  }
}

TEST(Blake3Many, EveryLengthInOneBatch) {
  std::mt19937_64 rng(7);
  std::vector<std::string> data;
  for (size_t length : kLengths) {
    std::string s(length, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    data.push_back(std::move(s));
  }
  std::vector<std::string_view> inputs(data.begin(), data.end());
  std::vector<Digest32> out(inputs.size());
  blake3_256_many(inputs, out);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i].size());
    EXPECT_EQ(out[i], blake3_256(inputs[i]));
  }
  blake3_256_many({}, {});  // nothing to hash
}

}  // namespace
}  // namespace zirm::codec
