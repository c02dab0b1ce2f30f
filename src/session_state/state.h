// The inside of a Session: its fields. Recording, composition and the journal verifier share it;
// the reads they all build on are in reads.h. Not part of the public API.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_STATE_STATE_H_
#define ZIRM_SESSION_STATE_STATE_H_

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "codec/id_map.h"
#include "common/shared_bytes.h"
#include "frame/event.h"
#include "journal/harness_error.h"
#include "journal/records.h"
#include "journal/session_config.h"
#include "json/json.h"
#include "render/render.h"
#include "session_state/clock.h"
#include "session_state/run_lock.h"
#include "session_state/tools.h"
#include "session_state/verified_spans.h"
#include "store/session_store.h"

namespace zirm::session_state {

using codec::ContentId;
using frame::CidSet;
using frame::EventNode;
using journal::HarnessError;
using journal::HResult;
using journal::HStatus;

// How a message not admitted before enters the journal.
struct MessageAdmission {
  frame::Origin origin;
  frame::EventKind::Tag tag;
  uint32_t depth;
};

// A provider message as the transcript matches and admits it: its compact text (json::to_text),
// that text's raw identifier, its role and how it would be admitted. The text is shared, and never
// moves, so that a request body can be laid out over it while a memory store keeps the same text.
struct PreparedMessage {
  codec::Identified text;
  std::string role;
  MessageAdmission how;
  // The message's tool output texts, by which a quoted re-read page is recognised: each text's raw
  // identifier and the receipt it names when it reads as a re-read page.
  struct ToolOutput {
    ContentId text;
    std::optional<ContentId> receipt;
  };
  std::vector<ToolOutput> tool_outputs;
  // The tool identifiers the message names and whether it is a message of a tool exchange itself
  // (composition::is_tool_exchange): all that projection weighs a message by besides its role, so
  // that a message prepared before is not read again to project it.
  std::set<std::string> tool_ids;
  bool tool_exchange = false;

  const ContentId& identity() const { return text.id(); }
  std::string_view bytes() const { return *text.bytes(); }
};

inline constexpr std::string_view kAbortedMessage =
    "session aborted after a failed journal append; restore a verified checkpoint";

struct SessionState {
  SessionState(store::SessionStore st, WriterIdentity w, journal::SessionConfig cfg,
               const ContentId& run_id, const ContentId& run_root)
      : store(std::move(st)),
        writer(std::move(w)),
        settings(std::move(cfg)),
        run(run_id),
        head(run_id),
        active_root(run_root),
        clock(store.os()) {}

  store::SessionStore store;
  WriterIdentity writer;  // declared after the store it refers to, so it is released first
  journal::SessionConfig settings;
  ContentId run;
  ContentId head;
  ContentId active_root;
  uint64_t journal_length = 1;  // the run node counts
  bool aborted = false;

  Clock clock;
  Elapsed elapsed_navigation;
  uint64_t navigation_calls = 0;
  uint64_t fetched_bytes = 0;
  uint64_t dereferences = 0;
  // Every selection project_selection has taken on in this turn, as the caller gave it; its size
  // is the turn's retry count.
  std::set<std::vector<ContentId>> selection_attempts;

  std::optional<ContentId> context_revision;
  std::vector<ContentId> turn_messages;
  std::vector<ContentId> current_messages;
  std::optional<std::string> provider_format;
  std::optional<ContentId> current_reply;
  std::optional<ContentId> latest_request;

  // Moved only by the verifier. Every event is filed under the identifier of its own canonical
  // bytes, read back through a verified get or stored from that very node, so the index is
  // content-addressed and admission need not hash its nodes again.
  codec::IdMap<EventNode> events;
  std::set<ContentId> recorded_projections;
  std::set<ContentId> recorded_requests;
  std::set<ContentId> recorded_replies;
  std::set<ContentId> pending_replies;
  std::set<ContentId> replies_with_message;
  // Every event a dispatched request has shown the model (the value is unused).
  codec::IdMap<char> dispatched;
  std::map<ContentId, frame::Verdict> verdicts;
  std::map<ContentId, journal::ControlOutcome> outcomes;
  // Every admitted tool call by its invocation identifier, and the identifiers in admission order,
  // batch after batch; never shortened while the session lives.
  std::map<ContentId, ToolInvocation> invocations;
  std::vector<ContentId> invocation_order;
  // Each batch's reply and its calls' range [first, last) in invocation_order, so that a question
  // about one reply's calls reads that batch alone.
  std::map<ContentId, std::pair<size_t, size_t>> batches;
  // Position in invocation_order of the first call whose provider slot is still open (the size
  // when none is). Slots are filled strictly in admission order and a batch begins only when all
  // are filled, so every slot before this position is filled and every one from it on is open.
  size_t first_open_slot = 0;

