// A composing host for the tests and the benchmark: it writes, into a run's directory, the records
// a host that lets a model compose its context would write (semantic pins, catalogs and their
// pages, queued and proposed proposals, decisions) and journals them through Session::append_event,
// which verifies each against the session. It works the records out from what the store holds and
// its own notes of the journal it wrote, never from the verifier's code, so that the verifier is
// checked against an independent account of the same rules.
//
// Conversations here hold no tool exchanges: an item is required when it is a system or developer
// message, the latest operator message, or pinned.
//
// Header only and free of the test framework, so that the benchmark can use it too. Failures of
// the store while building records are not expected; the record builders take the value of such
// a read, which throws std::bad_variant_access out of a test that meets one.
#ifndef ZIRM_SESSION_INTERNAL_COMPOSITION_TEST_SUPPORT_H_
#define ZIRM_SESSION_INTERNAL_COMPOSITION_TEST_SUPPORT_H_

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/cid.h"
#include "frame/admission.h"
#include "journal/record_io.h"
#include "journal/record_table.h"
#include "json/json.h"
#include "render/items.h"
#include "render/render.h"
#include "session/session.h"

namespace zirm::session::testing {

// A chat message {"content": content, "role": role}.
inline json::Value chat(std::string role, std::string content) {
  json::Object o;
  o.emplace("content", json::Value(std::move(content)));
  o.emplace("role", json::Value(std::move(role)));
  return json::Value(std::move(o));
}

// What one composition round journaled.
struct Round {
  ContentId catalog, page, queued, proposed, decision;
  std::optional<ContentId> after;
};

class ComposingHost {
 public:
  // `directory` is the run directory of `session`, which must outlive the host.
  ComposingHost(Session& session, const std::string& directory)
      : s_(session), side(store::SessionStore::in_directory(real_os(), directory)) {
    json::Object o;
    o.emplace("model", json::Value(std::string("m")));
    body = json::Value(std::move(o));
    policy = put(journal::CatalogPolicy{1 << 20});
    actor_id = put(actor);
  }

  Session& session() { return s_; }

  // --- What the host writes and reads ---

  store::SessionStore side;  // a second store over the run's directory
  json::Value body;          // the request body: {"model": "m"}
  std::string format = "openai";
  journal::Actor actor{"model-a", "harness-h"};
  ContentId actor_id;
  ContentId policy;  // {max_bytes: 1 MiB}

  // The session's composition state as the records the host journaled imply it.
  std::optional<ContentId> context_revision;
  std::optional<ContentId> pin_revision;
  std::optional<ContentId> composition_head;
  std::optional<journal::Pins> pins;
  std::optional<ContentId> latest_request;
  ContentId view;  // the projection the model currently sees

  template <class T>
  ContentId put(const T& record) {
    return journal::put_record(side, record).value();
  }
  journal::Projection projection(const ContentId& id) {
    return journal::decode_canonical_projection(side, id).value();
  }
  journal::Catalog catalog_of(const ContentId& id) {
    return journal::decode_canonical_catalog(side, id).value();
  }
  frame::EventNode event(const ContentId& id) {
    return journal::decode_canonical_event(side, id).value();
  }
  std::string material(const ContentId& id) { return std::string(*side.load_source(id).value()); }
  json::Value message_of(const journal::Entry& e) {
    return json::parse_bytes(material(e.source)).value();
  }

  static std::vector<ContentId> events_of(const std::vector<journal::Entry>& entries) {
    std::vector<ContentId> out;
    for (const journal::Entry& e : entries) out.push_back(e.event);
    return out;
  }

  // The whole-message entry of an admitted event.
  journal::Entry entry_of(const ContentId& id) {
    frame::EventNode e = event(id);
    std::string bytes = material(e.payload.payload);
    json::Value message = json::parse_bytes(bytes).value();
    return journal::Entry{id, e.payload.payload, std::string(render::item_role(message)),
                          frame::Span{0, bytes.size()}};
  }

