// libFuzzer harness for the canonical DAG-CBOR acceptance test.
//
// Properties checked on every input:
// 1. The streaming check_canonical and the tree-building reference give the same outcome: both
//    accept, or both fail with the same kind and the same display text.
// 2. When the input decodes and re-encodes, the re-encoding (built by the writer primitives) is
//    accepted, is a fixed point of decode+encode, and has a structured identifier.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "codec/cbor.h"
#include "codec/cbor_value.h"

namespace {

using zirm::codec::CodecError;

std::string outcome(const zirm::Status<CodecError>& s) {
  if (s.ok()) return "accepted";
  return std::to_string(static_cast<int>(s.error().kind)) + " " + s.error().display();
}

std::string hex(std::string_view b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

[[noreturn]] void report(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s\n  streaming: %s\n  reference: %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  const std::string fast = outcome(zirm::codec::check_canonical(in));
  const std::string ref = outcome(zirm::codec::check_canonical_reference(in));
  if (fast != ref) report("check_canonical differs from the reference", fast, ref);

  auto value = zirm::codec::decode_value(in);
  if (!value.ok()) return 0;
  std::string canonical;
  if (!zirm::codec::encode_value(*value, canonical).ok()) return 0;
  const std::string again = outcome(zirm::codec::check_canonical(canonical));
  if (again != "accepted") report("re-encoding is refused", again, "accepted");
  auto round = zirm::codec::decode_value(canonical);
  std::string twice;
  if (!round.ok() || !zirm::codec::encode_value(*round, twice).ok() || twice != canonical) {
    report("re-encoding is not a fixed point", hex(canonical), hex(twice));
  }
  if (!zirm::codec::structured_cid_of(canonical).ok()) {
    report("no identifier for canonical bytes", hex(canonical), "");
  }
  return 0;
}
