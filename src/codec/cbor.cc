#include "codec/cbor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "common/hash_key.h"
#include "common/text.h"
#include "common/utf8.h"

namespace zirm::codec {

// --- Writer primitives ---

void put_head(std::string& out, uint8_t major, uint64_t arg) {
  const uint8_t m = static_cast<uint8_t>(major << 5);
  if (arg < 24) {
    out.push_back(static_cast<char>(m | arg));
    return;
  }
  // Argument widths 1, 2, 4, 8 bytes for additional information 24..27.
  char buf[9];
  size_t width;
  uint8_t ai;
  if (arg < 0x100) {
    width = 1, ai = 24;
  } else if (arg < 0x10000) {
    width = 2, ai = 25;
  } else if (arg < 0x100000000) {
    width = 4, ai = 26;
  } else {
    width = 8, ai = 27;
  }
  buf[0] = static_cast<char>(m | ai);
  for (size_t i = 0; i < width; ++i) {
    buf[width - i] = static_cast<char>(arg >> (8 * i));
  }
  out.append(buf, width + 1);
}

void put_text(std::string& out, std::string_view text) {
  put_head(out, 3, text.size());
  out.append(text);
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_head(out, 2, bytes.size());
  out.append(bytes);
}

void put_link(std::string& out, const ContentId& id) {
  if (id.version == CidVersion::V1 && id.codec < 0x80 && id.hash_code < 0x80 &&
      id.digest_size == kDigestSize) {
    // Nearly every link names a profile identifier: one-byte varints and a 32-byte digest, so the
    // whole item has a fixed layout (tag 42, a 37-byte byte string of 0x00 and the binary form).
    char item[9 + kDigestSize] = {'\xd8',
                                  '\x2a',
                                  '\x58',
                                  '\x25',
                                  '\x00',
                                  '\x01',
                                  static_cast<char>(id.codec),
                                  static_cast<char>(id.hash_code),
                                  static_cast<char>(kDigestSize)};
    std::memcpy(item + 9, id.digest.data(), kDigestSize);
    out.append(item, sizeof item);
    return;
  }
  // The binary form is written in place after a two-byte byte-string head; its length is only
  // known afterwards, and a form shorter than 23 bytes takes a one-byte head instead.
  const size_t head = out.size() + 2;
  out.append("\xd8\x2a\x58\x00\x00", 5);
  append_cid_binary(id, out);
  const size_t len = out.size() - head - 2;  // content: 0x00 and the binary form
  if (len < 24) {
    out[head] = static_cast<char>(0x40 | len);
    out.erase(head + 1, 1);
  } else {
    out[head + 1] = static_cast<char>(len);  // < 256: the binary form is at most ~90 bytes
  }
}

void put_f64(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  char buf[9];
  buf[0] = static_cast<char>(0xfb);
  for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<char>(bits >> (56 - 8 * i));
  out.append(buf, 9);
}

// --- Acceptance test ---

namespace {

// The encoder reports its refusals as messages, shown in their debug form like the decoder's.
constexpr char kFloatMessage[] = "Msg(\"Float must be a finite number, not Infinity or NaN\")";
constexpr char kStructMessage[] = "Msg(\"Struct value cannot be serialized.\")";
constexpr char kDuplicateKey[] = "Msg(\"Duplicate map key\")";

std::string msg_text(std::string_view msg) {
  std::string s = "Msg(";
  append_debug_quoted(msg, s);
  s += ')';
  return s;
}

std::string byte_field_text(const char* prefix, uint8_t byte) {
  std::string s = prefix;
  append_u64(byte, s);
  s += " }";
  return s;
}

std::string mismatch_text(uint8_t major, uint8_t byte) {
  std::string s = "Mismatch { expect_major: ";
  append_u64(major, s);
  s += ", byte: ";
  append_u64(byte, s);
  s += " }";
  return s;
}

// Returns the empty string when `s` is valid UTF-8, else the failure text.
std::string utf8_failure(const uint8_t* s, size_t n) {
  auto bad = check_utf8(std::string_view(reinterpret_cast<const char*>(s), n));
  if (!bad) return {};
  std::string t = "InvalidUtf8(Utf8Error { valid_up_to: ";
  append_u64(bad->valid_up_to, t);
  t += ", error_len: ";
  if (bad->error_len == 0) {
    t += "None";
  } else {
    t += "Some(";
    append_u64(bad->error_len, t);
    t += ')';
  }
  t += " })";
  return t;
}

// Keyed per process so that colliding keys cannot be prepared in advance.
uint64_t process_seed() {
  static const uint64_t seed = process_hash_key() * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  return seed;
}

inline uint64_t mum(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint64_t key_hash(const uint8_t* s, size_t n, uint64_t seed) {
  uint64_t h = mum(seed ^ n, 0xa0761d6478bd642full);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    h = mum(h ^ w, seed ^ 0xe7037ed1a0b428dbull);
    s += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, s, n);
  return mum(h ^ w, seed ^ 0x8ebc6af09c88c6e3ull);
}

// A binary identifier whose varints all take one byte, with nothing after the digest: version 1,
// any codec and multihash code below 0x80, a digest of at most 64 bytes; or a CIDv0 (the bytes
// 0x12 0x20 and a 32-byte digest). Such bytes always parse, and re-encode to themselves.
inline bool is_plain_identifier(const uint8_t* b, size_t n) {
  if (n == 2 + kDigestSize) {
    if (b[0] == 0x12 && b[1] == kDigestSize) return true;
  }
  return n >= 4 && b[0] == 0x01 && b[1] < 0x80 && b[2] < 0x80 && b[3] <= kMaxDigestSize &&
         n == 4u + b[3];
}

// Map-key order is length first, then bytes: the order of the encoded keys.
inline int compare_keys(const uint8_t* a, size_t an, const uint8_t* b, size_t bn) {
  if (an != bn) return an < bn ? -1 : 1;
  return an == 0 ? 0 : std::memcmp(a, b, an);
}

// The content of a text head at `head` that the checker has already validated.
inline std::string_view key_at(const uint8_t* head) {
  const uint8_t ai = head[0] & 31;
  uint64_t len = ai;
  size_t width = 0;
  if (ai >= 24) {
    width = size_t{1} << (ai - 24);
    len = 0;
    for (size_t i = 0; i < width; ++i) len = len << 8 | head[1 + i];
  }
  return {reinterpret_cast<const char*>(head + 1 + width), static_cast<size_t>(len)};
}

// A stack of key-head offsets of the maps being read, inline while small.
template <class Off>
class OffsetStack {
 public:
  OffsetStack() = default;
  OffsetStack(const OffsetStack&) = delete;
  OffsetStack& operator=(const OffsetStack&) = delete;

