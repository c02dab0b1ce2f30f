#include "json/canonical.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/utf8.h"
#include "json/escape_scan.h"
#include "json/reader.h"

namespace zirm::json {

namespace {

// The steps both passes over a value take alike: the dispatch on a value's first byte, the
// literals, the integers they are sure of, and arrays. `Self` supplies string() and object(depth),
// and what each step gives the output: space() skips white space where the text may hold it,
// emit() and put() write what was read (the scan checks and writes nothing, so its hooks are empty
// and vanish). Each step returns false as soon as the text leaves the recognised form.
template <class Self>
class CompactSteps {
 protected:
  explicit CompactSteps(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), n_(bytes.size()) {}

  Self& self() { return static_cast<Self&>(*this); }

  bool value(int depth) {
    if (i_ >= n_) return false;
    switch (p_[i_]) {
      case '"': {
        bool escaped = false;
        return self().string(&escaped);
      }
      case '{':
        return self().object(depth + 1);
      case '[':
        return array(depth + 1);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) {
    if (n_ - i_ < word.size() || std::memcmp(p_ + i_, word.data(), word.size()) != 0) return false;
    self().emit(word.data(), word.size());
    i_ += word.size();
    return true;
  }

  // Only the integers the writer gives back unchanged for sure: no sign on zero, at most 18
  // digits, so that the value fits 64 bits either way. Anything else is left to the full reader.
  bool number() {
    size_t i = i_;
    if (p_[i] == '-') ++i;
    if (i >= n_ || p_[i] < '0' || p_[i] > '9') return false;
    const size_t first = i;
    if (p_[i] == '0') {
      if (i != i_) return false;  // -0
      ++i;
    } else {
      while (i < n_ && p_[i] >= '0' && p_[i] <= '9') ++i;
      if (i - first > 18) return false;
    }
    if (i < n_ && (p_[i] == '.' || p_[i] == 'e' || p_[i] == 'E' || (p_[i] >= '0' && p_[i] <= '9')))
      return false;
    self().emit(reinterpret_cast<const char*>(p_ + i_), i - i_);
    i_ = i;
    return true;
  }

  bool array(int depth) {
    if (depth > kCompactDepth) return false;
    self().put('[');
    ++i_;
    self().space();
    if (i_ < n_ && p_[i_] == ']') {
      ++i_;
      self().put(']');
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      self().space();
      if (i_ >= n_) return false;
      if (p_[i_] == ']') {
        ++i_;
        self().put(']');
        return true;
      }
      if (p_[i_] != ',') return false;
      ++i_;
      self().put(',');
      self().space();
    }
  }

  // From p_[i], the position of the first byte a string must escape, or n_ when there is none;
  // *high is set when a byte above 0x7f comes before it. With kCopy, the bytes before it are also
  // copied to `out`, which must have room for n_ - i bytes (a block is stored whole only where as
  // many input bytes remain). Where the processor allows, escapes the compact form keeps as they
  // are may be passed over and copied too (whose bytes are then their own form), adding their
  // number to *kept.
  template <bool kCopy>
  size_t plain_run(size_t i, char* out, bool* high, size_t* kept) {
#if defined(ZIRM_WIDE_ESCAPES)
    if (has_wide_escapes()) return plain_run_wide<kCopy>(p_, i, n_, out, high, kept);
#endif
    bool h = false;
#if defined(__SSE2__)
    while (n_ - i >= 16) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_ + i));
      if constexpr (kCopy) _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);
      const unsigned mask = escape_mask16(w);
      const unsigned top_bits = static_cast<unsigned>(_mm_movemask_epi8(w));
      if (mask != 0) {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(mask));
        h |= (top_bits & ((1u << k) - 1)) != 0;
        i += k;
        out += k;
        break;
      }
      h |= top_bits != 0;
      i += 16;
      out += 16;
    }
#endif
    while (i < n_) {
      const unsigned char c = p_[i];
      if (c < 0x20 || c == '"' || c == '\\') break;
      h |= c >= 0x80;
      if constexpr (kCopy) *out++ = static_cast<char>(c);
      ++i;
    }
    if (h) *high = true;
    return i;
  }

  const unsigned char* p_;
  size_t n_;
  size_t i_ = 0;
};