  // The root of the latest operator observation the journal holds: the active root.
  ContentId active_root() {
    ContentId at = s_.head();
    for (;;) {
      journal::JournalNode node = journal::load_journal_node(side, at).value();
      if (const auto* run = std::get_if<journal::kinds::Run>(&node.payload)) return run->root;
      if (const auto* o = std::get_if<journal::kinds::Observation>(&node.payload)) {
        frame::EventNode e = event(o->event);
        if (e.payload.origin == frame::Origin::Operator &&
            e.payload.kind.tag == frame::EventKind::Tag::Observation) {
          return e.payload.root;
        }
      }
      at = node.parents.front();
    }
  }

  std::optional<ContentId> pins_id() {
    if (!pins) return std::nullopt;
    return codec::structured_cid_unchecked(journal::to_canonical_objective(*pins).value());
  }

  // --- Journaling ---

  journal::HStatus append(journal::JournalRecord record) {
    return s_.append_event(std::move(record));
  }
  // After a record of the host's own that changes the context (a reply, a transcript, ...).
  void moved() { context_revision = s_.head(); }

  // A request of `messages`; a request carrying no composition moves the context.
  journal::HResult<RequestReceipt> request(std::vector<json::Value> messages) {
    auto receipt = s_.record_rendered_request(body, format, std::move(messages));
    if (!receipt.ok()) return receipt;
    latest_request = receipt->id;
    view = receipt->projection;
    if (!journal::decode_canonical_request_record(side, receipt->id).value().composition) moved();
    return receipt;
  }

  // The messages of the current view, in order.
  std::vector<json::Value> view_messages() {
    std::vector<json::Value> out;
    for (const journal::Entry& e : projection(view).entries) out.push_back(message_of(e));
    return out;
  }

  journal::HStatus pin(const journal::Pins& snapshot) {
    put(snapshot);  // catalogs and decisions name it by its identifier
    journal::HStatus appended = append(journal::kinds::SemanticPins{snapshot});
    if (appended.ok()) {
      pins = snapshot;
      moved();
      pin_revision = context_revision;
    }
    return appended;
  }

  // --- Records ---

  // `base`'s view with `more` entries after its own.
  ContentId extended(const ContentId& base, const std::vector<journal::Entry>& more) {
    journal::Projection p = projection(base);
    p.entries.insert(p.entries.end(), more.begin(), more.end());
    return journal::store_projection(side, p).value();
  }

  // A catalog of the current view offering `universe` (the view itself unless given).
  journal::Catalog catalog(std::optional<ContentId> universe = std::nullopt,
                           std::optional<ContentId> offered = std::nullopt) {
    journal::Catalog c;
    c.offered = offered;
    c.run = s_.run_id();
    c.root = active_root();
    c.request = *latest_request;
    c.expected_head = composition_head;
    c.before = view;
    c.universe = universe.value_or(view);
    c.policy = policy;
    c.context_revision = context_revision;
    c.pin_revision = pin_revision;
    c.pins = pins_id();
    c.entries = projection(c.universe).entries;
    return c;
  }

  // Whether inventory position `i` is required: a system or developer message, a pinned event,
  // or the latest operator message.
  bool required_at(const std::vector<journal::Entry>& inventory, size_t i) {
    const journal::Entry& e = inventory[i];
    if (e.role == "system" || e.role == "developer") return true;
    if (pins) {
      for (const auto& [role, pinned] : pins->entries) {
        if (pinned == e.event) return true;
      }
    }
    for (size_t k = inventory.size(); k-- > 0;) {
      if (event(inventory[k].event).payload.origin == frame::Origin::Operator) return k == i;
    }
    return false;
  }

