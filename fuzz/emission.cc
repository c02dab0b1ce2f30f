// libFuzzer harness for the coder's emission normaliser, which classifies a model's reply.
//
// Properties checked on every input:
// 1. Normalising is deterministic: a second call gives the same kind, files and text.
// 2. The reply is whole files exactly when a line of the normalised reply (its lines split at
//    "\n", a "\r" before it dropped) begins with "FILE: ": such a line is present in the input
//    whenever whole files come out, and never in the text of a diff or of prose.
// 3. A file's contents are empty or end in exactly one line feed.
// 4. The text of a diff or of prose is a piece of the input: it starts where the trimmed input
//    starts, or right after an opening fence (three bytes on, or past the fence's line).
// 5. It is a diff exactly when it has a "--- " line, a "+++ " line and a hunk marker.
#include <cstdint>
#include <string>
#include <string_view>

#include "coder/emission.h"
#include "common/utf8.h"
#include "property.h"

namespace {

using zirm::coder::Emission;
using zirm::fuzz::require;

bool same(const Emission& a, const Emission& b) {
  return a.kind == b.kind && a.files == b.files && a.text == b.text;
}

// Whether a line of `text` (split at "\n") begins with `prefix`; `first_at` is where the first
// line may begin (text before it is not a line start).
bool line_begins_with(std::string_view text, std::string_view prefix, size_t first_at = 0) {
  if (text.substr(first_at).starts_with(prefix)) return true;
  for (size_t nl = text.find('\n', first_at); nl != std::string_view::npos;
       nl = text.find('\n', nl + 1)) {
    if (text.substr(nl + 1).starts_with(prefix)) return true;
  }
  return false;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Emission e = zirm::coder::normalize_emission(input);
  require(same(e, zirm::coder::normalize_emission(input)), "normalising twice differs");

  const std::string_view trimmed = zirm::trim_white_space(input);
  const size_t start = static_cast<size_t>(trimmed.data() - input.data());
  if (e.kind == Emission::Kind::WholeFiles) {
    require(!e.files.empty(), "whole files without a file");
    require(line_begins_with(input, "FILE: ", start) ||
                (trimmed.starts_with("```") && trimmed.substr(3).starts_with("FILE: ")),
            "whole files without a FILE: line in the input");
    for (const auto& [path, contents] : e.files) {
      require(path == zirm::trim_white_space(path), "a file path keeps white space around it");
      require(contents.empty() || (contents.ends_with('\n') && !contents.ends_with("\n\n")),
              "a file's contents do not end in exactly one line feed");
    }
    return 0;
  }
  require(e.files.empty(), "files beside a diff or prose");
  require(!line_begins_with(e.text, "FILE: "), "a FILE: line in a diff or prose");
  bool piece = trimmed.starts_with(e.text) ||
               (trimmed.starts_with("```") && trimmed.substr(3).starts_with(e.text));
  if (size_t nl = trimmed.find('\n'); !piece && nl != std::string_view::npos) {
    piece = trimmed.substr(nl + 1).starts_with(e.text);
  }
  require(piece, "the text of a diff or prose is not a piece of the input");
  const bool diff_markers = (e.text.starts_with("--- ") || contains(e.text, "\n--- ")) &&
                            contains(e.text, "\n+++ ") &&
                            (contains(e.text, "\n@@ ") || contains(e.text, "@@ -"));
  require(diff_markers == (e.kind == Emission::Kind::UnifiedDiff),
          "a diff is not told from prose by its three kinds of marker lines");
  return 0;
}