// Whether a text already is in compact form, reading it once and writing nothing.
class CompactScan : CompactSteps<CompactScan> {
  friend class CompactSteps<CompactScan>;

 public:
  explicit CompactScan(std::string_view bytes) : CompactSteps(bytes) {}

  bool at_end() const { return i_ == n_; }

  // The outermost value; the members asked for are looked up only at this level.
  bool top(std::span<const std::string_view> keys, CompactTop& found) {
    if (i_ < n_ && p_[i_] == '{') {
      found.object = true;
      return object(1, keys, found.members);
    }
    found.object = false;
    return value(0);
  }

 private:
  void space() {}
  void emit(const char*, size_t) {}
  void put(char) {}
  bool object(int depth) { return object(depth, {}, {}); }

  // A string at p_[i_] == '"' whose escapes are exactly those write_escaped_str writes: a short
  // escape for '"', '\\' and the five control characters that have one, \u00xx in lower-case hex
  // for the other control characters. Every run between escapes is valid UTF-8, which is the same
  // as the decoded text being valid UTF-8, since every escape stands for one ASCII character (and
  // a run checked with kept escapes in it is valid exactly when the parts between them are).
  bool string(bool* escaped) {
    if (i_ >= n_ || p_[i_] != '"') return false;
    size_t i = i_ + 1;
    size_t run = i;
    for (;;) {
      bool high = false;
      size_t kept = 0;
      i = plain_run<false>(i, nullptr, &high, &kept);
      if (kept != 0) *escaped = true;
      if (i >= n_) return false;
      if (high && !is_utf8(std::string_view(reinterpret_cast<const char*>(p_ + run), i - run)))
        return false;
      const unsigned char c = p_[i++];
      if (c == '"') {
        i_ = i;
        return true;
      }
      if (c != '\\' || i >= n_) return false;  // a raw control character, or a cut escape
      *escaped = true;
      switch (p_[i++]) {
        case '"':
        case '\\':
        case 'b':
        case 't':
        case 'n':
        case 'f':
        case 'r':
          break;
        case 'u': {
          if (n_ - i < 4 || p_[i] != '0' || p_[i + 1] != '0') return false;
          const unsigned char hi = p_[i + 2], lo = p_[i + 3];
          int low = lo >= '0' && lo <= '9' ? lo - '0' : lo >= 'a' && lo <= 'f' ? lo - 'a' + 10 : -1;
          if ((hi != '0' && hi != '1') || low < 0) return false;
          const int code = (hi - '0') * 16 + low;
          if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
            return false;
          i += 4;
          break;
        }
        default:
          return false;
      }
      run = i;
    }
  }

  // An object whose keys have no escapes and ascend strictly (so none repeats). At the top level,
  // the text of each member whose key is asked for is reported.
  bool object(int depth, std::span<const std::string_view> keys,
              std::span<std::optional<std::string_view>> members) {
    if (depth > kCompactDepth) return false;
    ++i_;
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      return true;
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      const size_t key_start = i_ + 1;
      bool escaped = false;
      if (!string(&escaped) || escaped) return false;
      const std::string_view key(reinterpret_cast<const char*>(p_ + key_start), i_ - 1 - key_start);
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (i_ >= n_ || p_[i_] != ':') return false;
      ++i_;
      size_t asked = keys.size();
      for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] == key) asked = k;
      }
      const size_t value_start = i_;
      if (!value(depth)) return false;
      if (asked < keys.size()) {
        members[asked] =
            std::string_view(reinterpret_cast<const char*>(p_ + value_start), i_ - value_start);
      }
      if (i_ >= n_) return false;
      if (p_[i_] == '}') {
        ++i_;
        return true;
      }
      if (p_[i_] != ',') return false;
      ++i_;
    }
  }
};

}  // namespace

