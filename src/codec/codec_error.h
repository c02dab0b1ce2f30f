// The one failure value of the codec subsystem: the canonical codec, content identifiers and the
// content store over them.
#ifndef ZIRM_CODEC_CODEC_ERROR_H_
#define ZIRM_CODEC_CODEC_ERROR_H_

#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

namespace zirm::codec {

struct ContentId;

// The content store operation a backend failure happened in.
enum class StoreOperation { Get, Insert };
std::string_view store_operation_name(StoreOperation op);        // "get", "insert"
std::string_view store_operation_debug_name(StoreOperation op);  // "Get", "Insert"

struct CodecError {
  // In this order. Encode to NotProfile are the codec's and the identifiers' own; NotFound to
  // IdentityLost come from reading and writing a content store. Callers show display(); only the
  // store's readers branch on a kind (NotFound, Backend, RoundTrip).
  enum class Kind {
    Encode,
    Decode,
    Mismatch,
    NonCanonical,
    RoundTrip,
    InvalidCid,
    NotProfile,
    NotFound,
    Backend,
    Collision,
    IdentityLost,
  };
  Kind kind;
  // Encode, Decode: the encoder's or decoder's failure text (for Decode the debug form of the
  // decode failure, such as `Eof` or `Msg("Duplicate map key")`). InvalidCid: the parser's reason.
  // NotProfile: the profile message. Mismatch: the expected identifier text. NotFound, Collision,
  // IdentityLost: the identifier's text. Backend: the backend's own failure text.
  std::string detail;
  // Mismatch only: the computed identifier text.
  std::string computed;
  // Backend only.
  StoreOperation operation = StoreOperation::Get;

  static CodecError encode(std::string d) { return {Kind::Encode, std::move(d), {}}; }
  static CodecError decode(std::string d) { return {Kind::Decode, std::move(d), {}}; }
  static CodecError mismatch(std::string expected, std::string computed) {
    return {Kind::Mismatch, std::move(expected), std::move(computed)};
  }
  static CodecError non_canonical() { return {Kind::NonCanonical, {}, {}}; }
  static CodecError round_trip() { return {Kind::RoundTrip, {}, {}}; }
  static CodecError invalid_cid(std::string d) { return {Kind::InvalidCid, std::move(d), {}}; }
  static CodecError not_profile(std::string d) { return {Kind::NotProfile, std::move(d), {}}; }
  static CodecError not_found(const ContentId& id);
  static CodecError backend(StoreOperation op, std::string text) {
    return {Kind::Backend, std::move(text), {}, op};
  }
  static CodecError collision(const ContentId& id);
  static CodecError identity_lost(const ContentId& id);

  std::string display() const;
};

template <class T>
using CodecResult = Result<T, CodecError>;

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CODEC_ERROR_H_
