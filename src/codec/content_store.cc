/*
 * Implements the writing and verified-reading halves of the content store helpers. Writing checks
 * the bytes for canonical form before hashing them, then inserts the block. Reading fetches
 * through get or lend and recomputes the identifier from the bytes returned. On a differing hash
 * it reports Mismatch with both identifier texts.
 */
#include "codec/content_store.h"

namespace zirm::codec {

namespace {

// Whether `bytes` hash to `id` (codec dag-cbor, BLAKE3-256), as every verified read requires.
Status<CodecError> check_identity(const ContentId& id, std::string_view bytes) {
  const ContentId computed = structured_cid_unchecked(bytes);
  if (computed != id) return err(CodecError::mismatch(cid_text(id), cid_text(computed)));
  return Unit{};
}

}  // namespace

CodecResult<Block> canonical_block(std::string bytes) {
  // Checked before hashing, so non-canonical bytes never get an identifier and never reach the
  // store.
  auto checked = check_canonical(bytes);
  if (!checked.ok()) return err(std::move(checked).error());
  const ContentId id = structured_cid_unchecked(bytes);
  return Block{id, std::move(bytes)};
}

CodecResult<ContentId> put_canonical_bytes(ContentStore& store, std::string bytes) {
  ZIRM_ASSIGN_OR_RETURN(Block block, canonical_block(std::move(bytes)));
  // Copied first because block is moved into insert and is not read afterwards.
  const ContentId id = block.id;
  ZIRM_TRY(store.insert(std::move(block)));
  return id;
}

CodecResult<std::string_view> lend_verified(ContentStore& store, const ContentId& id,
                                            std::string& held) {
  // The view may point into held or into the store's own memory; it is checked in place without a
  // copy.
  ZIRM_ASSIGN_OR_RETURN(const std::string_view bytes, store.lend(id, held));
  ZIRM_TRY(check_identity(id, bytes));
  return bytes;
}

CodecResult<std::string> get_verified(ContentStore& store, const ContentId& id) {
  ZIRM_ASSIGN_OR_RETURN(std::string bytes, store.get(id));
  ZIRM_TRY(check_identity(id, bytes));
  return bytes;
}

}  // namespace zirm::codec
