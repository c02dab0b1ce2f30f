#include "codec/content_store.h"

#include <gtest/gtest.h>

#include <map>

#include "codec/cbor_cursor.h"

namespace zirm::codec {
namespace {

// A memory store whose next read can be made to fail, for the error paths.
class MemoryStore : public ContentStore {
 public:
  StoreResult<std::string> get(const ContentId& id) override {
    if (fail_reads) return err(StoreError::backend(StoreOperation::Get, "disk on fire"));
    auto it = blocks.find(id);
    if (it == blocks.end()) return err(StoreError::not_found(id));
    return it->second;
  }
  Status<StoreError> insert(Block block) override {
    auto [it, inserted] = blocks.emplace(block.id, block.bytes);
    if (!inserted && it->second != block.bytes) return err(StoreError::collision(block.id));
    return Unit{};
  }
  std::map<ContentId, std::string> blocks;
  bool fail_reads = false;
};

// A record of one text field "v", for the typed operations.
struct Note {
  std::string v;
};
void encode_note(const Note& n, std::string& out) {
  put_map_head(out, 1);
  put_text(out, "v");
  put_text(out, n.v);
}
Result<Note, std::string> decode_note(std::string_view bytes, size_t* consumed) {
  CborCursor c(bytes);
  auto h = c.head();
  if (!h.ok() || h->major != 5 || h->arg != 1) return err(CborCursor::msg("invalid type, expected struct Note"));
  auto key = c.text();
  if (!key.ok()) return err(key.error());
  auto value = c.text();
  if (!value.ok()) return err(value.error());
  *consumed = c.position();
  return Note{std::string(value.value())};
}

TEST(ContentStore, PutTwiceKeepsOneCopy) {
  MemoryStore store;
  auto a = put_canonical(store, Note{"hello"}, encode_note);
  auto b = put_canonical(store, Note{"hello"}, encode_note);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a.value(), b.value());
  EXPECT_EQ(store.blocks.size(), 1u);
  auto back = get_canonical<Note>(store, a.value(), decode_note, encode_note);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->v, "hello");
}

TEST(ContentStore, DifferentBytesUnderAnIdentifierCollide) {
  MemoryStore store;
  std::string bytes;
  encode_note(Note{"x"}, bytes);
  ContentId id = structured_cid_unchecked(bytes);
  store.blocks[id] = "other";
  auto put = put_canonical(store, Note{"x"}, encode_note);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().display(), "content-id collision: " + cid_text(id) + " already holds different bytes");
}

TEST(ContentStore, ReadsVerifyTheIdentity) {
  MemoryStore store;
  ContentId id = put_canonical(store, Note{"abc"}, encode_note).value();
  ContentId missing = raw_cid_of("nothing");
  missing.codec = kCodecDagCbor;
  EXPECT_EQ(get_verified(store, missing).error().display(), "node not found: " + cid_text(missing));

  std::string flipped = store.blocks[id];
  flipped.back() ^= 1;
  store.blocks[id] = flipped;
  EXPECT_EQ(get_verified(store, id).error().display(),
            "content verification failed: expected " + cid_text(id) + ", computed " +
                cid_text(structured_cid_unchecked(flipped)));

  // The same bytes asked for under their raw identifier never verify: the codecs differ.
  std::string bytes;
  encode_note(Note{"abc"}, bytes);
  ContentId raw = raw_cid_of(bytes);
  store.blocks[raw] = bytes;
  auto r = get_verified(store, raw);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "content verification failed: expected " + cid_text(raw) + ", computed " +
                                     cid_text(structured_cid_unchecked(bytes)));

  store.fail_reads = true;
  EXPECT_EQ(get_verified(store, id).error().display(), "store backend error during get");
}

TEST(ContentStore, ATypedReadThatLosesBytesIsIdentityLost) {
  // Canonical bytes of a map with two entries: the typed reader of Note stops after one.
  MemoryStore store;
  std::string two;
  put_map_head(two, 2);
  put_text(two, "v");
  put_text(two, "a");
  put_text(two, "w");
  put_text(two, "b");
  ContentId id = put_canonical_bytes(store, two).value();
  auto decode_first = [](std::string_view bytes, size_t* consumed) -> Result<Note, std::string> {
    CborCursor c(bytes);
    (void)c.head();
    (void)c.text();
    auto v = c.text();
    (void)c.skip();
    (void)c.skip();
    *consumed = c.position();
    return Note{std::string(v.value())};
  };
  auto r = get_canonical<Note>(store, id, decode_first, encode_note);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "typed read did not preserve the identity named by " + cid_text(id));
}

