/*
 * Builds CborValue trees, decodes them from bytes under a nesting budget, and writes them back so
 * that input can be checked for canonical form. decode_value drives a private Decoder that walks
 * the input with one cursor and keeps the first problem as text in its failure slot. encode_value
 * walks a tree recursively and appends to a string. check_canonical_reference chains the two:
 * input that decodes but does not re-encode to the very same bytes is rejected. Failure texts are
 * fixed formatted strings, so their exact wording is part of what callers see.
 */
#include "codec/cbor_value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <utility>

namespace zirm::codec {

CborValue CborValue::boolean_of(bool b) {
  CborValue v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
// The raw head argument is kept with a sign flag rather than as a signed number, so encode_value
// writes back exactly the major type and argument that were read.
CborValue CborValue::integer(bool negative, uint64_t arg) {
  CborValue v;
  v.kind = Kind::Integer;
  v.negative = negative;
  v.arg = arg;
  return v;
}
CborValue CborValue::float_of(double d) {
  CborValue v;
  v.kind = Kind::Float;
  v.number = d;
  return v;
}
CborValue CborValue::text_of(std::string_view s) {
  CborValue v;
  v.kind = Kind::Text;
  v.text = std::string(s);
  return v;
}
// Byte strings share the text field with text strings; only kind tells them apart.
CborValue CborValue::bytes_of(std::string_view s) {
  CborValue v = text_of(s);
  v.kind = Kind::Bytes;
  return v;
}
CborValue CborValue::list_of(std::vector<CborValue> items) {
  CborValue v;
  v.kind = Kind::List;
  v.items = std::move(items);
  return v;
}
CborValue CborValue::map_of(std::vector<std::string> keys, std::vector<CborValue> values) {
  CborValue v;
  v.kind = Kind::Map;
  v.keys = std::move(keys);
  v.items = std::move(values);
  return v;
}
CborValue CborValue::link_of(const ContentId& id) {
  CborValue v;
  v.kind = Kind::Link;
  v.link = id;
  return v;
}

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// std::str::from_utf8, step by step: the failure text, or empty when valid.
std::string utf8_check(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t start = i;
    const uint8_t first = s[i];
    auto fail = [&](int error_len) {
      return "InvalidUtf8(Utf8Error { valid_up_to: " + num(start) + ", error_len: " +
             (error_len == 0 ? std::string("None") : "Some(" + num(error_len) + ")") + " })";
    };
    if (first < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes 0x80 to 0xc1 and 0xf5 and above get width 0 and fail with error_len 1.
    const int width = first >= 0xc2 && first <= 0xdf   ? 2
                      : first >= 0xe0 && first <= 0xef ? 3
                      : first >= 0xf0 && first <= 0xf4 ? 4
                                                       : 0;
    if (width == 0) return fail(1);
    if (++i >= n) return fail(0);
    const uint8_t second = s[i];
    bool second_ok;
    if (width == 2) {
      second_ok = (second & 0xc0) == 0x80;
    } else if (width == 3) {
      // The narrowed second-byte ranges reject overlong forms (after e0 or f0), surrogates (after
      // ed) and code points past U+10FFFF (after f4).
      second_ok = (first == 0xe0 && second >= 0xa0 && second <= 0xbf) ||
                  (first >= 0xe1 && first <= 0xec && second >= 0x80 && second <= 0xbf) ||
                  (first == 0xed && second >= 0x80 && second <= 0x9f) ||
                  (first >= 0xee && second >= 0x80 && second <= 0xbf);
    } else {
      second_ok = (first == 0xf0 && second >= 0x90 && second <= 0xbf) ||
                  (first >= 0xf1 && first <= 0xf3 && second >= 0x80 && second <= 0xbf) ||
                  (first == 0xf4 && second >= 0x80 && second <= 0x8f);
    }
    if (!second_ok) return fail(1);
    for (int k = 2; k < width; ++k) {
      if (++i >= n) return fail(0);
      // k counts the bytes already accepted, so "\xe2\x82A" reports error_len Some(2).
      if ((s[i] & 0xc0) != 0x80) return fail(k);
    }
    ++i;
  }
  return {};
}

std::string mismatch(int major, uint8_t byte) {
  return "Mismatch { expect_major: " + num(major) + ", byte: " + num(byte) + " }";
}
std::string unsupported(uint8_t byte) { return "Unsupported { byte: " + num(byte) + " }"; }
std::string msg(const std::string& m) { return "Msg(\"" + m + "\")"; }  // messages need no escapes

class Decoder {
 public:
  Decoder(std::string_view in, int budget) : in_(in), units_(budget) {}

  // The budget limits nesting depth, not total size, because each unit is given back on return. A
  // list or map costs one more unit through take_unit. Example: budget 2 decodes [] but fails [1]
  // with DepthLimit; budget 3 decodes [1].
  bool value(CborValue* out) {
    if (units_ == 0) return fail("DepthLimit");
    --units_;
    const bool ok = value_inner(out);
    ++units_;
    return ok;
  }

  size_t pos() const { return pos_; }
  // Returned by reference so decode_value can move the text out.
  std::string& failure() { return failure_; }

 private:
  bool fail(std::string s) {
    failure_ = std::move(s);
    return false;
  }

  // Consumes a head of the given major type; any argument width is accepted.
  bool head(int major, uint64_t* arg) {
    // Callers have already checked that pos_ is inside the input. Additional-info values 24 to 27
    // select 1, 2, 4 or 8 argument bytes. Because non-minimal widths pass here,
    // check_canonical_reference must catch them by re-encoding.
    const uint8_t ib = static_cast<uint8_t>(in_[pos_++]);
    const int ai = ib & 31;
    // 28 to 30 are reserved. 31 was turned away before this call.
    if (ai >= 28) return fail(mismatch(major, ib));
    if (ai < 24) {
      *arg = static_cast<uint64_t>(ai);
      return true;
    }
    const size_t width = size_t{1} << (ai - 24);
    if (in_.size() - pos_ < width) return fail("Eof");
    *arg = 0;
    for (size_t i = 0; i < width; ++i) *arg = *arg << 8 | static_cast<uint8_t>(in_[pos_++]);
    return true;
  }

  bool content(uint64_t len, std::string* out) {
    // The unsigned difference cannot wrap because pos_ never passes the input size.
    if (in_.size() - pos_ < len) return fail("Eof");
    *out = std::string(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  bool text(uint64_t len, std::string* out) {
    if (!content(len, out)) return false;
    std::string bad = utf8_check(*out);
    return bad.empty() ? true : fail(std::move(bad));
  }

  bool take_unit() {
    if (units_ == 0) return fail("DepthLimit");
    --units_;
    return true;
  }

  bool value_inner(CborValue* out) {
    if (pos_ >= in_.size()) return fail("Eof");
    const uint8_t ib = static_cast<uint8_t>(in_[pos_]);
    // Tested before the major type, so an indefinite length of any major type, and the 0xff break
    // byte, fail the same way.
    if ((ib & 31) == 31) return fail("IndefiniteSize");
    const int major = ib >> 5;
    uint64_t arg = 0;
    switch (major) {
      case 0:
      case 1:
        if (!head(major, &arg)) return false;
        *out = CborValue::integer(major == 1, arg);
        return true;
      case 2:
        out->kind = CborValue::Kind::Bytes;
        return head(major, &arg) && content(arg, &out->text);
      case 3:
        out->kind = CborValue::Kind::Text;
        return head(major, &arg) && text(arg, &out->text);
      case 4: {
        if (!take_unit()) return false;
        out->kind = CborValue::Kind::List;
        bool ok = head(major, &arg);
        for (uint64_t i = 0; ok && i < arg; ++i) {
          out->items.emplace_back();
          // The loop stops at the first failing item, leaving the items read so far in out.
          ok = value(&out->items.back());
        }
        // The unit taken for the container is returned on failure too.
        ++units_;
        return ok;
      }
      case 5: {
        if (!take_unit()) return false;
        out->kind = CborValue::Kind::Map;
        const bool ok = head(major, &arg) && map_entries(arg, out);
        ++units_;
        return ok;
      }
      case 6:
        return head(major, &arg) && link(arg, out);
      default:
        return simple(ib, out);
    }
  }

  // Keys must be definite-length text strings. A repeated key fails, even when its value is never
  // read.
  bool map_entries(uint64_t count, CborValue* out) {
    std::set<std::string> seen;
    for (uint64_t i = 0; i < count; ++i) {
      if (pos_ >= in_.size()) return fail("Eof");
      const uint8_t kb = static_cast<uint8_t>(in_[pos_]);
      if ((kb >> 5) != 3) return fail(mismatch(3, kb));
      if ((kb & 31) == 31) return fail("IndefiniteSize");
      uint64_t len;
      std::string key;
      if (!head(3, &len) || !text(len, &key)) return false;
      if (!seen.insert(key).second) return fail(msg("Duplicate map key"));
      out->keys.push_back(std::move(key));
      out->items.emplace_back();
      if (!value(&out->items.back())) return false;
    }
    return true;
  }

  bool link(uint64_t tag, CborValue* out) {
    if (tag != 42) {
      // The tag is reported as its low eight bits under the field name byte.
      return fail("TypeMismatch { name: \"CBOR tag\", byte: " + num(tag & 0xff) + " }");
    }
    if (pos_ >= in_.size()) return fail("Eof");
    const uint8_t b = static_cast<uint8_t>(in_[pos_]);
    if ((b >> 5) != 2) return fail(unsupported(b));
    if ((b & 31) == 31) return fail("IndefiniteSize");
    uint64_t len;
    std::string bytes;
    if (!head(2, &len) || !content(len, &bytes)) return false;
    // Payload must be a zero byte followed by a non-empty binary identifier, which read_cid_binary
    // parses.
    if (bytes.size() < 2 || bytes[0] != 0) return fail(msg("Invalid CID"));
    size_t consumed = 0;
    auto id = read_cid_binary(std::string_view(bytes).substr(1), &consumed);
    if (!id.ok()) return fail(msg("Failed to deserialize CID: " + id.error().detail));
    *out = CborValue::link_of(*id);
    return true;
  }

  bool simple(uint8_t ib, CborValue* out) {
    // The initial byte has not been consumed yet, which is why the float check needs width + 1
    // bytes.
    const size_t left = in_.size() - pos_;
    if (ib == 0xf4 || ib == 0xf5) {
      *out = CborValue::boolean_of(ib == 0xf5);
      ++pos_;
      return true;
    }
    if (ib == 0xf6) {
      *out = CborValue::null();
      ++pos_;
      return true;
    }
    if (ib == 0xfa || ib == 0xfb) {
      const size_t width = ib == 0xfa ? 4 : 8;
      if (left < width + 1) return fail("Eof");
      uint64_t bits = 0;
      // Float bits are read big-endian, then reinterpreted. A 32-bit value is widened to double,
      // which keeps its value exactly.
      for (size_t i = 1; i <= width; ++i) bits = bits << 8 | static_cast<uint8_t>(in_[pos_ + i]);
      pos_ += width + 1;
      if (width == 4) {
        float f;
        const auto b32 = static_cast<uint32_t>(bits);
        std::memcpy(&f, &b32, 4);
        *out = CborValue::float_of(static_cast<double>(f));
      } else {
        double d;
        std::memcpy(&d, &bits, 8);
        *out = CborValue::float_of(d);
      }
      return true;
    }
    // Every other simple value or float width lands here, including 0xf7 and half-precision 0xf9.
    return fail(unsupported(ib));
  }

  std::string_view in_;
  size_t pos_ = 0;
  int units_;
  std::string failure_;
};

}  // namespace

CodecResult<CborValue> decode_value(std::string_view bytes, int budget) {
  Decoder d(bytes, budget);
  CborValue v;
  if (!d.value(&v)) return err(CodecError::decode(std::move(d.failure())));
  // The input must hold exactly one value. Empty input fails earlier with Eof.
  if (d.pos() != bytes.size()) return err(CodecError::decode("TrailingData"));
  return v;
}

Status<CodecError> encode_value(const CborValue& v, std::string& out) {
  using Kind = CborValue::Kind;
  switch (v.kind) {
    case Kind::Null:
      put_null(out);
      break;
    case Kind::Bool:
      put_bool(out, v.boolean);
      break;
    case Kind::Integer:
      put_head(out, v.negative ? 1 : 0, v.arg);
      break;
    case Kind::Float:
      // A NaN nested in a list returns this error, but inside a map it becomes the map's own
      // message.
      if (!std::isfinite(v.number)) {
        return err(
            CodecError::encode("Msg(\"Float must be a finite number, not Infinity or NaN\")"));
      }
      put_f64(out, v.number);
      break;
    case Kind::Text:
      put_text(out, v.text);
      break;
    case Kind::Bytes:
      put_bytes(out, v.text);
      break;
    case Kind::List:
      put_array_head(out, v.items.size());
      for (const CborValue& item : v.items) ZIRM_TRY(encode_value(item, out));
      break;
    case Kind::Map: {
      // Each entry on its own, then written in the order of the encoded keys.
      struct Entry {
        std::string key, bytes;
      };
      std::vector<Entry> entries;
      for (size_t i = 0; i < v.keys.size(); ++i) {
        Entry e;
        put_text(e.key, v.keys[i]);
        // Each entry's bytes start with its encoded key, so after sorting the output is just the
        // concatenation.
        e.bytes = e.key;
        if (!encode_value(v.items[i], e.bytes).ok()) {
          return err(CodecError::encode("Msg(\"Struct value cannot be serialized.\")"));
        }
        entries.push_back(std::move(e));
      }
      // Sorting by encoded key bytes puts shorter keys first because the head carries the length:
      // "b" (61 62) precedes "aa" (62 61 61).
      std::sort(entries.begin(), entries.end(),
                [](const Entry& a, const Entry& b) { return a.key < b.key; });
      put_map_head(out, entries.size());
      for (const Entry& e : entries) out += e.bytes;
      break;
    }
    case Kind::Link:
      put_link(out, v.link);
      break;
  }
  return Unit{};
}

Status<CodecError> check_canonical_reference(std::string_view bytes) {
  // The decoder accepts some forms that encode_value does not produce, such as map keys out of
  // encoded order. The byte comparison below rejects them.
  ZIRM_ASSIGN_OR_RETURN(const CborValue v, decode_value(bytes));
  std::string out;
  ZIRM_TRY(encode_value(v, out));
  if (out != bytes) return err(CodecError::non_canonical());
  return Unit{};
}

}  // namespace zirm::codec
