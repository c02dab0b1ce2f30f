// A cursor for the typed readers of canonical DAG-CBOR. It is meant for bytes that have already
// passed check_canonical, but it bounds-checks everything, so any input gives a value or an error.
// Errors are Decode errors whose detail is the decode failure's debug text (e.g. `Eof`,
// `Msg("missing field `x`")`).
#ifndef ZIRM_CODEC_CBOR_CURSOR_H_
#define ZIRM_CODEC_CBOR_CURSOR_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "codec/cid.h"
#include "codec/codec_error.h"
#include "common/result.h"

namespace zirm::codec {

class CborCursor {
 public:
  struct Head {
    uint8_t initial;
    uint8_t major;
    uint64_t arg;
  };

  explicit CborCursor(std::string_view bytes) : s_(bytes) {}

  bool at_end() const { return i_ >= s_.size(); }
  size_t position() const { return i_; }
  // Moves back to a position returned by position().
  void seek(size_t pos) { i_ = pos; }
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(s_[i_]); }

  CodecResult<Head> head();
  CodecResult<std::string_view> take(uint64_t n);
  CodecResult<std::string_view> text();  // a text string item
  // A link item (tag 42 over 0x00 + binary identifier).
  CodecResult<ContentId> link();
  // The link item at the cursor when it has the form nearly every link has (a V1 identifier with
  // one-byte varints and a 32-byte digest), read into *out as link() would read it; false, with
  // nothing read and *out untouched, for any other item. Writing in place spares the copies of a
  // 96-byte identifier through the results of the general path.
  bool plain_link(ContentId* out);
  // Skips one whole item.
  Status<CodecError> skip();
  // Reads one item and names it the way "invalid type" messages do ("integer `5`", "map", ...).
  std::string describe_and_skip();

  // Custom-message failure text: Msg("...").
  static std::string msg(std::string_view message);
  static std::string invalid_type(std::string_view found, std::string_view expected);

 private:
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CBOR_CURSOR_H_
