// libFuzzer harness for the inference folds and parsers, which take a server's bytes and a
// user's endpoint text.
//
// Properties checked on every input:
// 1. decode_response, fold_ollama_stream, split_reasoning and endpoint_is_local return (the
//    sanitizers catch what goes wrong inside).
// 2. The OpenAI stream decoder reaches the same state whether the valid UTF-8 prefix of the input
//    comes whole or cut in two at any point: same text, usage, [DONE], frame count and first
//    errors.
// 3. An endpoint's host, once parsed, parses again to itself.
// 4. The one-pass chunk reader leaves the OpenAI stream decoder in the state the general JSON
//    reader does.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf8.h"
#include "inference/internal/locality.h"
#include "inference/internal/ollama.h"
#include "inference/internal/reasoning.h"
#include "inference/internal/sse_decoder.h"
#include "inference/internal/stream_response.h"
#include "inference/internal/url_host.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "property violated: %s\n", what);
  std::abort();
}

std::string state(const zirm::inference::OpenAiStreamDecoder& d) {
  const auto& v = d.validation();
  std::string s = d.content() + '\x01' + d.reasoning() + '\x01' + std::to_string(v.frames) +
                  (d.done() ? "D" : "-");
  if (d.usage_counts())
    s += std::to_string(d.usage_counts()->prompt) + "/" +
         std::to_string(d.usage_counts()->completion);
  s += '\x01' + (v.protocol_error ? v.protocol_error->display() : "") + '\x01' +
       (v.provider_error ? v.provider_error->display() : "") + '\x01' + d.pending();
  for (const auto* slot : {&v.response_id, &v.response_model, &v.finish_reason})
    s += '\x01' + slot->value_or("-");
  s += v.choice_seen ? "S" : "-";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zirm::inference;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  (void)decode_response(input);
  (void)fold_ollama_stream(input);
  SplitReply split = split_reasoning(input);
  if (split.content.size() + (split.reasoning ? split.reasoning->size() : 0) > input.size())
    fail("split grew the text");
  (void)endpoint_is_local(input, {".owned"});

  auto bad = zirm::check_utf8(input);
  std::string_view text = bad ? input.substr(0, bad->valid_up_to) : input;
  OpenAiStreamDecoder whole;
  whole.feed(text, nullptr);
  size_t cut = text.empty() ? 0 : static_cast<unsigned char>(text[0]) * 7919u % (text.size() + 1);
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  OpenAiStreamDecoder pieces;
  pieces.feed(text.substr(0, cut), nullptr);
  pieces.feed(text.substr(cut), nullptr);
  if (state(whole) != state(pieces)) fail("decoder state depends on where the text was cut");
  OpenAiStreamDecoder general(/*fast_chunks=*/false);
  general.feed(text, nullptr);
  if (state(whole) != state(general))
    fail("the one-pass chunk reader and the general reader disagree");

  if (auto host = url_host(input);
      host && (input.substr(0, 5) == "http:" || input.substr(0, 6) == "https:")) {
    if (url_host("http://" + *host + "/") != host) fail("a parsed host does not parse to itself");
  }
  return 0;
}
