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
  // Room for the longest members: two identifiers' texts and four numbers of up to 20 digits.
  members_.reserve(320);
  members_ = ",\"cid\":";
  codec::append_quoted_cid_text(pointer, members_);
  members_ += ",\"complete\":";
  members_ += end == total ? "true" : "false";
  members_ += ",\"end\":";
  append_u64(end, members_);
  members_ += ",\"next_offset\":";
  if (end < total) {
    append_u64(end, members_);
  } else {
    members_ += "null";
  }
  members_ += ",\"offset\":";
  append_u64(offset, members_);
  members_ += ",\"retrieval\":";
  codec::append_quoted_cid_text(receipt, members_);
  members_ += ",\"text\":";
  tail_at_ = members_.size();
  members_ += ",\"total_bytes\":";
  append_u64(total, members_);
  members_.push_back('}');
}

void PageJson::write(char* out) const {
  std::memcpy(out, kHead.data(), kHead.size());
  // The array's writer may run a few bytes past its end, which the members after it overwrite.
  static_assert(json::kByteArrayOverrun < sizeof ",\"cid\":" - 1);
  // A reader paging through a material asks for the page after this one next; it is fetched
  // while the array is written, which leaves that page's hash nothing to wait for.
  char* at = json::write_byte_array_to(*page_, out + kHead.size(), page_.following(page_->size()));
  std::memcpy(at, members_.data(), tail_at_);
  at += tail_at_;
  if (text_form_) {
    json::write_escaped_exact(*page_, text_form_->bytes, at);
  } else {
    std::memcpy(at, kNoText.data(), kNoText.size());
  }
  at += text_bytes();
  std::memcpy(at, members_.data() + tail_at_, members_.size() - tail_at_);
}

std::string PageJson::text() const {
  std::string out(size(), '\0');
  write(out.data());
  return out;
}

}  // namespace zirm::verify
