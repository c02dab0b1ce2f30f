#include "codec/content_store.h"


namespace zirm::codec {

std::string_view store_operation_name(StoreOperation op) {
  return op == StoreOperation::Get ? "get" : "insert";
}

std::string_view store_operation_debug_name(StoreOperation op) {
  return op == StoreOperation::Get ? "Get" : "Insert";
}

std::string StoreError::display() const {
  switch (kind) {
    case Kind::NotFound: return "node not found: " + cid_text(id);
    case Kind::Codec: return codec.display();
    case Kind::Backend: return "store backend error during " + std::string(store_operation_name(operation));
    case Kind::Collision: return "content-id collision: " + cid_text(id) + " already holds different bytes";
    case Kind::IdentityLost: return "typed read did not preserve the identity named by " + cid_text(id);
  }
  return {};
}

StoreResult<Block> canonical_block(std::string bytes) {
  auto checked = check_canonical(bytes);
  if (!checked.ok()) return err(StoreError::from_codec(std::move(checked).error()));
  const ContentId id = structured_cid_unchecked(bytes);
  return Block{id, std::move(bytes)};
}

StoreResult<ContentId> put_canonical_bytes(ContentStore& store, std::string bytes) {
  ZIRM_ASSIGN_OR_RETURN(Block block, canonical_block(std::move(bytes)));
  const ContentId id = block.id;
  ZIRM_TRY(store.insert(std::move(block)));
  return id;
}

StoreResult<std::string> get_verified(ContentStore& store, const ContentId& id) {
  ZIRM_ASSIGN_OR_RETURN(std::string bytes, store.get(id));
  ContentId computed = structured_cid_unchecked(bytes);
  if (computed != id) {
    return err(StoreError::from_codec(CodecError::mismatch(cid_text(id), cid_text(computed))));
  }
  return bytes;
}

}  // namespace zirm::codec
