#include "verify/internal/units.h"

#include "frame/admission.h"
#include "journal/record_io.h"
#include "session_state/reads.h"

namespace zirm::verify {

using journal::HarnessError;

namespace {

// derive_unit_from_sources with the source material loaded by `load_source`, and the root record
// read, and its content material loaded, by `read_root`.
template <class LoadSource, class ReadRoot>
journal::HResult<frame::RawUnit> derive(store::SessionStore& store, const codec::ContentId& unit,
                                        LoadSource load_source, ReadRoot read_root) {
  // Identity, canonical form, the strict five-field decode and the re-encoding comparison: a
  // record that passes them holds exactly the derivation its identifier names.
  ZIRM_ASSIGN_OR_RETURN(frame::RawUnit recorded, journal::decode_canonical_derivation(store, unit));
  // Loaded once: the same verified bytes are minted over and re-derived against, so the two
  // steps cannot be shown different material.
  ZIRM_ASSIGN_OR_RETURN(auto source_held, load_source(recorded.source));
  const std::string_view source = *source_held;
  // The root must be a readable root record whose own material is present: a unit anchored to
  // nothing could not be placed in any turn.
  ZIRM_TRY(read_root(recorded.root));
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

}  // namespace

journal::HResult<frame::RawUnit> derive_unit_from_sources(store::SessionStore& store,
                                                          const codec::ContentId& unit) {
  auto load = [&store](const codec::ContentId& id) { return store.load_source(id); };
  return derive(store, unit, load, [&store](const codec::ContentId& id) -> journal::HStatus {
    ZIRM_ASSIGN_OR_RETURN(frame::RootEvent root, journal::decode_canonical_root(store, id));
    ZIRM_TRY(store.load_source(root.content));
    return Unit{};
  });
}

journal::HResult<frame::RawUnit> derive_unit_from_sources(session_state::SessionState& s,
                                                          const codec::ContentId& unit) {
  auto load = [&s](const codec::ContentId& id) { return session_state::load_material(s, id); };
  return derive(s.store, unit, load, [&s](const codec::ContentId& id) -> journal::HStatus {
    ZIRM_TRY(session_state::read_root(s, id));
    return Unit{};
  });
}

}  // namespace zirm::verify