  size_t size() const { return size_; }
  const Off* data() const { return data_; }
  void push(Off v) {
    if (size_ == cap_) grow();
    data_[size_++] = v;
  }
  void truncate(size_t n) { size_ = n; }

 private:
  void grow() {
    const size_t cap = cap_ + cap_ / 2;  // 1.5x keeps the slack of a huge map small
    std::unique_ptr<Off[]> fresh(new Off[cap]);
    std::memcpy(fresh.get(), data_, size_ * sizeof(Off));
    heap_ = std::move(fresh);
    data_ = heap_.get();
    cap_ = cap;
  }

  static constexpr size_t kInline = 64;
  Off inline_[kInline];
  std::unique_ptr<Off[]> heap_;
  Off* data_ = inline_;
  size_t size_ = 0;
  size_t cap_ = kInline;
};

// The keys of one map whose keys came out of order, for the exact duplicate check: open addressing
// with linear probing over key-head offsets, with a byte per slot holding seven hash bits (zero:
// empty) so that probing rarely touches the input. The capacity need not be a power of two (slots
// are picked by multiply-shift), so it is clamped to the number of keys the input can still hold.
template <class Off>
class KeySet {
 public:
  // `max_keys`: more keys than this are never inserted; `expected`: keys about to be inserted.
  KeySet(const uint8_t* base, size_t max_keys, size_t expected) : base_(base), max_keys_(max_keys) {
    rehash(expected);
  }

