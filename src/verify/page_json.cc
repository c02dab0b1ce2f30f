#include "verify/page_json.h"

#include <cstring>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"

namespace zirm::verify {

PageJson::PageJson(SharedBytes page, const ContentId& pointer, const ContentId& receipt,
                   uint64_t offset, uint64_t end, uint64_t total)
    : page_(std::move(page)), array_bytes_(json::byte_array_size(*page_)) {
  if (is_utf8(*page_)) text_form_ = json::escaped_size(*page_);
  middle_ = ",\"cid\":";
  codec::append_quoted_cid_text(pointer, middle_);
  middle_ += ",\"complete\":";
  middle_ += end == total ? "true" : "false";
  middle_ += ",\"end\":";
  append_u64(end, middle_);
  middle_ += ",\"next_offset\":";
  if (end < total) {
    append_u64(end, middle_);
  } else {
    middle_ += "null";
  }
  middle_ += ",\"offset\":";
  append_u64(offset, middle_);
  middle_ += ",\"retrieval\":";
  codec::append_quoted_cid_text(receipt, middle_);
  middle_ += ",\"text\":";
  tail_ = ",\"total_bytes\":";
  append_u64(total, tail_);
  tail_.push_back('}');
}

void PageJson::write(char* out) const {
  std::memcpy(out, kHead.data(), kHead.size());
  // The array's writer may run a few bytes past its end, which the members after it overwrite.
  static_assert(json::kByteArrayOverrun < sizeof ",\"cid\":" - 1);
  char* at = json::write_byte_array_to(*page_, out + kHead.size());
  std::memcpy(at, middle_.data(), middle_.size());
  at += middle_.size();
  if (text_form_) {
    json::write_escaped_exact(*page_, text_form_->bytes, at);
  } else {
    std::memcpy(at, kNoText.data(), kNoText.size());
  }
  at += text_bytes();
  std::memcpy(at, tail_.data(), tail_.size());
}

std::string PageJson::text() const {
  std::string out(size(), '\0');
  write(out.data());
  return out;
}

}  // namespace zirm::verify
