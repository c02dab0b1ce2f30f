/*
 * Exercises the content store helpers against an in-memory map. The tests cover deduplication of
 * equal writes and Collision on different bytes. They check the Mismatch, NotFound and Backend
 * messages of verified reads. They show IdentityLost when a typed reader drops data, and that
 * non-canonical input is rejected before anything is stored.
 */
#include "codec/content_store.h"

#include <gtest/gtest.h>

#include <map>

#include "codec/cbor_cursor.h"

namespace zirm::codec {
namespace {

// A memory store whose next read can be made to fail, for the error paths.
class MemoryStore : public ContentStore {
 public:
  CodecResult<std::string> get(const ContentId& id) override {
    // Checked before the lookup, so even a stored identifier fails while this is set.
    if (fail_reads) return err(CodecError::backend(StoreOperation::Get, "disk on fire"));
    auto it = blocks.find(id);
    if (it == blocks.end()) return err(CodecError::not_found(id));
    return it->second;
  }
  Status<CodecError> insert(Block block) override {
    // emplace never overwrites, so an existing entry keeps its bytes; equal bytes count as
    // success, as the insert contract requires.
    auto [it, inserted] = blocks.emplace(block.id, block.bytes);
    if (!inserted && it->second != block.bytes) return err(CodecError::collision(block.id));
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
CodecResult<Note> decode_note(std::string_view bytes, size_t* consumed) {
  CborCursor c(bytes);
  // Accepts only a map head (major 5) with exactly one entry. consumed ends at the cursor after
  // the value text, which get_canonical compares with the input length.
  auto h = c.head();
  if (!h.ok() || h->major != 5 || h->arg != 1)
    return err(CodecError::decode(CborCursor::msg("invalid type, expected struct Note")));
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
  // The same value encodes to the same bytes and so the same identifier; the second insert finds
  // equal bytes and succeeds.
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
  // Planted under the identifier the note hashes to, so insert meets different bytes there.
  store.blocks[id] = "other";
  auto put = put_canonical(store, Note{"x"}, encode_note);
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().display(),
            "content-id collision: " + cid_text(id) + " already holds different bytes");
}

TEST(ContentStore, ReadsVerifyTheIdentity) {
  MemoryStore store;
  ContentId id = put_canonical(store, Note{"abc"}, encode_note).value();
  ContentId missing = raw_cid_of("nothing");
  // Gives an identifier with the dag-cbor codec under which nothing is stored, so get reports
  // NotFound.
  missing.codec = kCodecDagCbor;
  EXPECT_EQ(get_verified(store, missing).error().display(), "node not found: " + cid_text(missing));

  std::string flipped = store.blocks[id];
  // Flipping the low bit of the last byte changes the hash, so get still returns the record and
  // the failure is Mismatch, not NotFound.
  flipped.back() ^= 1;
  store.blocks[id] = flipped;
  EXPECT_EQ(get_verified(store, id).error().display(),
            "content verification failed: expected " + cid_text(id) + ", computed " +
                cid_text(structured_cid_unchecked(flipped)));

  // The same bytes asked for under their raw identifier never verify: the codecs differ.
  std::string bytes;
  encode_note(Note{"abc"}, bytes);
  ContentId raw = raw_cid_of(bytes);
  // Written into the map directly, bypassing insert.
  store.blocks[raw] = bytes;
  auto r = get_verified(store, raw);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "content verification failed: expected " + cid_text(raw) +
                                     ", computed " + cid_text(structured_cid_unchecked(bytes)));

  store.fail_reads = true;
  EXPECT_EQ(get_verified(store, id).error().display(), "store backend error during get");
}

TEST(ContentStore, ATypedReadThatLosesBytesIsIdentityLost) {
  // Canonical bytes of a map with two entries: the typed reader of Note stops after one.
  MemoryStore store;
  // A two-entry map that put_canonical_bytes accepts, as the .value() below requires.
  std::string two;
  put_map_head(two, 2);
  put_text(two, "v");
  put_text(two, "a");
  put_text(two, "w");
  put_text(two, "b");
  ContentId id = put_canonical_bytes(store, two).value();
  // Skips the second key and value so consumed reaches the end and the trailing-data check passes.
  // Re-encoding the one-field Note gives a one-entry map, shorter than the stored bytes, so the
  // comparison fails.
  auto decode_first = [](std::string_view bytes, size_t* consumed) -> CodecResult<Note> {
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
  EXPECT_EQ(r.error().display(),
            "typed read did not preserve the identity named by " + cid_text(id));
}

TEST(ContentStore, NonCanonicalBytesAreNeverStored) {
  MemoryStore store;
  // Rejected by the canonical check in canonical_block, so insert is never called and the map
  // stays empty.
  auto r = put_canonical_bytes(store, std::string("\x18\x05", 2));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, CodecError::Kind::NonCanonical);
  EXPECT_TRUE(store.blocks.empty());
}

}  // namespace
}  // namespace zirm::codec
