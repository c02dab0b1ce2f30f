// A pull reader over one JSON text, for the typed readers of the system's JSON forms. Its messages
// and positions are the system's: a failure detected at a byte carries the line (from 1) and the
// column (bytes from the start of the line) at which reading stopped; a failure raised by a typed
// reader about a value it has read (an unknown field, a bad identifier) carries no position of its
// own and receives the position of the enclosing structure once that structure has tried to close.
//
// A Reader borrows its input, which must outlive it. Not thread-safe; one reader per text.
#ifndef ZIRM_JSON_READER_H_
#define ZIRM_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/function_ref.h"
#include "json/json.h"

namespace zirm::json {

// The white space JSON allows between tokens.
inline bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// A closed list of names (fields of a structure, variants of an enumeration), in index order.
struct NameSet {
  const std::string_view* names;
  size_t count;
  // Index of `name`, or -1.
  int find(std::string_view name) const;
};

// The shape of a structure read from an object (members in any order) or an array (members in
// declaration order).
struct StructShape {
  std::string_view expecting;    // "struct EventBody"
  std::string_view length_text;  // "struct EventBody with 7 elements"
  NameSet fields;
  bool skip_unknown = false;   // unknown keys are skipped instead of refused
  uint64_t optional_mask = 0;  // bit i: field i may be absent (the caller applies its default)
  // Unknown values are skipped with skip_any_depth: a wire format that promises to pass over
  // whatever a newer writer adds, however deeply nested.
  bool skip_any_depth = false;
};

// How an enumeration value was written: its name as a string, or an object of one member.
enum class EnumForm { Name, Object };

class Reader {
 public:
  explicit Reader(std::string_view input, bool validate_utf8 = false)
      : s_(input), validate_utf8_(validate_utf8) {}

  // --- Errors ---
  static Error custom(std::string message) { return Error{std::move(message), 0, 0}; }
  Error error_here(std::string message) const;  // position of the last byte consumed
  Error peek_error(std::string message) const;  // position of the next byte
  // Gives an error without a position the current one.
  void fix(Error& e) const;
  static Error invalid_type(std::string_view found, std::string_view expected);
  static Error invalid_value(std::string_view found, std::string_view expected);
  static Error invalid_length(size_t n, std::string_view expected);

  // Reads the input as if `levels` arrays or objects already enclosed it, so that a piece cut
  // out of a larger text meets the nesting limit where the whole text would.
  void nest(int levels) { remaining_depth_ -= levels; }

  // The caller vouches that the whole input is valid UTF-8 (it came from a Python str, say): the
  // strings read are then not checked again, since the bytes between escapes are runs of valid
  // UTF-8 cut at ASCII bytes and an escape always stands for whole characters.
  void input_is_utf8() { known_utf8_ = true; }

  // Strings (keys and values) that read_value finds longer than `max` bytes once decoded are not
  // kept: each is still read to its end and checked as any string is, stands in the value as an
  // empty string, and is counted by over_cap_strings() for as long as it is part of the value read
  // (a member replaced by a later one of the same key takes its count with it). For a text that
  // is kept whole elsewhere, where one such string proves it too long, without holding the string.
  // Typed reads (read_string, read_struct, ...) always keep whole strings.
  void cap_strings(size_t max) { max_string_ = max; }
  size_t over_cap_strings() const { return over_cap_strings_; }
  // The failure of a text holding a string over the cap: no position, kind OverCap.
  static Error over_cap(size_t max);

  // --- Bytes ---
  // Skips white space; the next byte, or -1 at the end.
  int skip_ws();
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  size_t index() const { return i_; }
  std::string_view input() const { return s_; }

  // --- Values ---
  // Refuses the value at the current position as being of the wrong type: names what was found
  // (consuming a scalar) and what was expected. A syntax error in the value wins.
  Error peek_invalid_type(std::string_view expected);
  JResult<std::string> read_string(std::string_view expected = "a string");
  JResult<uint64_t> read_u64();
  JResult<uint32_t> read_u32();
  JResult<bool> read_bool();  // true or false, expecting "a boolean"
  // Any number, an integer converted to the nearest double; expecting "f64".
  JResult<double> read_f64();
  JStatus read_unit();  // null, expecting "unit"
  JResult<Value> read_value();
  JStatus skip_value();
  // Skips one value however deeply it nests, without recursion: the nesting limit does not apply.
  // Its syntax errors are those read_value would report, at the same positions.
  JStatus skip_any_depth();
  // After the top-level value: only white space may follow ("trailing characters").
  JStatus end();