std::optional<std::string_view> plain_string(std::string_view compact_value) {
  if (compact_value.size() < 2 || compact_value.front() != '"' ||
      compact_value.find('\\') != std::string_view::npos)
    return std::nullopt;
  return compact_value.substr(1, compact_value.size() - 2);
}

bool is_compact_text(std::string_view bytes, std::span<const std::string_view> keys,
                     CompactTop& found) {
  if (found.members.size() != keys.size()) return false;
  for (auto& m : found.members) m.reset();
  CompactScan scan(bytes);
  return scan.top(keys, found) && scan.at_end();
}

}  // namespace zirm::json

namespace zirm::json {

namespace {

// Rewrites a JSON value in compact form as it goes. The form is never longer than the text it is
// written from (white space goes, an escape is written in at most its own length, members only
// change places), so the output buffer is sized once to the input and every write, a whole block
// of 16 or 64 bytes included, stays behind the end of what has been read.
class CompactWriter : CompactSteps<CompactWriter> {
  friend class CompactSteps<CompactWriter>;

 public:
  // `out` has room for the text's size and 16 bytes.
  CompactWriter(std::string_view text, size_t max_string, char* out)
      : CompactSteps(text), max_string_(max_string), o_(out) {}

  bool top(std::span<const std::string_view> keys, CompactTop& found) {
    skip_space();
    found.object = i_ < n_ && p_[i_] == '{';
    if (!found.object) {
      if (!value(0)) return false;
    } else {
      if (!object(1)) return false;
      // The outermost object's members are the first on the stack, in their final places.
      for (const Member& m : members_) {
        for (size_t k = 0; k < keys.size(); ++k) {
          if (keys[k] == m.key) {
            const size_t at = m.begin + m.key.size() + 3;  // past "key":
            found.members[k] = std::string_view(o_ + at, m.end - at);
          }
        }
      }
    }
    skip_space();
    return i_ == n_;
  }
  size_t written() const { return d_; }

 private:
  struct Member {
    std::string_view key;  // as it appears in the input (it has no escape)
    size_t begin;          // where "key":value starts in the output
    size_t end;
  };

  void skip_space() {
    while (i_ < n_ && is_json_space(static_cast<char>(p_[i_]))) ++i_;
  }
  void space() { skip_space(); }
  void emit(const char* from, size_t n) {
    std::memcpy(o_ + d_, from, n);
    d_ += n;
  }
  void put(char c) { o_[d_++] = c; }

  // The writer's form of one decoded ASCII character.
  void put_ascii(unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char* o = o_ + d_;
    char letter = 0;
    switch (c) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\t':
        letter = 't';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\r':
        letter = 'r';
        break;
      default:
        break;
    }
    if (letter != 0) {
      o[0] = '\\';
      o[1] = letter;
      d_ += 2;
    } else if (c < 0x20) {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      std::memcpy(o, u, 6);
      d_ += 6;
    } else {
      o[0] = static_cast<char>(c);
      d_ += 1;
    }
  }

  bool hex4(uint32_t* v) {
    if (n_ - i_ < 4) return false;
    uint32_t acc = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = p_[i_ + k];
      int h = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (h < 0) return false;
      acc = (acc << 4) | static_cast<uint32_t>(h);
    }
    i_ += 4;
    *v = acc;
    return true;
  }

