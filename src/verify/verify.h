// The journal verifier: the one check every record passes before the journal head moves, on
// append and on replay alike, and the only code that moves a session's indexes; and the replay
// of a recorded request's body against what the request commits to.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_VERIFY_VERIFY_H_
#define ZIRM_VERIFY_VERIFY_H_

#include <string>

#include "codec/cid.h"
#include "journal/records.h"
#include "session_state/state.h"
#include "store/session_store.h"

namespace zirm::verify {

using codec::ContentId;
using journal::HResult;
using journal::HStatus;
using session_state::SessionState;

// Checks one journal record against the state and, when it passes, moves the indexes. `stored_as`
// is the identifier `node` is stored under.
HStatus verify_journal_record(SessionState& s, const journal::JournalNode& node,
                              const ContentId& stored_as);

// The rendered body of a stored request record, re-rendered and compared with what the record
// commits to; Integrity "request replay differs from dispatch commitment" when they differ. A
// request carrying a composition has its composition chain checked first.
HResult<std::string> check_dispatch_commitment(store::SessionStore& store,
                                               const journal::RequestRecord& request);

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_VERIFY_H_
