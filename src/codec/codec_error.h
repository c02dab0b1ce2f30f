// The failure value of the canonical codec and of content identifiers.
#ifndef ZIRM_CODEC_CODEC_ERROR_H_
#define ZIRM_CODEC_CODEC_ERROR_H_

#include <string>
#include <utility>

#include "common/result.h"

namespace zirm::codec {

struct CodecError {
  // In this order; callers never branch on the kind, they show display().
  enum class Kind { Encode, Decode, Mismatch, NonCanonical, RoundTrip, InvalidCid, NotProfile };
  Kind kind;
  // Encode, Decode: the encoder's or decoder's failure text (for Decode the debug form of the
  // decode failure, such as `Eof` or `Msg("Duplicate map key")`). InvalidCid: the parser's reason.
  // NotProfile: the profile message. Mismatch: the expected identifier text.
  std::string detail;
  // Mismatch only: the computed identifier text.
  std::string computed;

  static CodecError encode(std::string d) { return {Kind::Encode, std::move(d), {}}; }
  static CodecError decode(std::string d) { return {Kind::Decode, std::move(d), {}}; }
  static CodecError mismatch(std::string expected, std::string computed) {
    return {Kind::Mismatch, std::move(expected), std::move(computed)};
  }
  static CodecError non_canonical() { return {Kind::NonCanonical, {}, {}}; }
  static CodecError round_trip() { return {Kind::RoundTrip, {}, {}}; }
  static CodecError invalid_cid(std::string d) { return {Kind::InvalidCid, std::move(d), {}}; }
  static CodecError not_profile(std::string d) { return {Kind::NotProfile, std::move(d), {}}; }

  std::string display() const;
};

template <class T>
using CodecResult = Result<T, CodecError>;

}  // namespace zirm::codec

#endif  // ZIRM_CODEC_CODEC_ERROR_H_
