/*
 * Binds each journal and frame record type to the generic record-table routines: writers delegate
 * to to_canonical, typed stores to put_record, and typed loads to get_record. The event load is
 * written out so that a failed re-encoding comparison is reported as a lost identity that names
 * the identifier. The byte-level reads decode without a store and refuse input that is not wholly
 * consumed.
 */
#include "journal/record_io.h"

#include "frame/frame_cbor.h"
#include "journal/record_table.h"

namespace zirm::journal {

using codec::CodecError;

// Each writer is one named instance of to_canonical, so callers reach the overload for that record
// type by name.
CodecResult<std::string> to_canonical_journal_node(const JournalNode& n) { return to_canonical(n); }
CodecResult<std::string> to_canonical_retrieval(const RetrievalNode& n) { return to_canonical(n); }
CodecResult<std::string> to_canonical_projection(const Projection& p) { return to_canonical(p); }
CodecResult<std::string> to_canonical_objective(const Pins& p) { return to_canonical(p); }
CodecResult<std::string> to_canonical_request_record(const RequestRecord& r) {
  return to_canonical(r);
}
CodecResult<std::string> to_canonical_page(const Page& p) { return to_canonical(p); }
CodecResult<std::string> to_canonical_actor(const Actor& a) { return to_canonical(a); }
CodecResult<std::string> to_canonical_budget(const CatalogPolicy& p) { return to_canonical(p); }
CodecResult<std::string> to_canonical_catalog(const Catalog& c) { return to_canonical(c); }
CodecResult<std::string> to_canonical_queued(const Queued& q) { return to_canonical(q); }
CodecResult<std::string> to_canonical_decision(const Decision& d) { return to_canonical(d); }
CodecResult<std::string> to_canonical_submission(const Submission& s) { return to_canonical(s); }
CodecResult<std::string> to_canonical_settings(const SessionConfig& c) { return to_canonical(c); }

// put_record encodes, derives the structured identifier and inserts. The tests show that storing
// an equal node twice yields one identifier and one block, and that an encoding failure never
// reaches the insert.
HResult<ContentId> store_journal_node(ContentStore& s, const JournalNode& n) {
  return put_record(s, n);
}
HResult<ContentId> store_retrieval_record(ContentStore& s, const RetrievalNode& n) {
  return put_record(s, n);
}
HResult<ContentId> store_packet(ContentStore& s, const frame::UnitNode& packet) {
  return put_record(s, packet);
}
HResult<ContentId> store_projection(ContentStore& s, const Projection& p) {
  return put_record(s, p);
}
HResult<ContentId> store_request_record(ContentStore& s, const RequestRecord& r) {
  return put_record(s, r);
}

HResult<ContentId> store_root_event(ContentStore& s, const frame::RootEvent& root) {
  return put_record(s, root);
}
HResult<ContentId> store_derivation(ContentStore& s, const frame::RawUnit& unit) {
  return put_record(s, unit);
}

// The path that get_record takes in the other typed loads, with the round-trip error replaced.
HResult<frame::EventNode> decode_canonical_event(ContentStore& s, const ContentId& id) {
  // Receives the bytes when the store does not lend its own. `bytes` may view it, so it must live
  // until the decode below is done.
  std::string held;
  auto bytes = codec::lend_verified(s, id, held);
  // Not found, failed verification and backend failures all become Storage errors carrying the
  // store's text.
  if (!bytes.ok()) return err(HarnessError::from_store(bytes.error()));
  // The frame's reader runs the acceptance test, the strict decode and the re-encoding
  // comparison; for a read by identifier a failed comparison means the identity was lost.
  auto node = frame::event_node_from_canonical(bytes.value());
  // The error kind decides the message.
  if (!node.ok()) {
    // A node that decodes but re-encodes differently, such as one with an extra top-level key, is
    // reported as "typed read did not preserve the identity named by " followed by the identifier.
    if (node.error().kind == CodecError::Kind::RoundTrip) {
      return err(HarnessError::from_store(CodecError::identity_lost(id)));
    }
    // Any other decode failure keeps the codec's text, e.g. an unknown field inside the body.
    return err(HarnessError::from_store(node.error()));
  }
  return std::move(node).value();
}

// The remaining typed loads take get_record's default read style.
HResult<frame::RootEvent> decode_canonical_root(ContentStore& s, const ContentId& id) {
  return get_record<frame::RootEvent>(s, id);
}
HResult<frame::RawUnit> decode_canonical_derivation(ContentStore& s, const ContentId& id) {
  return get_record<frame::RawUnit>(s, id);
}

HResult<frame::UnitNode> decode_canonical_packet(ContentStore& s, const ContentId& id) {
  return get_record<frame::UnitNode>(s, id);
}
HResult<RetrievalNode> decode_canonical_receipt(ContentStore& s, const ContentId& id) {
  return get_record<RetrievalNode>(s, id);
}

HResult<Projection> decode_canonical_projection(ContentStore& s, const ContentId& id) {
  return get_record<Projection>(s, id);
}
HResult<Pins> decode_canonical_objective(ContentStore& s, const ContentId& id) {
  return get_record<Pins>(s, id);
}
HResult<RequestRecord> decode_canonical_request_record(ContentStore& s, const ContentId& id) {
  return get_record<RequestRecord>(s, id);
}
HResult<Page> decode_canonical_page(ContentStore& s, const ContentId& id) {
  return get_record<Page>(s, id);
}
HResult<Actor> decode_canonical_actor(ContentStore& s, const ContentId& id) {
  return get_record<Actor>(s, id);
}
HResult<CatalogPolicy> decode_canonical_budget(ContentStore& s, const ContentId& id) {
  return get_record<CatalogPolicy>(s, id);
}
HResult<Queued> decode_canonical_queued(ContentStore& s, const ContentId& id) {
  return get_record<Queued>(s, id);
}
HResult<Catalog> decode_canonical_catalog(ContentStore& s, const ContentId& id) {
  return get_record<Catalog>(s, id);
}
HResult<Decision> decode_canonical_decision(ContentStore& s, const ContentId& id) {
  return get_record<Decision>(s, id);
}

// Works on bytes rather than an identifier, so it does no verification. The tests show that one
// trailing zero byte fails with TrailingData and that a non-shortest head is refused as
// non-canonical.
CodecResult<Submission> decode_canonical_submission(std::string_view bytes) {
  return from_canonical<Submission>(bytes);
}

namespace {

// decode_typed reports how many bytes the value used. A value that ends before the input does is
// refused, e.g. 38 bytes used out of 40.
template <class T>
CodecResult<T> decode_whole(std::string_view bytes, ReadStyle style) {
  // Filled in by decode_typed.
  size_t consumed = 0;
  ZIRM_ASSIGN_OR_RETURN(T value, decode_typed<T>(bytes, style, &consumed));
  // Only the length is checked here. Comparing the re-encoding with the bytes is left to the
  // caller.
  if (consumed != bytes.size()) return err(CodecError::decode("TrailingData"));
  return value;
}

}  // namespace

// Record style for the receipt.
CodecResult<RetrievalNode> decode_canonical_retrieval(std::string_view bytes) {
  return decode_whole<RetrievalNode>(bytes, ReadStyle::Record);
}

// Journal style gives the journal's wording of type errors.
CodecResult<JournalNode> decode_journal_node(std::string_view bytes) {
  return decode_whole<JournalNode>(bytes, ReadStyle::Journal);
}

// The journal reader style applies to a load by identifier as well.
HResult<JournalNode> load_journal_node(ContentStore& s, const ContentId& id) {
  return get_record<JournalNode>(s, id, ReadStyle::Journal);
}
// Passes `held` and `lent` through, so the verified bytes stay reachable after the node is
// returned.
HResult<JournalNode> load_journal_node(ContentStore& s, const ContentId& id, std::string& held,
                                       std::string_view* lent) {
  return get_record<JournalNode>(s, id, ReadStyle::Journal, held, lent);
}

}  // namespace zirm::journal
