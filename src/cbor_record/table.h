// The record table engine: how a C++ value type is written as canonical DAG-CBOR and read back
// strictly, driven by a declarative table (declare.h) instead of a hand-written writer and
// reader per type. The frame declares its events, roots and units on it, the journal its records.
//
// The writer puts each map's head with the number of entries actually written, then the entries
// ordered by their encoded keys (shorter keys first, then bytewise), whatever the declaration
// order; unions are a variant's name as text, or a one-entry map from the name to its payload.
//
// The reader is strict: keys must match declared names byte for byte ("unknown field `k`,
// expected ..."), each at most once ("duplicate field `k`"), every required field must be present
// ("missing field `k`", the first missing one in declaration order), enumeration names must match
// ("unknown variant `v`, expected ..."), an item that is neither a name nor a one-entry map where
// a union stands is a type mismatch naming "enum", and every identifier passes its profile check
// (the check's display text as the message). Merkle nodes alone skip unknown keys; the round-trip
// comparison refuses them afterwards. An optional field of either form reads null and a missing
// key as absent; the comparison refuses the form its writer does not produce. Nesting is bounded
// by the codec's depth budget, so no input can drive the reader's recursion further.
//
// Failures of the typed decode are the decoder's failure text in its debug form (`Eof`,
// `Msg("missing field `kind`")`, ...), which CodecError::decode carries.
//
// Tables are constants and the engine keeps no state, so every function here may be called from
// any thread.
#ifndef ZIRM_CBOR_RECORD_TABLE_H_
#define ZIRM_CBOR_RECORD_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/cbor.h"
#include "codec/codec_error.h"
#include "common/result.h"

namespace zirm::cbor_record {

// How a reader words a value of the wrong CBOR type, and how it treats a union variant written in
// the form of another (a variant with data as its bare name, one without data as a map).
//  - Record: the typed loads of the record store. A wrong type reads "invalid type: {found},
//    expected {what}"; a bare name of a variant with data is "invalid type: unit variant, ...";
//    the map form of a variant without data is "invalid type: map, expected unit variant".
//  - Journal: the journal node reader used on restore. A wrong major type reads
//    "Mismatch { expect_major: m, byte: b }" (booleans "TypeMismatch { name: \"bool\", ... }",
//    identifiers by the tag rules), a 32-bit field with an 8-byte head is a mismatch, and a bare
//    name of a variant with data reads its payload from the item after the name.
//  - Frame: the frame's reader of events and units. As Record, except that the map form of a
//    variant without data reads the null it maps to (anything else there is "invalid type:
//    {found}, expected unit"), leaving such input to fail the round-trip comparison.
// All accept and refuse the same canonical bytes; they differ only in texts.
enum class ReadStyle : uint8_t { Record, Journal, Frame };

// The reader's state for one decode; defined in table.cc.
struct TableReader;

// How one C++ value type is written and read. Built only by the declarations of declare.h.
struct Codec {
  using Encode = Status<std::string> (*)(const Codec& self, const void* value, std::string& out);
  using Decode = Status<std::string> (*)(const Codec& self, void* value, TableReader& r);
  Encode encode;
  Decode decode;
  const void* shape;           // what the functions read their layout from, by kind of codec
  std::string_view expecting;  // what the Record style names in "invalid type" messages
  uint8_t major;               // the major type the Journal style names in "Mismatch"
  bool is_struct;              // written as a map of named fields
};

// A codec that is known to describe the C++ type X; the declarations check members against it.
template <class X>
struct TypedCodec {
  using Value = X;
  Codec c;
};

// --- The engine over a type-erased value. `value` must be of the codec's C++ type. ---

// Appends the canonical bytes of `value` to `out`. The only failures are a JSON value holding a
// non-finite float or nested deeper than the depth budget; the text is then the encoder's
// Msg("Struct value cannot be serialized.") and `out` holds partial output.
Status<std::string> encode_erased(const Codec& c, const void* value, std::string& out);

// Decodes one value from the start of `bytes` into `value` (which the caller default-constructs)
// and sets *consumed to the bytes it took. Text items are not re-validated as UTF-8: every entry
// point reads bytes that passed check_canonical, which does.
Status<std::string> decode_erased(const Codec& c, void* value, std::string_view bytes,
                                  ReadStyle style, size_t* consumed);

// --- Typed front ends. ---

// Room for most records at once, so that one is not written through a series of growing copies.
inline constexpr size_t kTypicalRecordBytes = 512;

template <class T>
codec::CodecResult<std::string> to_canonical(const TypedCodec<T>& c, const T& value) {
  std::string out;
  out.reserve(kTypicalRecordBytes);
  auto s = encode_erased(c.c, &value, out);
  if (!s.ok()) return err(codec::CodecError::encode(std::move(s).error()));
  return out;
}

// The typed decode alone: the value, or Decode with the decode failure's text. Bytes after the
// value are left for the caller (*consumed tells how many were read).
template <class T>
codec::CodecResult<T> decode_typed(const TypedCodec<T>& c, std::string_view bytes, ReadStyle style,
                                   size_t* consumed) {
  T value{};
  auto s = decode_erased(c.c, &value, bytes, style, consumed);
  if (!s.ok()) return err(codec::CodecError::decode(std::move(s).error()));
  return value;
}

// The acceptance test, the typed decode, no trailing bytes, and the re-encoding equal to the
// input (else RoundTrip).
template <class T>
codec::CodecResult<T> from_canonical(const TypedCodec<T>& c, std::string_view bytes,
                                     ReadStyle style) {
  ZIRM_TRY(codec::check_canonical(bytes));
  size_t consumed = 0;
  ZIRM_ASSIGN_OR_RETURN(T value, decode_typed(c, bytes, style, &consumed));
  if (consumed != bytes.size()) return err(codec::CodecError::decode("TrailingData"));
  auto again = to_canonical(c, value);
  if (!again.ok()) return err(std::move(again).error());
  if (again.value() != bytes) return err(codec::CodecError::round_trip());
  return value;
}

}  // namespace zirm::cbor_record

#endif  // ZIRM_CBOR_RECORD_TABLE_H_