  // Returns false when an equal key is already present.
  bool insert(Off head) {
    const std::string_view k = key_at(base_ + head);
    const uint64_t h = hash(k);
    if ((size_ + 1) * 4 > cap_ * 3) rehash(std::min(size_ * 2, max_keys_));
    const uint8_t tag = static_cast<uint8_t>(0x80 | (h & 0x7f));
    size_t i = slot_of(h);
    for (; tags_[i] != 0; i = i + 1 == cap_ ? 0 : i + 1) {
      if (tags_[i] == tag && key_at(base_ + heads_[i]) == k) return false;
    }
    tags_[i] = tag;
    heads_[i] = head;
    ++size_;
    return true;
  }

 private:
  uint64_t hash(std::string_view k) const {
    return key_hash(reinterpret_cast<const uint8_t*>(k.data()), k.size(), seed_);
  }
  size_t slot_of(uint64_t h) const {
    return static_cast<size_t>((static_cast<unsigned __int128>(h) * cap_) >> 64);
  }

  void rehash(size_t want) {
    want = std::max(want, std::max<size_t>(size_ + 1, 8));
    const size_t cap = want + want / 3 + 1;  // load stays at most 3/4
    std::unique_ptr<uint8_t[]> old_tags = std::move(tags_);
    std::unique_ptr<Off[]> old_heads = std::move(heads_);
    const size_t old_cap = cap_;
    tags_.reset(new uint8_t[cap]());
    heads_.reset(new Off[cap]);
    cap_ = cap;
    for (size_t j = 0; j < old_cap; ++j) {
      if (old_tags[j] == 0) continue;
      size_t i = slot_of(hash(key_at(base_ + old_heads[j])));
      while (tags_[i] != 0) i = i + 1 == cap_ ? 0 : i + 1;
      tags_[i] = old_tags[j];
      heads_[i] = old_heads[j];
    }
  }

  const uint8_t* base_;
  size_t max_keys_;
  uint64_t seed_ = process_seed();
  std::unique_ptr<uint8_t[]> tags_;
  std::unique_ptr<Off[]> heads_;
  size_t cap_ = 0;
  size_t size_ = 0;
};

// One pass over the input in document order. Decode failures stop the pass at once (the first
// one wins); the first encoder failure and any non-canonical form are only noted, since a decode
// failure further on takes precedence over both.
template <class Off>
class Checker {
 public:
  explicit Checker(std::string_view in)
      : base_(reinterpret_cast<const uint8_t*>(in.data())), p_(base_), end_(base_ + in.size()) {}

  Status<CodecError> run() {
    if (!value(kDepthBudget)) return err(CodecError::decode(std::move(failure_)));
    if (p_ != end_) return err(CodecError::decode("TrailingData"));
    if (encode_failure_ != nullptr) return err(CodecError::encode(encode_failure_));
    if (non_canonical_) return err(CodecError::non_canonical());
    return Unit{};
  }

 private:
  bool fail(std::string text) {
    failure_ = std::move(text);
    return false;
  }

  size_t left() const { return static_cast<size_t>(end_ - p_); }

  // Reads the argument of a head whose initial byte (additional information `ai` < 28) has been
  // consumed. A longer form than needed is accepted here and marks the input non-canonical.
  bool read_arg(uint8_t ai, uint64_t* arg) {
    if (ai < 24) {
      *arg = ai;
      return true;
    }
    static constexpr uint64_t kShortestFrom[4] = {24, 0x100, 0x10000, 0x100000000};
    const size_t width = size_t{1} << (ai - 24);
    if (left() < width) return fail("Eof");
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = v << 8 | p_[i];
    p_ += width;
    if (v < kShortestFrom[ai - 24]) non_canonical_ = true;
    *arg = v;
    return true;
  }

