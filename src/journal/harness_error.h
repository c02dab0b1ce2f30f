// The one failure value of the harness above the content codec: six kinds, each carrying a
// message. Failures of the codec, the frame, units, the content store, JSON and UTF-8 are
// flattened into it where they are received.
//
// The journal's readers and writers, the renderer and the session all report through it; the
// record store's own failures (store::StoreError) become it, kind for kind, where they are
// received.
#ifndef ZIRM_JOURNAL_HARNESS_ERROR_H_
#define ZIRM_JOURNAL_HARNESS_ERROR_H_

#include <string>
#include <string_view>

#include "codec/codec_error.h"
#include "codec/content_store.h"
#include "common/result.h"
#include "store/store_error.h"

namespace zirm::frame {
struct FrameError;
}  // namespace zirm::frame
namespace zirm::json {
struct Error;
}

namespace zirm::journal {

struct HarnessError {
  // In this order; the display text of each is its prefix around the message.
  enum class Kind { Storage, Conflict, Integrity, Proposal, Budget, Access };
  Kind kind = Kind::Storage;
  std::string message;

  HarnessError() = default;
  HarnessError(Kind k, std::string m) : kind(k), message(std::move(m)) {}
  // The store's failure under the kind of the same name, with its message: implicit, so that a
  // store call's failure propagates (ZIRM_TRY) as the harness's own.
  HarnessError(store::StoreError e);  // NOLINT: implicit by design

  static HarnessError storage(std::string m) { return {Kind::Storage, std::move(m)}; }
  static HarnessError conflict(std::string m) { return {Kind::Conflict, std::move(m)}; }
  static HarnessError integrity(std::string m) { return {Kind::Integrity, std::move(m)}; }
  static HarnessError proposal(std::string m) { return {Kind::Proposal, std::move(m)}; }
  static HarnessError budget(std::string m) { return {Kind::Budget, std::move(m)}; }
  static HarnessError access(std::string m) { return {Kind::Access, std::move(m)}; }

  // Storage: Backend as "Get: {failure}" / "Insert: {failure}", every other variant its display.
  static HarnessError from_store(const codec::CodecError& e);
  // Integrity with the source's display text.
  static HarnessError from_codec(const codec::CodecError& e);
  static HarnessError from_frame(const frame::FrameError& e);
  static HarnessError from_json(const json::Error& e);
  // "invalid utf-8 sequence of {n} bytes from index {i}" or "incomplete utf-8 byte sequence from
  // index {i}"; `error_len` 0 means the input ended inside a sequence.
  static HarnessError from_utf8(size_t valid_up_to, size_t error_len);
  // A decoded journal node with more than one parent.
  static HarnessError integrity_parents(size_t count);

  std::string display() const;
  // The kind's name and the message quoted, e.g. Storage("x").
  std::string debug() const;
  // The multi-line debug form: the quoted message on its own indented line, then a comma:
  // "Storage(\n    \"x\",\n)".
  std::string debug_pretty() const;
};

template <class T>
using HResult = Result<T, HarnessError>;
using HStatus = Status<HarnessError>;

}  // namespace zirm::journal

#endif  // ZIRM_JOURNAL_HARNESS_ERROR_H_