  // Elided material, as the verifier accepted it: each unit as derived again from its sources;
  // each packet's units and the elision events standing for them, position for position; and
  // the packet every new one must chain to.
  codec::IdMap<frame::RawUnit> units;
  struct PacketEntry {
    std::vector<ContentId> units;
    std::vector<ContentId> events;
  };
  std::map<ContentId, PacketEntry> packets;
  std::optional<ContentId> latest_packet;
  // Every page a re-read returned, filed under its receipt, with the read's body and the retrieval
  // events of its parts in part order. A text quoting a page names the receipt in its "retrieval"
  // member; it is that page when it is, byte for byte, the page's JSON view made again from what
  // the read's body says of it, so the index holds no page text (nor the body's parts, which the
  // view does not show) and a page no one quotes is never made again or hashed.
  struct RetrievalPage {
    ContentId pointer;  // what the read asked for
    frame::Span span;   // the range read
    uint64_t total = 0;
    ContentId payload;  // the retained page
    std::vector<ContentId> events;
  };
  codec::IdMap<RetrievalPage> retrieval_pages;

  // The last projection record the verifier accepted and the body it renders to, as its pieces,
  // until the request naming that projection is checked. The projection's identifier commits to
  // every input of the render, so the request's check compares the body its commitment names with
  // these pieces instead of rendering again.
  struct RenderedProjection {
    ContentId projection;
    render::Body body;
    std::vector<SharedBytes> held;  // the texts the body's pieces view
  };
  std::optional<RenderedProjection> rendered_projection;

  // Model-driven composition, as the verifier accepted it. The composition head is the last
  // decision accepted; the current composition the last accepted one awaiting its request, bound
  // only while the root, the context revision and the pin revision it was decided against stand.
  std::optional<ContentId> composition_head;
  std::optional<ContentId> current_composition;
  std::map<ContentId, journal::Decision> compositions;
  // The proposed events the decisions in `compositions` settled, so that a second decision of
  // the same proposal is found without walking every decision.
  std::set<ContentId> decided_proposals;
  std::set<ContentId> catalogs;
  std::map<ContentId, std::set<ContentId>> pages_by_catalog;
  // Queued proposals in arrival order, and the same identifiers as a set for the membership test.
  std::deque<ContentId> queued;
  std::set<ContentId> queued_set;
  std::set<ContentId> proposed_events;
  // The semantic pin snapshot in force and the journal node that set it.
  std::optional<journal::Pins> pins;
  std::optional<ContentId> pin_revision;

  // The prepared form of each message of the list the host last passed, by the raw identifier of
  // the message's exact bytes in that list's text, so that a message the host sends again, byte for
  // byte, is not read, written and hashed again. A pure function of those bytes; replaced by every
  // list read, so it holds one conversation.
  std::unordered_map<ContentId, PreparedMessage, codec::ContentIdHash> prepared_inputs;
  // The units projection minted and stored, by the event whose span of material each elides: a
  // message left out turn after turn is the same unit every time (an event's root is part of its
  // identity), so it is not encoded and stored again. The writer's own record; the verifier
  // checks every unit record by what it derived itself.
  struct MintedUnit {
    SpanOf elided;
    ContentId unit;
  };
  codec::IdMap<MintedUnit> minted_units;
  // The exact text of the last list read with ListText::Hold, its messages' spans and their raw
  // identifiers, compared in full with the lists read after it. Empty `inputs` holds nothing.
  std::string held_list_text;
  std::vector<std::pair<size_t, size_t>> held_list_spans;
  std::vector<ContentId> held_list_inputs;
  // The material of the messages the verifier admitted, or found named by a transcript, tool batch
  // or projection, and what it derived from it, while the conversation names them: filled only from
  // material the verifier loaded itself.
  VerifiedSpans verified_spans;

  // The root events read back, by identifier, each with its content material verified, so that
  // the events and units of one root (every operator message opens a root of its own) do not read
  // either again each time. Filled only from the store.
  codec::IdMap<frame::RootEvent> roots_read;
  // The projection last read back from the store, which a request's check, its reply and the
  // reply's check each read in turn.
  std::optional<std::pair<ContentId, journal::Projection>> projection_read;
  // The request record last read back from the store, which its check, the verifier's common step
  // after it, the recording of its reply and the reply's check each read in turn.
  std::optional<std::pair<ContentId, journal::RequestRecord>> request_read;
  // The template material the last projection checked was rendered from: every request of a run
  // usually names the same one.
  std::optional<std::pair<ContentId, SharedBytes>> template_read;
};

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_STATE_H_