  void note_non_finite() {
    if (encode_failure_ == nullptr) {
      encode_failure_ = map_depth_ > 0 ? kStructMessage : kFloatMessage;
    }
  }

  bool value(int budget) {
    if (budget == 0) return fail("DepthLimit");
    --budget;
    if (p_ == end_) return fail("Eof");
    const uint8_t ib = *p_;
    const uint8_t ai = ib & 31;
    if (ai == 31) return fail("IndefiniteSize");
    const uint8_t major = ib >> 5;
    if (major == 7) return simple(ib);
    if (major == 4 || major == 5) {
      // A container takes a second unit while its items are read.
      if (budget == 0) return fail("DepthLimit");
      --budget;
    }
    if (ai >= 28) return fail(mismatch_text(major, ib));
    ++p_;
    uint64_t arg;
    if (!read_arg(ai, &arg)) return false;
    switch (major) {
      case 0:
      case 1:
        return true;
      case 2:
        if (left() < arg) return fail("Eof");
        p_ += arg;
        return true;
      case 3:
        return text(arg);
      case 4:
        for (uint64_t i = 0; i < arg; ++i) {
          if (!value(budget)) return false;
        }
        return true;
      case 5:
        return map(arg, budget);
      default:
        return link(arg);
    }
  }

  bool text(uint64_t len) {
    if (left() < len) return fail("Eof");
    const uint8_t* s = p_;
    p_ += len;
    // Most text is ASCII; only text with other bytes takes the full check.
    uint64_t high = 0;
    size_t i = 0;
    for (; len - i >= 8; i += 8) {
      uint64_t w;
      std::memcpy(&w, s + i, 8);
      high |= w;
    }
    if (i < len) {
      // The last few bytes in one word too: the word ending where the text ends, or for a short
      // text (most keys) the word starting where it starts, its bytes past the text masked off,
      // while the input goes on that far.
      uint64_t w;
      if (len >= 8) {
        std::memcpy(&w, s + len - 8, 8);
        high |= w;
      } else if (static_cast<size_t>(end_ - s) >= 8) {
        std::memcpy(&w, s, 8);
        const uint64_t kept = (uint64_t{1} << (8 * len)) - 1;
        high |=
            w & (std::endian::native == std::endian::little ? kept : ~(~uint64_t{0} >> (8 * len)));
      } else {
        for (; i < len; ++i) high |= s[i];
      }
    }
    if ((high & 0x8080808080808080ull) == 0) return true;
    std::string bad = utf8_failure(s, len);
    if (!bad.empty()) return fail(std::move(bad));
    return true;
  }

  bool simple(uint8_t ib) {
    switch (ib) {
      case 0xf4:
      case 0xf5:
      case 0xf6:
        ++p_;
        return true;
      case 0xfa: {
        if (left() < 5) return fail("Eof");
        uint32_t bits = 0;
        for (int i = 1; i <= 4; ++i) bits = bits << 8 | p_[i];
        p_ += 5;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        // Re-encoding widens it to nine bytes, so even a finite one is not canonical.
        if (std::isfinite(f))
          non_canonical_ = true;
        else
          note_non_finite();
        return true;
      }
      case 0xfb: {
        if (left() < 9) return fail("Eof");
        uint64_t bits = 0;
        for (int i = 1; i <= 8; ++i) bits = bits << 8 | p_[i];
        p_ += 9;
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) note_non_finite();
        return true;
      }
      default:
        return fail(byte_field_text("Unsupported { byte: ", ib));
    }
  }

