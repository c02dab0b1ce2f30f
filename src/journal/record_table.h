// How every record of records.h is written and read: one declarative table per record (field
// names in declaration order, the type of each field's value, and for an optional field whether
// its absence is written as null under the key or by leaving the key out), and one generic engine
// that drives the canonical writer, the strict reader and the round-trip comparison from it.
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
// The tables are constants and the engine keeps no state, so every function here may be called
// from any thread. Adding a field to a record is one line in its table in record_table.cc.
#ifndef ZIRM_JOURNAL_RECORD_TABLE_H_
#define ZIRM_JOURNAL_RECORD_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "codec/codec_error.h"
#include "codec/content_store.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "journal/records.h"

namespace zirm::journal {

// How a reader words a value of the wrong CBOR type, and how it treats a union variant that
// carries data but is written as its bare name.
//  - Record: the typed loads of the record store. A wrong type reads "invalid type: {found},
//    expected {what}"; a bare name of a variant with data is "invalid type: unit variant, ...".
//  - Journal: the journal node reader used on restore. A wrong major type reads
//    "Mismatch { expect_major: m, byte: b }" (booleans "TypeMismatch { name: \"bool\", ... }",
//    identifiers by the tag rules), a 32-bit field with an 8-byte head is a mismatch, and a bare
//    name of a variant with data reads its payload from the item after the name.
// Both accept and refuse the same canonical bytes; they differ only in texts.
enum class ReadStyle : uint8_t { Record, Journal };

// The description of how one C++ value type is written and read; defined in record_table.cc.
struct Codec;

// The codec of each record type that is written or read on its own.
template <class T>
struct Of {};
const Codec& codec_of(Of<JournalNode>);
const Codec& codec_of(Of<RetrievalNode>);
const Codec& codec_of(Of<frame::RootEvent>);
// A unit as the store keeps it: its derivation, the five identity fields. Depth and life are not
// part of the record and read as 0 and live.
const Codec& codec_of(Of<frame::RawUnit>);
const Codec& codec_of(Of<Projection>);
const Codec& codec_of(Of<Pins>);
const Codec& codec_of(Of<RequestRecord>);
const Codec& codec_of(Of<Catalog>);
const Codec& codec_of(Of<Page>);
const Codec& codec_of(Of<Actor>);
const Codec& codec_of(Of<CatalogPolicy>);
const Codec& codec_of(Of<Queued>);
const Codec& codec_of(Of<Decision>);
const Codec& codec_of(Of<Submission>);
const Codec& codec_of(Of<Proposal>);
const Codec& codec_of(Of<SessionConfig>);

// --- The engine over a type-erased value. `value` must be of the codec's C++ type. ---

// Appends the canonical bytes of `value` to `out`. The only failures are a JSON value holding a
// non-finite float or nested deeper than the depth budget; the text is then the encoder's
// Msg("Struct value cannot be serialized.") and `out` holds partial output.
Status<std::string> encode_erased(const Codec& c, const void* value, std::string& out);

// Decodes one value from the start of `bytes` into `value` (which the caller default-constructs)
// and sets *consumed to the bytes it took. Text items are not re-validated as UTF-8: every entry
// point below reads bytes that passed check_canonical, which does.
Status<std::string> decode_erased(const Codec& c, void* value, std::string_view bytes,
                                  ReadStyle style, size_t* consumed);

// --- Typed front ends. ---

// Room for most records at once, so that one is not written through a series of growing copies.
inline constexpr size_t kTypicalRecordBytes = 256;

template <class T>
codec::CodecResult<std::string> to_canonical(const T& value) {
  std::string out;
  out.reserve(kTypicalRecordBytes);
  auto s = encode_erased(codec_of(Of<T>{}), &value, out);
  if (!s.ok()) return err(codec::CodecError::encode(std::move(s).error()));
  return out;
}

// The typed decode alone: the value, or the decode failure's text. Bytes after the value are
// left for the caller (*consumed tells how many were read).
template <class T>
Result<T, std::string> decode_typed(std::string_view bytes, ReadStyle style, size_t* consumed) {
  T value{};
  auto s = decode_erased(codec_of(Of<T>{}), &value, bytes, style, consumed);
  if (!s.ok()) return err(std::move(s).error());
  return value;
}

// The acceptance test, the typed decode, no trailing bytes, and the re-encoding equal to the
// input (else RoundTrip).
template <class T>
codec::CodecResult<T> from_canonical(std::string_view bytes, ReadStyle style = ReadStyle::Record) {
  ZIRM_TRY(codec::check_canonical(bytes));
  size_t consumed = 0;
  auto value = decode_typed<T>(bytes, style, &consumed);
  if (!value.ok()) return err(codec::CodecError::decode(std::move(value).error()));
  if (consumed != bytes.size()) return err(codec::CodecError::decode("TrailingData"));
  auto again = to_canonical(value.value());
  if (!again.ok()) return err(std::move(again).error());
  if (again.value() != bytes) return err(codec::CodecError::round_trip());
  return std::move(value).value();
}

// The typed store: encode, acceptance test, structured identifier, insert. Every failure is a
// Storage error converted from the content store's error.
template <class T>
HResult<codec::ContentId> put_record(codec::ContentStore& store, const T& value) {
  auto bytes = to_canonical(value);
  if (!bytes.ok()) {
    auto failure = codec::StoreError::from_codec(std::move(bytes).error());
    return err(HarnessError::from_store(failure));
  }
  auto id = codec::put_canonical_bytes(store, std::move(bytes).value());
  if (!id.ok()) return err(HarnessError::from_store(id.error()));
  return id.value();
}

// The typed load: the verified get, the acceptance test, the typed decode, no trailing bytes, and
// the re-encoding equal to the stored bytes (else "typed read did not preserve the identity named
// by {id}"). Every failure is a Storage error converted from the content store's error.
template <class T>
HResult<T> get_record(codec::ContentStore& store, const codec::ContentId& id,
                             ReadStyle style = ReadStyle::Record) {
  auto decode = [style](std::string_view bytes, size_t* consumed) {
    return decode_typed<T>(bytes, style, consumed);
  };
  // A decoded value holds only finite floats and stays within the depth budget, so its encoding
  // cannot fail; were it to, the empty output would fail the comparison and nothing would be
  // returned unverified.
  auto encode = [](const T& value, std::string& out) {
    if (!encode_erased(codec_of(Of<T>{}), &value, out).ok()) out.clear();
  };
  auto value = codec::get_canonical<T>(store, id, decode, encode);
  if (!value.ok()) return err(HarnessError::from_store(value.error()));
  return std::move(value).value();
}

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_RECORD_TABLE_H_