  // A string at p_[i_] == '"', written in the writer's form; *escaped tells whether the input had
  // any escape. Runs between escapes must be valid UTF-8 (the decoded text then is; a run may hold
  // kept escapes, which split no sequence), and the decoded text at most max_string_ bytes long.
  bool string(bool* escaped) {
    if (i_ >= n_ || p_[i_] != '"') return false;
    o_[d_++] = '"';
    size_t i = i_ + 1;
    size_t run = i;
    size_t decoded = 0;
    for (;;) {
      bool high = false;
      size_t kept = 0;
      const size_t end = plain_run<true>(i, o_ + d_, &high, &kept);
      d_ += end - i;
      i = end;
      if (kept != 0) *escaped = true;
      if (i >= n_) return false;
      if (high && !is_utf8(std::string_view(reinterpret_cast<const char*>(p_ + run), i - run)))
        return false;
      decoded += i - run - kept;  // each kept escape decodes to one byte
      const unsigned char c = p_[i++];
      if (c == '"') {
        o_[d_++] = '"';
        i_ = i;
        return decoded <= max_string_;
      }
      if (c != '\\' || i >= n_) return false;
      *escaped = true;
      const unsigned char e = p_[i++];
      unsigned char plain = 0;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          plain = e;
          break;
        case 'b':
          plain = '\b';
          break;
        case 't':
          plain = '\t';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'r':
          plain = '\r';
          break;
        case 'u': {
          i_ = i;
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xd800 && cp <= 0xdfff) {
            uint32_t lo;
            if (cp > 0xdbff || n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') return false;
            i_ += 2;
            if (!hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            cp = (((cp - 0xd800) << 10) | (lo - 0xdc00)) + 0x10000;
          }
          i = i_;
          if (cp < 0x80) {
            plain = static_cast<unsigned char>(cp);
            break;
          }
          const size_t bytes = put_utf8(cp, o_ + d_);
          d_ += bytes;
          decoded += bytes;
          run = i;
          continue;
        }
        default:
          return false;
      }
      put_ascii(plain);
      decoded += 1;
      run = i;
    }
  }

  // Members are written as they come, then put in key order if they did not come in it.
  bool object(int depth) {
    if (depth > kCompactDepth) return false;
    const size_t base = members_.size();
    const size_t open = d_;
    o_[d_++] = '{';
    ++i_;
    skip_space();
    if (i_ < n_ && p_[i_] == '}') {
      ++i_;
      o_[d_++] = '}';
      return true;
    }
    bool ordered = true;
    for (;;) {
      if (i_ >= n_ || p_[i_] != '"') return false;
      const size_t key_in = i_ + 1;
      const size_t begin = d_;
      bool escaped = false;
      if (!string(&escaped) || escaped) return false;
      const std::string_view key(reinterpret_cast<const char*>(p_ + key_in), i_ - 1 - key_in);
      if (members_.size() > base && !(members_[members_.size() - 1].key < key)) ordered = false;
      skip_space();
      if (i_ >= n_ || p_[i_] != ':') return false;
      ++i_;
      o_[d_++] = ':';
      skip_space();
      // The member is recorded before its value is written, whose own members go above it.
      const size_t slot = members_.size();
      members_.push_back(Member{key, begin, 0});
      if (!value(depth)) return false;
      members_[slot].end = d_;
      skip_space();
      if (i_ >= n_) return false;
      if (p_[i_] == '}') {
        ++i_;
        break;
      }
      if (p_[i_] != ',') return false;
      ++i_;
      o_[d_++] = ',';
      skip_space();
    }
    o_[d_++] = '}';
    const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!ordered) {
      std::sort(first, members_.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
      for (auto m = first; m + 1 != members_.end(); ++m) {
        if (m->key == (m + 1)->key) return false;  // the reader keeps only the last
      }
      scratch_.assign(o_ + open + 1, d_ - 1 - (open + 1));
      size_t at = open + 1;
      for (auto m = first; m != members_.end(); ++m) {
        if (m != first) o_[at++] = ',';
        const size_t size = m->end - m->begin;
        std::memcpy(o_ + at, scratch_.data() + (m->begin - (open + 1)), size);
        m->begin = at;
        m->end = at + size;
        at += size;
      }
    }
    // Only the outermost object's members are looked at afterwards.
    if (depth > 1) members_.resize(base);
    return true;
  }

  size_t max_string_;
  char* o_;
  size_t d_ = 0;
  std::vector<Member> members_;
  std::string scratch_;
};

}  // namespace

bool compact_text_into(std::string_view text, size_t max_string,
                       std::span<const std::string_view> keys, char* out, size_t& written,
                       CompactTop& found) {
  if (found.members.size() != keys.size()) return false;
  for (auto& m : found.members) m.reset();
  CompactWriter writer(text, max_string, out);
  if (!writer.top(keys, found)) return false;
  written = writer.written();
  return true;
}

}  // namespace zirm::json