  // The page of `count` cards from `offset` of a catalog's inventory.
  journal::Page page(const ContentId& catalog_id, uint64_t offset, uint64_t count) {
    journal::Catalog c = catalog_of(catalog_id);
    std::vector<journal::Entry> inventory = projection(c.universe).entries;
    std::vector<journal::Entry> before = projection(c.before).entries;
    journal::Page p{catalog_id, c.expected_head, offset, std::nullopt, {}};
    const uint64_t end = std::min<uint64_t>(inventory.size(), offset + count);
    if (end < inventory.size()) p.next_offset = end;
    for (uint64_t i = offset; i < end; ++i) {
      const journal::Entry& e = inventory[i];
      // The stored material is the message's compact text; its first 96 characters.
      std::string text = material(e.source);
      size_t cut = 0;
      for (size_t characters = 0; cut < text.size(); ++cut) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) continue;
        if (characters++ == 96) break;
      }
      p.cards.push_back(journal::Card{
          codec::cid_text(e.event), std::find(before.begin(), before.end(), e) == before.end(),
          required_at(inventory, i), e.span.end - e.span.start, text.substr(0, cut)});
    }
    return p;
  }

  journal::Change change(journal::ChangeAction action, const ContentId& occurrence,
                         std::string reason = "not needed") {
    return journal::Change{occurrence, action, std::move(reason)};
  }
  journal::Proposal proposal(std::vector<journal::Change> changes) {
    return journal::Proposal{composition_head, std::move(changes), std::nullopt};
  }
  journal::Queued queued(const ContentId& catalog_id, journal::Proposal p) {
    return journal::Queued{catalog_id, actor, std::move(p)};
  }
  journal::Submission submission(const ContentId& catalog_id, journal::Proposal p,
                                 std::optional<ContentId> from_queue = std::nullopt) {
    return journal::Submission{from_queue, catalog_id, actor_id, std::move(p)};
  }

  // The model observation carrying `sub`, at the journal's next position, on the events of its
  // catalog's before view (or on `parents` when given). Stored, not journaled.
  ContentId proposed_event(const journal::Submission& sub,
                           std::optional<std::vector<ContentId>> parents = std::nullopt,
                           frame::Origin origin = frame::Origin::Model) {
    ContentId payload = side.retain_raw(journal::to_canonical_submission(sub).value()).value();
    if (!parents) parents = events_of(projection(catalog_of(sub.catalog).before).entries);
    frame::EventKind kind;
    kind.tag = frame::EventKind::Tag::Observation;
    frame::EventNode node{
        frame::EventBody{active_root(), origin, kind, payload, journal_length(), {}, 0},
        frame::make_cid_set(std::move(*parents))};
    return codec::put_canonical_bytes(side, frame::to_canonical_node(node)).value();
  }

  // The length of the projection's rendered body.
  uint64_t rendered_size(const journal::Projection& p) {
    json::Value request_template = json::parse_bytes(material(p.template_id)).value();
    std::vector<json::Value> messages;
    for (const journal::Entry& e : p.entries) messages.push_back(message_of(e));
    return render::render_template(p.renderer, p.field, request_template, messages).value().size();
  }

  // The decision accepting the proposal `proposed` carries: the before view with the changes
  // applied over the universe (or, undoing a decision, that decision's before view), each
  // occurrence it leaves out elided by a unit over its whole message.
  journal::Decision accept(const ContentId& proposed, const journal::Submission& sub) {
    journal::Catalog c = catalog_of(sub.catalog);
    journal::Projection before = projection(c.before);
    journal::Projection result = before;
    if (sub.proposal.inverse) {
      result = projection(
          journal::decode_canonical_decision(side, *sub.proposal.inverse).value().before);
    } else {
      std::set<ContentId> included;
      for (const journal::Entry& e : before.entries) included.insert(e.event);
      for (const journal::Change& ch : sub.proposal.changes) {
        if (ch.action == journal::ChangeAction::Include) included.insert(ch.occurrence);
        if (ch.action == journal::ChangeAction::Park) included.erase(ch.occurrence);
      }
      result.entries.clear();
      for (const journal::Entry& e : projection(c.universe).entries) {
        if (included.count(e.event) != 0) result.entries.push_back(e);
      }
    }
    journal::Decision d = decided(proposed, sub, c);
    d.after = journal::store_projection(side, result).value();
    d.outcome = journal::Accepted{};
    d.bytes = rendered_size(result);
    for (const journal::Entry& e : before.entries) {
      if (std::find_if(result.entries.begin(), result.entries.end(), [&](const journal::Entry& r) {
            return r.event == e.event;
          }) != result.entries.end()) {
        continue;
      }
      std::string bytes = material(e.source);
      frame::RawUnit unit = frame::raw_cids_of_split(frame::UnitOp::Elide, bytes, 0, bytes.size(),
                                                     event(e.event).payload.root)
                                .value();
      d.elisions.push_back(
          journal::Elision{e.event, journal::store_derivation(side, unit).value()});
    }
    return d;
  }

  // The decision refusing the proposal `proposed` carries for `reason`.
  journal::Decision refuse(const ContentId& proposed, const journal::Submission& sub,
                           journal::RefusalReason reason) {
    journal::Catalog c = catalog_of(sub.catalog);
    journal::Decision d = decided(proposed, sub, c);
    d.outcome = reason;
    d.bytes = rendered_size(projection(c.before));
    return d;
  }

  // Journals a decision; once accepted it is the composition head, and an accepted one's view the
  // model's view.
  journal::HResult<ContentId> decide(const journal::Decision& d) {
    ContentId id = put(d);
    journal::HStatus appended = append(journal::kinds::Composition{id});
    if (!appended.ok()) return err(std::move(appended).error());
    composition_head = id;
    if (d.after) view = *d.after;
    return id;
  }

  // A whole round over the current view: a catalog of `universe` (the view unless given), one
  // page of every position, the changes queued, proposed and accepted.
  journal::HResult<Round> compose(std::vector<journal::Change> changes,
                                  std::optional<ContentId> universe = std::nullopt) {
    Round r;
    r.catalog = put(catalog(universe));
    ZIRM_TRY(append(journal::kinds::CompositionCatalog{r.catalog}));
    r.page = put(page(r.catalog, 0, projection(catalog_of(r.catalog).universe).entries.size()));
    ZIRM_TRY(append(journal::kinds::CompositionPage{r.page}));
    journal::Proposal p = proposal(std::move(changes));
    r.queued = put(queued(r.catalog, p));
    ZIRM_TRY(append(journal::kinds::CompositionQueued{r.queued}));
    journal::Submission sub = submission(r.catalog, p, r.queued);
    r.proposed = proposed_event(sub);
    ZIRM_TRY(append(journal::kinds::CompositionProposed{r.proposed}));
    journal::Decision d = accept(r.proposed, sub);
    r.after = d.after;
    ZIRM_ASSIGN_OR_RETURN(r.decision, decide(d));
    return r;
  }

  // The position at which the next record's events are admitted: the journal's length, counted
  // from the last head it was counted at.
  uint64_t journal_length() {
    uint64_t n = 0;
    for (ContentId at = s_.head(); at != counted_.first; ++n) {
      journal::JournalNode node = journal::load_journal_node(side, at).value();
      if (node.parents.empty()) return n + 1;  // another run's head: counted from its start
      at = node.parents.front();
    }
    counted_ = {s_.head(), counted_.second + n};
    return counted_.second;
  }

 private:
  // The fields every decision of `sub` shares, as the session stands.
  journal::Decision decided(const ContentId& proposed, const journal::Submission& sub,
                            const journal::Catalog& c) {
    journal::Decision d;
    d.queued = sub.queued;
    d.run = s_.run_id();
    d.root = active_root();
    d.expected_head = composition_head;
    d.catalog = sub.catalog;
    d.proposal = proposed;
    d.actor = sub.actor;
    if (pins) d.objective_ref = pins->objective;
    d.context_revision = context_revision;
    d.pin_revision = pin_revision;
    d.pins = pins_id();
    d.policy = c.policy;
    d.before = c.before;
    return d;
  }

  Session& s_;
  std::pair<ContentId, uint64_t> counted_{s_.run_id(), 1};
};

}  // namespace zirm::session::testing

#endif  // ZIRM_SESSION_INTERNAL_COMPOSITION_TEST_SUPPORT_H_
