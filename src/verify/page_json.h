// The JSON object a re-read returns for one page, laid out before it is written.
#ifndef ZIRM_VERIFY_PAGE_JSON_H_
#define ZIRM_VERIFY_PAGE_JSON_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/cid.h"
#include "common/shared_bytes.h"
#include "json/json.h"

namespace zirm::verify {

using codec::ContentId;

// A re-read page as the host receives it: one compact JSON object, keys in byte order,
// {"bytes": the page's byte values, "cid": what was read, "complete", "end", "next_offset" (null
// at the end), "offset", "retrieval": the receipt, "text": the page as a JSON string (null when
// it is not UTF-8), "total_bytes"}. Laid out without being written, so that a caller can write the
// page, about four bytes of JSON a byte read, straight into room of its own. Holds what it needs.
class PageJson {
 public:
  // `page` is the retained page, read at [offset, end) of `total` bytes of `pointer`.
  PageJson(SharedBytes page, const ContentId& pointer, const ContentId& receipt, uint64_t offset,
           uint64_t end, uint64_t total);
  size_t size() const { return kHead.size() + array_bytes_ + members_.size() + text_bytes(); }
  bool ascii() const { return !text_form_ || text_form_->ascii; }
  // Writes exactly size() bytes at `out`.
  void write(char* out) const;
  std::string text() const;

 private:
  static constexpr std::string_view kHead = "{\"bytes\":";
  static constexpr std::string_view kNoText = "null";
  size_t text_bytes() const { return text_form_ ? text_form_->bytes : kNoText.size(); }
  SharedBytes page_;
  size_t array_bytes_;
  std::optional<json::EscapedSize> text_form_;  // when the page is UTF-8
  // The members after the array, in one string: those before the text (,"cid":…,"text":) and,
  // from tail_at_ on, those after it (,"total_bytes":…}).
  std::string members_;
  size_t tail_at_ = 0;
};

}  // namespace zirm::verify

#endif  // ZIRM_VERIFY_PAGE_JSON_H_