  // --- Compound values ---
  // An array; `element` is called with the reader at each element until it returns false... it is
  // called once per element and must consume it. `expecting` names the array for type errors.
  JStatus read_seq(std::string_view expecting, FunctionRef<JStatus(size_t index)> element);
  // A structure in object or array form. `field` reads the value of field i at the current
  // position. Returns the mask of fields given.
  JResult<uint64_t> read_struct(const StructShape& shape, FunctionRef<JStatus(size_t field)> field);
  // An enumeration: a name string, or an object of one member whose key is the name.
  // `content` is called with the variant index and the form, positioned at the member value in
  // the object form; it must read that value (for a unit variant: read_unit()).
  JResult<size_t> read_enum(const NameSet& variants,
                            FunctionRef<JStatus(size_t variant, EnumForm form)> content);
  // An enumeration whose variants all carry nothing.
  JResult<size_t> read_unit_enum(const NameSet& variants);

 private:
  // After the opening quote. A string longer than `cap` decoded is returned empty, with
  // `*over_cap` set, once it has been checked to its end.
  JResult<std::string> parse_str_body(size_t cap = SIZE_MAX, bool* over_cap = nullptr);
  // parse_str_body's steps, over the locals of its loop (all in reader.cc).
  struct StrBody;
  JResult<std::string> end_str_body(StrBody& s, std::string& out, bool* over_cap);
  JResult<std::string> skip_str_body(std::string& out, size_t start, bool* over_cap);
  JStatus check_str_body();          // the same checks, keeping nothing
  JStatus hex_escape(uint32_t* cp);  // after "\\u"
  JStatus parse_ident(std::string_view rest);
  JStatus parse_number(bool want_value, Value* out);  // at '-' or a digit
  JStatus enter();                                    // nesting check before '[' or '{'
  void leave() { ++remaining_depth_; }
  JStatus end_seq();
  JStatus end_map();
  JResult<bool> next_element(bool* first);
  JResult<bool> next_key(bool* first, std::string* key, bool* over_cap = nullptr);
  JStatus object_colon();
  JResult<Value> read_value_inner();
  // read_value_inner at an array or an object: each at its opening character.
  JResult<Value> read_array_value();
  JResult<Value> read_object_value();

  std::string_view s_;
  size_t i_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
  bool validate_utf8_;
  bool known_utf8_ = false;
  size_t max_string_ = SIZE_MAX;
  size_t over_cap_strings_ = 0;
};

// An error at byte `index` of `text`: the line counted from 1 and the column in bytes from the
// start of that line, as the reader positions its own errors.
Error error_at(std::string_view text, size_t index, std::string message);

// Reads one whole text with `read`, then requires only white space after it. The error of the
// first failing step is returned with its position. With `max_string`, a text whose value holds a
// string over that cap (Reader::cap_strings) then fails with Reader::over_cap: only once the whole
// text has read, since a later member may still drop the string.
// Whether a text is known to be valid UTF-8 (Reader::input_is_utf8) or must be checked.
enum class Utf8 : uint8_t { Check, Known };

template <class T, class F>
JResult<T> read_whole(std::string_view text, F&& read, size_t max_string = SIZE_MAX,
                      Utf8 utf8 = Utf8::Check) {
  Reader r(text);
  r.cap_strings(max_string);
  if (utf8 == Utf8::Known) r.input_is_utf8();
  auto v = read(r);
  if (!v.ok()) return v;
  auto e = r.end();
  if (!e.ok()) return err(std::move(e).error());
  if (r.over_cap_strings() != 0) return err(Reader::over_cap(max_string));
  return v;
}

// Reads `text` as one JSON array of any values: read_whole with read_seq("a sequence") and
// read_value, its strings capped at `max_string` as read_whole caps them.
JResult<std::vector<Value>> read_value_array(std::string_view text, size_t max_string = SIZE_MAX);

// The byte range [first, second) of each element of the JSON array `text`, found by its brackets,
// quotes and commas alone, without reading the elements: for a caller that reads each element on
// its own or recognises one it has read before. It checks nothing inside an element: each range
// must still read as one value (Reader::nest(1) puts it at the depth the array gives it) before
// the text counts as an array. nullopt when the text is not laid out as one array whose elements
// are separated as JSON separates them; the caller then reads the text whole, for its error.
std::optional<std::vector<std::pair<size_t, size_t>>> split_array(std::string_view text);

}  // namespace zirm::json

#endif  // ZIRM_JSON_READER_H_
