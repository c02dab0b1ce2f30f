// A generic DAG-CBOR value tree with a literal decoder and canonical encoder. It is the reference
// that check_canonical must agree with (tests and the fuzzer compare the two); production code
// checks bytes with check_canonical, which never builds a tree.
#ifndef ZIRM_CODEC_CBOR_VALUE_H_
#define ZIRM_CODEC_CBOR_VALUE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/cbor.h"
#include "codec/cid.h"
#include "codec/codec_error.h"
#include "common/result.h"

namespace zirm::codec {

// A plain value; copying copies the whole tree.
struct CborValue {
  enum class Kind : uint8_t { Null, Bool, Integer, Float, Text, Bytes, List, Map, Link };
  Kind kind = Kind::Null;
  bool boolean = false;
  // Integer: the value is `arg` when !negative, else -1 - arg (so -2^64 .. 2^64-1).
  bool negative = false;
  uint64_t arg = 0;
  double number = 0;
  std::string text;               // Text, Bytes; UTF-8 for Text
  std::vector<std::string> keys;  // Map: keys[i] belongs to items[i], in input order
  std::vector<CborValue> items;   // List items, Map values
  ContentId link;

  static CborValue null() { return {}; }
  static CborValue boolean_of(bool b);
  static CborValue integer(bool negative, uint64_t arg);
  static CborValue float_of(double d);
  static CborValue text_of(std::string_view s);
  static CborValue bytes_of(std::string_view s);
  static CborValue list_of(std::vector<CborValue> items);
  static CborValue map_of(std::vector<std::string> keys, std::vector<CborValue> values);
  static CborValue link_of(const ContentId& id);
};

// Decodes exactly one value spanning all of `bytes` by the decoding rules of check_canonical,
// with the given depth budget; recursion is bounded by the budget. Failure: Decode, with the decode
// failure's debug text (`Eof`, `TrailingData`, `Msg("Duplicate map key")`, ...).
CodecResult<CborValue> decode_value(std::string_view bytes, int budget = kDepthBudget);

// Appends the canonical encoding of `v` (map entries ordered by their encoded key bytes). Fails
// only on a non-finite float: Encode, with the encoder's message; on failure `out` holds partial
// output. Requires map keys to be distinct UTF-8 and integers in range (as decode_value produces
// them).
Status<CodecError> encode_value(const CborValue& v, std::string& out);

// check_canonical done literally: decode_value, encode_value, compare. Same results by contract.
Status<CodecError> check_canonical_reference(std::string_view bytes);

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CBOR_VALUE_H_
