// TOML text from a value tree: the text that the configuration writer's tables are saved and shown
// as. Parsing the text gives the same value tree back (floats to the bit, NaN as NaN).
//
// Layout: each table's plain values first, one `key = value` line each; then each table under its
// own `[a.b]` header and each array of tables as `[[a.b]]` blocks, in key order. An array that
// holds anything but tables, or that is empty, stays inline, with inline tables inside it. Keys are
// bare where TOML allows, quoted otherwise; strings are basic strings with escapes, a text of
// several lines given to a key of its own a multi-line basic string; floats are the shortest text
// that reads back to the same double.
//
// Pure functions of their argument; no state.
#ifndef ZIRM_TOML_EMIT_H_
#define ZIRM_TOML_EMIT_H_

#include <string>

#include "common/result.h"
#include "toml/toml_error.h"
#include "toml/value.h"

namespace zirm::toml {

// The text of `root`, which must be a table (else Syntax, "the top level of a document is a
// table"). Fails on a text or key that is not UTF-8 (Encoding, "text is not UTF-8 ..." with the
// byte index) and on a value nested deeper than the parser accepts (Depth, kMaxDepth). There is no
// text to frame these in: they carry no span, and their message is what callers show.
TomlResult<std::string> emit(const Value& root);

// Appends `s` as a basic string: between double quotes, with \" \\ \b \t \n \f \r and \u00XX
// for the other control characters; `s` must be UTF-8.
void append_basic_string(std::string_view s, std::string& out);
// Appends the TOML form of one key (bare when it may be, else a basic string).
void append_key(std::string_view key, std::string& out);

}  // namespace zirm::toml

#endif  // ZIRM_TOML_EMIT_H_
