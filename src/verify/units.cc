#include "verify/units.h"

#include "frame/admission.h"
#include "journal/record_io.h"

namespace zirm::verify {

using journal::HarnessError;

journal::HResult<frame::RawUnit> derive_unit_from_sources(store::SessionStore& store,
                                                          const codec::ContentId& unit) {
  // Identity, canonical form, the strict five-field decode and the re-encoding comparison: a
  // record that passes them holds exactly the derivation its identifier names.
  ZIRM_ASSIGN_OR_RETURN(frame::RawUnit recorded, journal::decode_canonical_derivation(store, unit));
  // Loaded once: the same verified bytes are minted over and re-derived against, so the two
  // steps cannot be shown different material.
  ZIRM_ASSIGN_OR_RETURN(auto source_held, store.load_source(recorded.source));
  const std::string_view source = *source_held;
  // The root must be a readable root record whose own material is present: a unit anchored to
  // nothing could not be placed in any turn.
  ZIRM_ASSIGN_OR_RETURN(frame::RootEvent root,
                        journal::decode_canonical_root(store, recorded.root));
  ZIRM_TRY(store.load_source(root.content));
  // The store hands out material only under its own identifier: the source is not hashed to mint;
  // verify_span_against_source below hashes it and checks the span against it.
  auto minted = frame::raw_cids_of_split(recorded.op, source, recorded.source, recorded.span.start,
                                         recorded.span.end, recorded.root);
  if (!minted.ok()) return err(HarnessError::from_frame(minted.error()));
  // The frame's encoder cannot fail, so the identifier is always there to compare. Only source
  // and elided are recomputed, so a difference means the record claims other bytes than its
  // source holds.
  if (frame::cid_of_derivation(minted.value()) != unit) {
    return err(HarnessError::integrity("unit source substitution"));
  }
  auto verified = frame::verify_span_against_source(minted.value(), source);
  if (!verified.ok()) return err(HarnessError::from_frame(verified.error()));
  return std::move(minted).value();
}

}  // namespace zirm::verify
