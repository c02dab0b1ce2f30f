// libFuzzer harness for the wire form of the ACP worker's TaskReply, read from another process.
//
// Properties checked on every input the reader accepts:
// 1. Reading, writing, reading again and writing again reaches a fixed point: the second text
//    reads back and writes out to the same bytes as the first.
// 2. What is written is valid UTF-8 and one JSON value that the JSON reader accepts.
#include <cstdint>
#include <string>
#include <string_view>

#include "acp/task_reply_format.h"
#include "common/utf8.h"
#include "json/json.h"
#include "property.h"

using zirm::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zirm::acp;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto first = from_json(input);
  if (!first.ok()) return 0;
  const std::string written = to_json(first.value());
  require(zirm::is_utf8(written), "the written reply is not valid UTF-8");
  require(zirm::json::parse_bytes(written).ok(), "the written reply is not valid JSON");
  auto second = from_json(written);
  require(second.ok(), "the written reply does not read back");
  require(to_json(second.value()) == written, "writing what was read back is not a fixed point");
  return 0;
}
