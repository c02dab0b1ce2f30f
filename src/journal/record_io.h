// The named writers, typed stores and typed loads of the journal's records, each an instance of
// the record tables of record_table.h.
//
// Writers return the canonical bytes or CodecError Encode. Typed stores encode, check, derive the
// structured identifier and insert; typed loads take the verified bytes, check them, decode them
// strictly and require the re-encoding to equal them. Every failure of a typed store or load
// reaches the caller as a Storage HarnessError whose message is the content store's error text
// (a backend failure as "Get: ..." or "Insert: ...").
//
// None of these keeps state; each runs on the caller's thread against a store the caller holds
// exclusively.
#ifndef ZIRM_JOURNAL_RECORD_IO_H_
#define ZIRM_JOURNAL_RECORD_IO_H_

#include <string>
#include <string_view>

#include "codec/codec_error.h"
#include "codec/content_store.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "journal/records.h"

namespace zirm::journal {

using codec::CodecResult;
using codec::ContentStore;

// --- Writers.
CodecResult<std::string> to_canonical_journal_node(const JournalNode& node);
CodecResult<std::string> to_canonical_retrieval(const RetrievalNode& node);
CodecResult<std::string> to_canonical_projection(const Projection& p);
CodecResult<std::string> to_canonical_objective(const Pins& pins);
CodecResult<std::string> to_canonical_request_record(const RequestRecord& r);
CodecResult<std::string> to_canonical_page(const Page& page);
CodecResult<std::string> to_canonical_actor(const Actor& actor);
CodecResult<std::string> to_canonical_budget(const CatalogPolicy& policy);
CodecResult<std::string> to_canonical_catalog(const Catalog& catalog);
CodecResult<std::string> to_canonical_queued(const Queued& queued);
CodecResult<std::string> to_canonical_decision(const Decision& decision);
CodecResult<std::string> to_canonical_submission(const Submission& submission);
// The settings record as it stands inside a `run` record.
CodecResult<std::string> to_canonical_settings(const SessionConfig& config);

// --- Typed stores: the record's structured identifier.
HResult<ContentId> store_journal_node(ContentStore& store, const JournalNode& node);
HResult<ContentId> store_root_event(ContentStore& store, const frame::RootEvent& root);
HResult<ContentId> store_derivation(ContentStore& store, const frame::RawUnit& unit);
HResult<ContentId> store_retrieval_record(ContentStore& store, const RetrievalNode& node);
HResult<ContentId> store_packet(ContentStore& store, const frame::UnitNode& packet);
HResult<ContentId> store_projection(ContentStore& store, const Projection& p);
HResult<ContentId> store_request_record(ContentStore& store, const RequestRecord& r);

// --- Typed loads.
HResult<frame::EventNode> decode_canonical_event(ContentStore& store, const ContentId& id);
HResult<frame::RootEvent> decode_canonical_root(ContentStore& store, const ContentId& id);
// A unit's derivation record: exactly "op", "source", "span", "elided" and "root", with source and
// elided raw identifiers and root a structured one. The unit comes back at depth 0, live.
HResult<frame::RawUnit> decode_canonical_derivation(ContentStore& store, const ContentId& id);
// A packet node: "payload" holding exactly "units", and "parents".
HResult<frame::UnitNode> decode_canonical_packet(ContentStore& store, const ContentId& id);
// A retrieval receipt node.
HResult<RetrievalNode> decode_canonical_receipt(ContentStore& store, const ContentId& id);

HResult<Projection> decode_canonical_projection(ContentStore& store, const ContentId& id);
HResult<Pins> decode_canonical_objective(ContentStore& store, const ContentId& id);
HResult<RequestRecord> decode_canonical_request_record(ContentStore& store, const ContentId& id);
HResult<Page> decode_canonical_page(ContentStore& store, const ContentId& id);
HResult<Actor> decode_canonical_actor(ContentStore& store, const ContentId& id);
HResult<CatalogPolicy> decode_canonical_budget(ContentStore& store, const ContentId& id);
HResult<Queued> decode_canonical_queued(ContentStore& store, const ContentId& id);
HResult<Catalog> decode_canonical_catalog(ContentStore& store, const ContentId& id);
HResult<Decision> decode_canonical_decision(ContentStore& store, const ContentId& id);

// --- Reads from bytes, returning the codec's error for the caller to convert.

// The acceptance test, the typed decode, and the re-encoding comparison (RoundTrip).
CodecResult<Submission> decode_canonical_submission(std::string_view bytes);

// The typed decode alone (Decode failures only, trailing bytes included); the caller runs the
// acceptance test before it and compares to_canonical_retrieval of the result with the bytes.
CodecResult<RetrievalNode> decode_canonical_retrieval(std::string_view bytes);

// The journal node reader used on restore: the typed decode alone, with the journal's wording of
// type errors (ReadStyle::Journal). Decode failures only. Text items are taken as UTF-8 without a
// second check: the caller has run check_canonical over the same bytes.
CodecResult<JournalNode> decode_journal_node(std::string_view bytes);

// A journal node read by identifier: the typed load with the journal reader.
HResult<JournalNode> load_journal_node(ContentStore& store, const ContentId& id);
// The same, the verified bytes left where *`lent` views them: in `held`, or in a store that lends
// its own (valid while `held` and the store both are), for a caller that keeps them to decode
// again (decode_journal_node) instead of keeping the node.
HResult<JournalNode> load_journal_node(ContentStore& store, const ContentId& id, std::string& held,
                                       std::string_view* lent);

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_RECORD_IO_H_
