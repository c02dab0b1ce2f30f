// Classifying a coding model's reply to the whole-file prompt: whole files (one or more
// "FILE: {path}" blocks, parsed into a map of path to contents), a unified diff, or prose.
// Classification never rejects a reply: what is neither whole files nor a diff is prose.
//
// A file's contents end with exactly one line feed whenever they hold anything: every line of a
// block is a line of the file, so the file keeps its final newline when it is written back with
// apply_whole_files, and the blank line our own prompt shows before "END-FILE" (for a file that
// ends in a line feed) does not become a second one. A block of nothing but line feeds is an empty
// file. Pairs given directly (whole_files_emission) are kept as they are.
//
// Pure functions of their arguments; they may run on any thread.
#ifndef ZIRM_CODER_EMISSION_H_
#define ZIRM_CODER_EMISSION_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirm::coder {

struct Emission {
  enum class Kind : uint8_t { WholeFiles, UnifiedDiff, Prose };
  Kind kind = Kind::Prose;
  std::map<std::string, std::string> files;  // whole files, by path in byte order
  std::string text;                          // the normalised reply, for the other two kinds
};

// "whole_files", "unified_diff" and "prose", in the order of the kinds.
inline constexpr std::string_view kEmissionKindNames[] = {"whole_files", "unified_diff", "prose"};

// Normalises the reply (white space trimmed, a code fence at its very start and end removed) and
// classifies it: whole files when it holds a "FILE: " line, else a unified diff when it has the
// three kinds of diff marker lines, else prose.
Emission normalize_emission(std::string_view raw);

// Whole files from (path, contents) pairs, as they are; a later pair of the same path wins.
Emission whole_files_emission(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace zirm::coder

#endif  // ZIRM_CODER_EMISSION_H_