TEST(ContentStore, NonCanonicalBytesAreNeverStored) {
  MemoryStore store;
  auto r = put_canonical_bytes(store, std::string("\x18\x05", 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreError::Kind::Codec);
  EXPECT_TRUE(store.blocks.empty());
}

// A node naming two identifiers, in the layout of the journal's nodes: {"a": link, "b": [link]}.
std::string two_links(const ContentId& a, const ContentId& b) {
  std::string out;
  put_map_head(out, 2);
  put_text(out, "a");
  put_link(out, a);
  put_text(out, "b");
  put_array_head(out, 1);
  put_link(out, b);
  return out;
}

TEST(NodeDraft, FilledDraftsAreTheNodesTheyName) {
  const ContentId a = structured_cid_unchecked("first"), b = structured_cid_unchecked("second");
  const ContentId c = structured_cid_unchecked("third");
  const ContentId ids[] = {a, b};
  const ContentId others[] = {c, c};
  // Each slot open or closed, and the draft filled ahead with the ids it is stored with, with
  // others, or not at all: the filled draft is stored under the identifier of the encoding.
  for (int open = 0; open < 4; ++open) {
    const bool open_a = open & 1, open_b = open & 2;
    for (const ContentId* ahead : {static_cast<const ContentId*>(nullptr), ids, others}) {
      auto draft = draft_node(two_links(open_a ? draft_placeholder(0) : a, open_b ? draft_placeholder(1) : b),
                              {open_a, open_b});
      ASSERT_TRUE(draft.has_value()) << open;
      if (ahead != nullptr) {
        ASSERT_TRUE(fill_draft(*draft, std::span<const ContentId>(ahead, 2)));
        const std::string filled = two_links(open_a ? ahead[0] : a, open_b ? ahead[1] : b);
        EXPECT_EQ(draft->bytes, filled) << open;
        EXPECT_EQ(filled_draft_id(*draft), structured_cid_unchecked(filled)) << open;
      }
      MemoryStore store;
      auto put = put_drafted(store, *draft, ids);
      ASSERT_TRUE(put.has_value() && put->ok()) << open;
      const std::string expected = two_links(a, b);
      EXPECT_EQ(put->value(), structured_cid_unchecked(expected)) << open << (ahead == others);
      EXPECT_EQ(store.blocks.at(put->value()), expected) << open << (ahead == others);
    }
  }
}

TEST(NodeDraft, RefusalsAndMisfits) {
  const ContentId a = structured_cid_unchecked("first");
  const ContentId ids[] = {a, a};
  MemoryStore store;
  // Not canonical (keys out of order): put_canonical_bytes's failure, and nothing stored.
  std::string swapped;
  put_map_head(swapped, 2);
  put_text(swapped, "b");
  put_link(swapped, draft_placeholder(0));
  put_text(swapped, "a");
  put_u64(swapped, 1);
  auto bad = draft_node(swapped, {true, false});
  ASSERT_TRUE(bad.has_value());
  auto put = put_drafted(store, *bad, ids);
  ASSERT_TRUE(put.has_value());
  ASSERT_FALSE(put->ok());
  MemoryStore other;
  EXPECT_EQ(put->error().display(), put_canonical_bytes(other, swapped).error().display());
  EXPECT_EQ(put->error().kind, StoreError::Kind::Codec);
  // The encoding's own failure is handed on as it is.
  auto failed = draft_node(StoreResult<std::string>(err(StoreError::from_codec(CodecError::encode("no")))), {true, true});
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(fill_draft(*failed, ids));
  put = put_drafted(store, *failed, ids);
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(put->error().display(), StoreError::from_codec(CodecError::encode("no")).display());
  // A placeholder missing, or written twice, leaves nothing to draft.
  EXPECT_FALSE(draft_node(two_links(a, draft_placeholder(1)), {true, true}).has_value());
  EXPECT_FALSE(draft_node(two_links(draft_placeholder(0), draft_placeholder(0)), {true, false}).has_value());
  // An identifier of another profile does not fit the slot: nothing is done.
  auto draft = draft_node(two_links(draft_placeholder(0), a), {true, false});
  ASSERT_TRUE(draft.has_value());
  const ContentId raw[] = {raw_cid_of("material"), a};
  EXPECT_FALSE(fill_draft(*draft, raw));
  EXPECT_FALSE(put_drafted(store, *draft, raw).has_value());
  EXPECT_TRUE(store.blocks.empty());
}

}  // namespace
}  // namespace zirm::codec
