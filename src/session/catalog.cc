// The navigation catalog: the cards of earlier material a navigator model may choose from, what
// the host keeps whatever it chooses, and the bytes left for its choice.
#include <algorithm>
#include <span>

#include "frame/frame_json.h"
#include "json/record.h"
#include "session/internal/navigation.h"
#include "session/session.h"

namespace zirm::session {

namespace {

constexpr size_t kExcerptCharacters = 160;

// One candidate a navigator may choose, and the catalog of them, as their JSON forms declare them:
// members in ascending key order, one row each. A card borrows its texts from the conversation and
// the exchanges, which outlive it.
struct CatalogCard {
  uint64_t bytes = 0;  // what choosing it costs: the item and the generated members it brings
  ContentId cid;
  std::string_view excerpt;
  std::span<const std::string_view> pairs;  // the tool-call identifiers of its exchange, ascending
  bool required = false;
  std::string_view role;
};
struct Catalog {
  std::vector<CatalogCard> candidates;
  std::vector<ContentId> host_pinned;
  uint64_t max_bytes = 0;
};

// The catalog is written, never read: its borrowed texts have no reader.
void write_borrowed_text(const json::Codec&, const void* v, std::string& out) {
  json::write_escaped_str(*static_cast<const std::string_view*>(v), out);
}
using BorrowedTexts = std::span<const std::string_view>;
constexpr json::TypedCodec<std::string_view> kBorrowedText{{write_borrowed_text, nullptr}};
constexpr json::TypedCodec<BorrowedTexts> kBorrowedTexts{
    {json::write_members_of<BorrowedTexts>, nullptr, &kBorrowedText.c}};

using fields::field;
constexpr json::Field kCardFields[] = {
    field<&CatalogCard::bytes>("bytes", json::kU64).required(),
    field<&CatalogCard::cid>("cid", frame::kJsonStructuredId).required(),
    field<&CatalogCard::excerpt>("excerpt", kBorrowedText).required(),
    field<&CatalogCard::pairs>("pairs", kBorrowedTexts).required(),
    field<&CatalogCard::required>("required", json::kBool).required(),
    field<&CatalogCard::role>("role", kBorrowedText).required(),
};
constexpr std::string_view kCardName = "struct CatalogCard";
constexpr auto kCard = json::record<CatalogCard, kCardFields, kCardName>();
constexpr auto kCardList = json::list_of(kCard);
constexpr auto kIdList = json::list_of(frame::kJsonStructuredId);
constexpr json::Field kCatalogFields[] = {
    field<&Catalog::candidates>("candidates", kCardList).required(),
    field<&Catalog::host_pinned>("host_pinned", kIdList).required(),
    field<&Catalog::max_bytes>("max_bytes", json::kU64).required(),
};
constexpr std::string_view kCatalogName = "struct Catalog";
constexpr auto kCatalog = json::record<Catalog, kCatalogFields, kCatalogName>();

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

// Each item's standing in the catalog, one flag per item.
struct ItemMarks {
  std::vector<char> generated;   // harness or generated material: never a card of its own
  std::vector<char> protected_;  // required, with every item of its tool exchange
  std::vector<char> charged;     // its bytes are already counted against the host's budget
  size_t window = 0;             // the first item of the recent window
};

// The recent window gives up its oldest unprotected ordinary items one at a time until the
// ordinary items it counts fit; protected items count wherever they lie.
size_t window_start(const ItemMarks& m, size_t entries, uint64_t max_entries) {
  const size_t n = m.generated.size();
  size_t start = entries > max_entries ? entries - max_entries : 0;
  uint64_t counted = 0;
  for (size_t i = 0; i < n; ++i) counted += !m.generated[i] && (i >= start || m.protected_[i]);
  for (; counted > max_entries && start < n; ++start) {
    if (!m.generated[start] && !m.protected_[start]) counted -= 1;
  }
  return start;
}

ItemMarks mark_items(const SessionState& s, const Conversation& c,
                     const std::vector<TranscriptItem>& items, const ToolExchanges& exchanges) {
  const size_t n = items.size();
  ItemMarks m{std::vector<char>(n, 0), std::vector<char>(n, 0), std::vector<char>(n, 0)};
  for (size_t i = 0; i < n; ++i) {
    m.generated[i] = harness_or_generated(s, items[i].event);
    m.protected_[i] = items[i].required;
    // Host-pinned: required harness or generated material, with its generated partners.
    m.charged[i] = items[i].required && m.generated[i];
  }
  exchanges.close(m.protected_);
  exchanges.close(m.charged, [&](size_t j) { return m.generated[j] != 0; });
  m.window = window_start(m, c.entries.size(), s.settings.max_catalog_entries);
  return m;
}

// The bytes the host keeps whatever the navigator chooses: the pointer message to the newest
// entry (or an empty list's two) and every charged item with its separator.
uint64_t reserved_bytes(const Conversation& c, const std::vector<TranscriptItem>& items,
                        const std::vector<char>& charged) {
  uint64_t reserved =
      c.entries.empty() ? 2 : json::to_text(pointer_message(c.entries.back().event)).size() + 2;
  for (size_t i = 0; i < items.size(); ++i) {
    if (charged[i]) reserved = saturating(reserved, saturating(items[i].bytes, 1));
  }
  return reserved;
}

// Per tool exchange: whether every member is retained, the identifiers it names, and its
// harness or generated members.
struct ExchangeFacts {
  std::vector<char> retained;
  std::vector<std::vector<std::string_view>> pairs;  // ascending byte order, each once
  std::vector<std::vector<uint32_t>> generated_members;
};

ExchangeFacts exchange_facts(const std::vector<TranscriptItem>& items,
                             const ToolExchanges& exchanges, const ItemMarks& m) {
  const size_t count = exchanges.exchange_count();
  ExchangeFacts f{std::vector<char>(count, 1), std::vector<std::vector<std::string_view>>(count),
                  std::vector<std::vector<uint32_t>>(count)};
  for (size_t j = 0; j < items.size(); ++j) {
    const uint32_t x = exchanges.exchange()[j];
    f.retained[x] = f.retained[x] && (m.generated[j] || j >= m.window || m.protected_[j]);
    f.pairs[x].insert(f.pairs[x].end(), items[j].tool_ids.begin(), items[j].tool_ids.end());
    if (m.generated[j]) f.generated_members[x].push_back(static_cast<uint32_t>(j));
  }
  for (std::vector<std::string_view>& ids : f.pairs) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
  return f;
}

// A card for each ordinary item whose whole exchange is retained. An exchange's first card
// charges every generated member not charged yet, so later cards of the same exchange find
// nothing left to charge.
std::vector<CatalogCard> candidate_cards(const Conversation& c,
                                         const std::vector<TranscriptItem>& items,
                                         const ToolExchanges& exchanges, const ExchangeFacts& f,
                                         ItemMarks& m) {
  std::vector<char> walked(f.retained.size(), 0);
  std::vector<CatalogCard> cards;
  cards.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const uint32_t x = exchanges.exchange()[i];
    if (m.generated[i] || !f.retained[x]) continue;
    uint64_t extra = 0;
    if (!walked[x]) {
      walked[x] = 1;
      for (uint32_t j : f.generated_members[x]) {
        if (m.charged[j]) continue;
        m.charged[j] = 1;
        extra = saturating(extra, saturating(items[j].bytes, 1));
      }
    }
    cards.push_back(CatalogCard{saturating(saturating(items[i].bytes, extra), 1), items[i].event,
                                excerpt(c.messages[i]), f.pairs[x], m.protected_[i] != 0,
                                c.entries[i].role});
  }
  return cards;
}

}  // namespace

HResult<std::string> build_catalog(const SessionState& s, const Conversation& c,
                                   const std::vector<TranscriptItem>& items, uint64_t max_bytes) {
  const ToolExchanges exchanges(items);
  ItemMarks m = mark_items(s, c, items, exchanges);
  const uint64_t reserved = reserved_bytes(c, items, m.charged);
  const ExchangeFacts facts = exchange_facts(items, exchanges, m);
  Catalog catalog;
  catalog.candidates = candidate_cards(c, items, exchanges, facts, m);
  if (catalog.candidates.size() > s.settings.max_catalog_entries) {
    return err(HarnessError::budget("protected catalog entries"));
  }
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].required && m.generated[i]) catalog.host_pinned.push_back(items[i].event);
  }
  catalog.max_bytes = max_bytes > reserved ? max_bytes - reserved : 0;
  std::string out;
  json::write(kCatalog, catalog, out);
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
