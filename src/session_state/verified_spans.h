// What the journal verifier derived from recorded messages, remembered by the identifier of their
// material while the conversation names them.
//
// Thread-safety: none; one thread at a time per session (the owner's exclusive borrow).
#ifndef ZIRM_SESSION_STATE_VERIFIED_SPANS_H_
#define ZIRM_SESSION_STATE_VERIFIED_SPANS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codec/cid.h"
#include "codec/id_map.h"
#include "common/shared_bytes.h"
#include "frame/event.h"

namespace zirm::session_state {

using codec::ContentId;

// What the verifier derived from the span of a recorded message's material, read as one JSON
// value: its role (render::item_role), whether it carries an admitted role or item type, and its
// compact text (the material itself when the span already is that text).
struct VerifiedSpan {
  std::string role;
  bool admitted = false;
  SharedBytes held;  // what `text` views
  std::string_view text;
};

// A span of a material, by the material's identifier.
struct SpanOf {
  ContentId source;
  frame::Span span;
  friend bool operator==(const SpanOf&, const SpanOf&) = default;
};
struct SpanOfHash {
  size_t operator()(const SpanOf& k) const noexcept {
    return codec::ContentIdHash{}(k.source) ^ (k.span.start * 0x9e3779b97f4a7c15ULL) ^ k.span.end;
  }
};

// The material of recorded messages as the verifier read and verified it, by identifier, and what
// it derived from spans of it. An identifier names its bytes, so what was derived from them stays
// true: every transcript, tool batch and projection, each naming the whole conversation, reads and
// derives only the messages it is the first to name. What the last kKeptChecks checks named (see
// end_check) is kept; the rest is let go once it outnumbers that, so the table holds about one
// conversation, and letting go costs a constant amount per entry, amortized.
//
// Pointers and views handed out stay valid until the next end_check; the bytes a view points into
// stay valid while a SharedBytes holding them (`held`, material()) is kept.
class VerifiedSpans {
 public:
  static constexpr uint64_t kKeptChecks = 3;

  // The material `source`, when a span of it was derived and is kept; else null. A hit counts as
  // naming it.
  const SharedBytes* material(const ContentId& source);
  // What was derived from `span` of the material `source` (nullopt: the whole material), or null.
  // A hit counts as naming it.
  const VerifiedSpan* find(const ContentId& source, std::optional<frame::Span> span);
  // Files what was derived from `span` of `material`, verified as the material `source`, and
  // returns what is filed for that span (what was there already stays).
  const VerifiedSpan* insert(const ContentId& source, const SharedBytes& material, frame::Span span,
                             VerifiedSpan derived);
  // Ends a check that named messages: what none of the last kKeptChecks checks named (nor anything
  // since) is let go once the table has doubled since it was last looked over.
  void end_check();
  size_t size() const { return materials_.size() + more_.size(); }

 private:
  // Each material with the first span derived of it, so that the whole material, and a message's
  // one span, are found by one lookup of its identifier; any further span of it apart. `named` is
  // the check during which it was last named.
  struct Material {
    SharedBytes bytes;
    frame::Span span;
    VerifiedSpan derived;
    uint64_t named;
  };
  struct More {
    VerifiedSpan derived;
    uint64_t named;
  };
  bool kept(uint64_t named) const { return named + kKeptChecks > check_; }

  codec::IdMap<Material> materials_;
  std::unordered_map<SpanOf, More, SpanOfHash> more_;
  uint64_t check_ = kKeptChecks;  // the check under way
  size_t size_after_cut_ = 0;
};

}  // namespace zirm::session_state

#endif  // ZIRM_SESSION_STATE_VERIFIED_SPANS_H_