  bool link(uint64_t tag) {
    if (tag != 42) {
      return fail(
          byte_field_text("TypeMismatch { name: \"CBOR tag\", byte: ", static_cast<uint8_t>(tag)));
    }
    if (p_ == end_) return fail("Eof");
    const uint8_t ib = *p_;
    if ((ib >> 5) != 2) return fail(byte_field_text("Unsupported { byte: ", ib));
    const uint8_t ai = ib & 31;
    if (ai == 31) return fail("IndefiniteSize");
    if (ai >= 28) return fail(mismatch_text(2, ib));
    ++p_;
    uint64_t len;
    if (!read_arg(ai, &len)) return false;
    if (left() < len) return fail("Eof");
    const uint8_t* s = p_;
    p_ += len;
    if (len < 2 || s[0] != 0) return fail(msg_text("Invalid CID"));
    // Nearly every link has the plain shape, which needs neither a parse nor a re-encoding.
    if (is_plain_identifier(s + 1, len - 1)) return true;
    const std::string_view bin(reinterpret_cast<const char*>(s + 1), len - 1);
    size_t consumed = 0;
    auto id = read_cid_binary(bin, &consumed);
    if (!id.ok()) return fail(msg_text("Failed to deserialize CID: " + id.error().detail));
    if (non_canonical_) return true;
    // Re-encoding writes the identifier alone, in its own binary form.
    thread_local std::string scratch;
    scratch.clear();
    append_cid_binary(*id, scratch);
    if (scratch != bin) non_canonical_ = true;
    return true;
  }

  bool map(uint64_t count, int budget) {
    ++map_depth_;
    const size_t first = keys_.size();
    std::unique_ptr<KeySet<Off>> seen;  // set once the keys go out of order
    std::string_view prev;
    for (uint64_t i = 0; i < count; ++i) {
      if (p_ == end_) return fail("Eof");
      const uint8_t ib = *p_;
      const uint8_t ai = ib & 31;
      if ((ib >> 5) != 3) return fail(mismatch_text(3, ib));
      if (ai == 31) return fail("IndefiniteSize");
      if (ai >= 28) return fail(mismatch_text(3, ib));
      const Off head = static_cast<Off>(p_ - base_);
      ++p_;
      uint64_t len;
      if (!read_arg(ai, &len)) return false;
      const uint8_t* k = p_;
      if (!text(len)) return false;
      if (seen) {
        if (!seen->insert(head)) return fail(kDuplicateKey);
      } else {
        const int c = i == 0 ? -1
                             : compare_keys(reinterpret_cast<const uint8_t*>(prev.data()),
                                            prev.size(), k, len);
        if (c == 0) return fail(kDuplicateKey);
        if (c < 0) {
          keys_.push(head);
          prev = std::string_view(reinterpret_cast<const char*>(k), len);
        } else {
          // Out of order: from here on every key is checked against all earlier ones exactly.
          non_canonical_ = true;
          const size_t earlier = keys_.size() - first;
          const size_t max_keys = earlier + 1 + std::min<uint64_t>(count - i - 1, left() / 2);
          seen = std::make_unique<KeySet<Off>>(base_, max_keys, earlier + 1);
          for (size_t j = first; j < keys_.size(); ++j) seen->insert(keys_.data()[j]);
          keys_.truncate(first);
          if (!seen->insert(head)) return fail(kDuplicateKey);
        }
      }
      if (!value(budget)) return false;
    }
    keys_.truncate(first);
    --map_depth_;
    return true;
  }

  const uint8_t* const base_;
  const uint8_t* p_;
  const uint8_t* const end_;
  bool non_canonical_ = false;
  const char* encode_failure_ = nullptr;
  int map_depth_ = 0;
  OffsetStack<Off> keys_;
  std::string failure_;
};

}  // namespace

Status<CodecError> check_canonical(std::string_view bytes) {
  // Key offsets are kept in 32 bits unless the input is too large for them.
  if (bytes.size() < 0xffffffffu) return Checker<uint32_t>(bytes).run();
  return Checker<uint64_t>(bytes).run();
}

CodecResult<ContentId> structured_cid_of(std::string_view bytes) {
  ZIRM_TRY(check_canonical(bytes));
  return structured_cid_unchecked(bytes);
}

}  // namespace zirm::codec
