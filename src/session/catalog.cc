// The navigation catalog: the cards of earlier material a navigator model may choose from, what
// the host keeps whatever it chooses, and the bytes left for its choice.
#include <algorithm>

#include "codec/cid.h"
#include "common/text.h"
#include "session/internal/navigation.h"
#include "session/session.h"

namespace zirm::session {

namespace {

constexpr size_t kExcerptCharacters = 160;

uint64_t saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The first 160 characters (not bytes) of a string "content"; "" for any other content.
std::string_view excerpt(const json::Value& message) {
  if (message.kind() != json::Value::Kind::Object) return {};
  auto content = message.as_object().find("content");
  if (content == message.as_object().end() || content->second.kind() != json::Value::Kind::String)
    return {};
  std::string_view text = content->second.as_string();
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    // A JSON string is valid UTF-8, so every byte that is not a continuation byte starts a
    // character.
    if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
    if (characters == kExcerptCharacters) return text.substr(0, at);
    ++characters;
  }
  return text;
}

}  // namespace

HResult<std::string> build_catalog(const SessionState& s, const Conversation& c,
                                   const std::vector<TranscriptItem>& items, uint64_t max_bytes) {
  const uint64_t max_entries = s.settings.max_catalog_entries;
  const size_t n = items.size();
  std::vector<char> generated(n, 0);
  for (size_t i = 0; i < n; ++i) generated[i] = harness_or_generated(s, items[i].event);
  const ToolExchanges exchanges(items);

  // The protected set: what is required, with every item of its tool exchange.
  std::vector<char> protected_(n, 0);
  for (size_t i = 0; i < n; ++i) protected_[i] = items[i].required;
  exchanges.close(protected_);

  // The recent window gives up its oldest unprotected ordinary items one at a time until the
  // ordinary items it counts fit; protected items count wherever they lie.
  size_t start = c.entries.size() > max_entries ? c.entries.size() - max_entries : 0;
  uint64_t counted = 0;
  for (size_t i = 0; i < n; ++i) counted += !generated[i] && (i >= start || protected_[i]);
  for (; counted > max_entries && start < n; ++start) {
    if (!generated[start] && !protected_[start]) counted -= 1;
  }

  // Host-pinned: required harness or generated material, with its generated partners.
  std::vector<char> charged(n, 0);
  for (size_t i = 0; i < n; ++i) charged[i] = items[i].required && generated[i];
  exchanges.close(charged, [&](size_t j) { return generated[j] != 0; });
  uint64_t reserved =
      c.entries.empty() ? 2 : json::to_text(pointer_message(c.entries.back().event)).size() + 2;
  for (size_t i = 0; i < n; ++i) {
    if (charged[i]) reserved = saturating(reserved, saturating(items[i].bytes, 1));
  }

  // Per tool exchange: whether every member is retained, the identifiers it names, and its
  // harness or generated members. An exchange's first card charges every generated member not
  // charged yet, so later cards of the same exchange find nothing left to charge.
  const size_t count = exchanges.exchange_count();
  std::vector<char> retained(count, 1);
  std::vector<std::set<std::string_view>> pairs(count);
  std::vector<std::vector<uint32_t>> generated_members(count);
  std::vector<char> walked(count, 0);
  for (size_t j = 0; j < n; ++j) {
    const uint32_t x = exchanges.exchange()[j];
    retained[x] = retained[x] && (generated[j] || j >= start || protected_[j]);
    pairs[x].insert(items[j].tool_ids.begin(), items[j].tool_ids.end());
    if (generated[j]) generated_members[x].push_back(static_cast<uint32_t>(j));
  }

  std::string cards;
  uint64_t card_count = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t x = exchanges.exchange()[i];
    if (generated[i] || !retained[x]) continue;
    uint64_t extra = 0;
    if (!walked[x]) {
      walked[x] = 1;
      for (uint32_t j : generated_members[x]) {
        if (charged[j]) continue;
        charged[j] = 1;
        extra = saturating(extra, saturating(items[j].bytes, 1));
      }
    }
    cards += card_count == 0 ? "{\"bytes\":" : ",{\"bytes\":";
    append_u64(saturating(saturating(items[i].bytes, extra), 1), cards);
    cards += ",\"cid\":";
    codec::append_quoted_cid_text(items[i].event, cards);
    cards += ",\"excerpt\":";
    json::write_escaped_str(excerpt(c.messages[i]), cards);
    cards += ",\"pairs\":[";
    bool first = true;
    for (std::string_view id : pairs[x]) {
      if (!first) cards.push_back(',');
      first = false;
      json::write_escaped_str(id, cards);
    }
    cards += "],\"required\":";
    cards += protected_[i] ? "true" : "false";
    cards += ",\"role\":";
    json::write_escaped_str(c.entries[i].role, cards);
    cards.push_back('}');
    card_count += 1;
  }
  if (card_count > max_entries) return err(HarnessError::budget("protected catalog entries"));

  std::string out = "{\"candidates\":[";
  out += cards;
  out += "],\"host_pinned\":[";
  bool first = true;
  for (size_t i = 0; i < n; ++i) {
    if (!items[i].required || !generated[i]) continue;
    if (!first) out.push_back(',');
    first = false;
    codec::append_quoted_cid_text(items[i].event, out);
  }
  out += "],\"max_bytes\":";
  append_u64(max_bytes > reserved ? max_bytes - reserved : 0, out);
  out.push_back('}');
  return out;
}

HResult<std::string> Session::catalog(MessageList messages, uint64_t max_bytes) {
  SessionState& s = *s_;
  remember(messages);
  return charge_navigation(s, [&]() -> HResult<std::string> {
    ZIRM_ASSIGN_OR_RETURN(std::vector<journal::Entry> entries,
                          navigation_call(s, messages.prepared_));
    ZIRM_TRY(messages.read_all());
    const Conversation c{messages.values_, messages.prepared_, entries};
    ZIRM_ASSIGN_OR_RETURN(const std::vector<TranscriptItem> items,
                          transcript_items(s, c.messages, entries));
    return build_catalog(s, c, items, max_bytes);
  });
}

}  // namespace zirm::session
