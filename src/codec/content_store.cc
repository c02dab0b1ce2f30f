#include "codec/content_store.h"

#include <algorithm>
#include <cstring>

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

ContentId draft_placeholder(size_t slot) {
  ContentId id;
  id.version = CidVersion::V1;
  id.codec = kCodecDagCbor;
  id.hash_code = kHashBlake3;
  id.digest_size = kDigestSize;
  std::fill_n(id.digest.begin(), kDigestSize, static_cast<uint8_t>(0xa5 ^ slot));
  return id;
}

namespace {

bool has_placeholder_profile(const ContentId& id) {
  return id.version == CidVersion::V1 && id.codec == kCodecDagCbor && id.hash_code == kHashBlake3 &&
         id.digest_size == kDigestSize;
}

std::string_view digest_of(const ContentId& id) {
  return {reinterpret_cast<const char*>(id.digest.data()), id.digest_size};
}

}  // namespace

std::optional<NodeDraft> draft_node(StoreResult<std::string> encoded, std::array<bool, NodeDraft::kSlots> open) {
  NodeDraft draft;
  if (!encoded.ok()) {
    draft.failure = std::make_unique<StoreError>(std::move(encoded).error());
    return draft;
  }
  draft.bytes = std::move(encoded).value();
  for (size_t slot = 0; slot < NodeDraft::kSlots; ++slot) {
    if (!open[slot]) continue;
    const ContentId placeholder = draft_placeholder(slot);
    const size_t at = draft.bytes.find(digest_of(placeholder));
    if (at == std::string::npos || draft.bytes.find(digest_of(placeholder), at + 1) != std::string::npos) {
      return std::nullopt;
    }
    draft.at[slot] = at;
  }
  if (auto checked = check_canonical(draft.bytes); !checked.ok()) {
    draft.failure = std::make_unique<StoreError>(StoreError::from_codec(std::move(checked).error()));
  }
  return draft;
}

namespace {

bool fits_slots(const NodeDraft& draft, std::span<const ContentId> ids) {
  for (size_t slot = 0; slot < NodeDraft::kSlots; ++slot) {
    if (draft.at[slot] != NodeDraft::kClosed && (slot >= ids.size() || !has_placeholder_profile(ids[slot]))) {
      return false;
    }
  }
  return true;
}

bool filled_with(const NodeDraft& draft, std::span<const ContentId> ids) {
  if (!draft.filled) return false;
  for (size_t slot = 0; slot < NodeDraft::kSlots; ++slot) {
    if (draft.at[slot] != NodeDraft::kClosed &&
        std::memcmp(draft.filled_with[slot].data(), ids[slot].digest.data(), kDigestSize) != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

ContentId filled_draft_id(const NodeDraft& draft) {
  // Of the placeholder's profile: only the digest differs.
  ContentId id = draft_placeholder(0);
  std::copy(draft.filled_id.begin(), draft.filled_id.end(), id.digest.begin());
  return id;
}

bool fill_draft(NodeDraft& draft, std::span<const ContentId> ids) {
  if (draft.failure || !fits_slots(draft, ids)) return false;
  for (size_t slot = 0; slot < NodeDraft::kSlots; ++slot) {
    if (draft.at[slot] != NodeDraft::kClosed) {
      std::memcpy(draft.bytes.data() + draft.at[slot], ids[slot].digest.data(), kDigestSize);
      std::copy_n(ids[slot].digest.begin(), kDigestSize, draft.filled_with[slot].begin());
    }
  }
  const ContentId id = structured_cid_unchecked(draft.bytes);
  std::copy_n(id.digest.begin(), kDigestSize, draft.filled_id.begin());
  draft.filled = true;
  return true;
}

std::optional<StoreResult<ContentId>> put_drafted(ContentStore& store, NodeDraft& draft,
                                                  std::span<const ContentId> ids) {
  if (!fits_slots(draft, ids)) return std::nullopt;
  if (draft.failure) return StoreResult<ContentId>(err(*draft.failure));
  // Filled ahead with these very ids, the bytes are already identified; otherwise they are filled
  // now (which the checks above guarantee).
  if (!filled_with(draft, ids)) fill_draft(draft, ids);
  const ContentId id = filled_draft_id(draft);
  if (auto inserted = store.insert(Block{id, std::move(draft.bytes)}); !inserted.ok()) {
    return StoreResult<ContentId>(err(std::move(inserted).error()));
  }
  return StoreResult<ContentId>(id);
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
