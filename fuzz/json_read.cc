// libFuzzer harness for the JSON reader and string writers, which take outside text.
//
// Properties checked on every input:
// 1. Text the reader accepts writes out as compact text that reads back to the same value and
//    writes out again to the same bytes.
// 2. The input, taken as one string, escapes to the same bytes through the growing writer and
//    through the sized one, whose size and ASCII flag are exact and which stays within its room.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/json.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zirm::json;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto v = parse_bytes(input); v.ok()) {
    const std::string text = to_text(v.value());
    auto again = parse_bytes(text);
    if (!again.ok()) fail("written text does not read back");
    if (!(again.value() == v.value())) fail("written text reads back to another value");
    if (to_text(again.value()) != text) fail("writing is not a fixed point");
  }

  std::string grown = "x";
  write_escaped_str(input, grown);
  const EscapedSize sized = escaped_size(input);
  if (sized.bytes != grown.size() - 1) fail("escaped size differs from the written size");
  bool ascii = true;
  for (unsigned char c : input) ascii = ascii && c < 0x80;
  if (sized.ascii != ascii) fail("ASCII flag is wrong");
  std::string room(sized.bytes + kEscapeOverrun, '\0');
  char* end = write_escaped_to(input, room.data());
  if (static_cast<size_t>(end - room.data()) != sized.bytes)
    fail("sized writer wrote another length");
  if (std::string_view(room.data(), sized.bytes) != std::string_view(grown).substr(1)) {
    fail("sized writer wrote other bytes");
  }
  return 0;
}
