// Units read back from the store and derived again from the material they name. A unit record is
// only a claim about some bytes; what makes it evidence is that the same minting, run over the
// stored source, yields exactly the unit the record is stored under.
//
// Reads only: nothing is written. One thread at a time per store (the caller's exclusive borrow).
#ifndef ZIRM_VERIFY_INTERNAL_UNITS_H_
#define ZIRM_VERIFY_INTERNAL_UNITS_H_

#include "codec/cid.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "session_state/state.h"
#include "store/session_store.h"

namespace zirm::verify {

// The unit stored under `unit`, minted again from its source material; it comes back at depth 0,
// live. Failures, first one wins:
//   Storage from the typed read of the record: "node not found: {id}", content verification, the
//     codec's texts (not canonical, a missing, duplicate or unknown field, an unknown operation,
//     an identifier outside its profile), "typed read did not preserve the identity named by {id}";
//   the source material's load (Storage "source absent: {id}", Integrity "source substituted:
//   ..."); the root record's typed read, then its content material's load; Integrity with the
//   minting refusal (an operation other than elide, an empty span, a span past
//     the end of the source);
//   Integrity "unit source substitution" when the minted unit has another identifier;
//   Integrity with the re-derivation's text.
journal::HResult<frame::RawUnit> derive_unit_from_sources(store::SessionStore& store,
                                                          const codec::ContentId& unit);
// The same over a session's store, the root read through its root cache (read_root), so that the
// units of one root, which follow each other, do not decode it again each time, and the source
// through the session's memory of verified material (load_material).
journal::HResult<frame::RawUnit> derive_unit_from_sources(session_state::SessionState& s,
                                                          const codec::ContentId& unit);

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_INTERNAL_UNITS_H_
