// How every record of records.h is written and read: one declarative table per record (field
// names in declaration order, the type of each field's value, and for an optional field whether
// its absence is written as null under the key or by leaving the key out), on the record table
// engine of cbor_record/table.h, which drives the canonical writer, the strict reader and the
// round-trip comparison from it. The frame's values that records hold (spans, root events,
// derivations, verdicts) are the frame's own tables (frame_cbor.h).
//
// The tables are constants and the engine keeps no state, so every function here may be called
// from any thread. Adding a field to a record is one line in its table in record_table.cc.
#ifndef ZIRM_JOURNAL_RECORD_TABLE_H_
#define ZIRM_JOURNAL_RECORD_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "cbor_record/table.h"
#include "codec/codec_error.h"
#include "codec/content_store.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "journal/records.h"

namespace zirm::journal {

using cbor_record::ReadStyle;
using cbor_record::TypedCodec;

// The codec of each record type that is written or read on its own.
template <class T>
struct Of {};
const TypedCodec<JournalNode>& codec_of(Of<JournalNode>);
const TypedCodec<RetrievalNode>& codec_of(Of<RetrievalNode>);
const TypedCodec<frame::RootEvent>& codec_of(Of<frame::RootEvent>);
// A unit as the store keeps it: its derivation, the five identity fields. Depth and life are not
// part of the record and read as 0 and live.
const TypedCodec<frame::RawUnit>& codec_of(Of<frame::RawUnit>);
// A packet: the units one projection elided, chained to the packet before it.
const TypedCodec<frame::UnitNode>& codec_of(Of<frame::UnitNode>);
const TypedCodec<Projection>& codec_of(Of<Projection>);
const TypedCodec<Pins>& codec_of(Of<Pins>);
const TypedCodec<RequestRecord>& codec_of(Of<RequestRecord>);
const TypedCodec<Catalog>& codec_of(Of<Catalog>);
const TypedCodec<Page>& codec_of(Of<Page>);
const TypedCodec<Actor>& codec_of(Of<Actor>);
const TypedCodec<CatalogPolicy>& codec_of(Of<CatalogPolicy>);
const TypedCodec<Queued>& codec_of(Of<Queued>);
const TypedCodec<Decision>& codec_of(Of<Decision>);
const TypedCodec<Submission>& codec_of(Of<Submission>);
const TypedCodec<Proposal>& codec_of(Of<Proposal>);
const TypedCodec<SessionConfig>& codec_of(Of<SessionConfig>);

// --- Typed front ends over the engine's, for the record types above. ---

template <class T>
codec::CodecResult<std::string> to_canonical(const T& value) {
  return cbor_record::to_canonical(codec_of(Of<T>{}), value);
}

template <class T>
codec::CodecResult<T> decode_typed(std::string_view bytes, ReadStyle style, size_t* consumed) {
  return cbor_record::decode_typed(codec_of(Of<T>{}), bytes, style, consumed);
}

template <class T>
codec::CodecResult<T> from_canonical(std::string_view bytes, ReadStyle style = ReadStyle::Record) {
  return cbor_record::from_canonical(codec_of(Of<T>{}), bytes, style);
}

// The typed store: encode, acceptance test, structured identifier, insert. Every failure is a
// Storage error converted from the content store's error.
template <class T>
HResult<codec::ContentId> put_record(codec::ContentStore& store, const T& value) {
  auto bytes = to_canonical(value);
  if (!bytes.ok()) return err(HarnessError::from_store(bytes.error()));
  auto id = codec::put_canonical_bytes(store, std::move(bytes).value());
  if (!id.ok()) return err(HarnessError::from_store(id.error()));
  return id.value();
}

// The typed load: the verified get, the acceptance test, the typed decode, no trailing bytes, and
// the re-encoding equal to the stored bytes (else "typed read did not preserve the identity named
// by {id}"). Every failure is a Storage error converted from the content store's error.
// The typed load, the verified bytes left where *`lent` views them (codec::get_canonical).
template <class T>
HResult<T> get_record(codec::ContentStore& store, const codec::ContentId& id, ReadStyle style,
                      std::string& held, std::string_view* lent) {
  auto decode = [style](std::string_view bytes, size_t* consumed) {
    return decode_typed<T>(bytes, style, consumed);
  };
  // A decoded value holds only finite floats and stays within the depth budget, so its encoding
  // cannot fail; were it to, the empty output would fail the comparison and nothing would be
  // returned unverified.
  auto encode = [](const T& value, std::string& out) {
    if (!cbor_record::encode_erased(codec_of(Of<T>{}).c, &value, out).ok()) out.clear();
  };
  auto value = codec::get_canonical<T>(store, id, decode, encode, held, lent);
  if (!value.ok()) return err(HarnessError::from_store(value.error()));
  return std::move(value).value();
}
template <class T>
HResult<T> get_record(codec::ContentStore& store, const codec::ContentId& id,
                      ReadStyle style = ReadStyle::Record) {
  std::string held;
  std::string_view lent;
  return get_record<T>(store, id, style, held, &lent);
}

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_RECORD_TABLE_H_
