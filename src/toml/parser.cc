// The TOML 1.0 parser: one pass over the text that builds the lossless syntax tree and the
// positioned view together, so that a redefinition is reported where it is written, in file
// order with the syntax errors.
#include <algorithm>
#include <cstring>
#include <utility>

#include "common/text.h"
#include "common/utf8.h"
#include "toml/internal/view.h"

namespace zirm::toml {

namespace {

using St = Status<Error>;
template <class T>
using R = Result<T, Error>;

// Skipped only at the very start of the text. pos_ begins past it, and spans still count its
// bytes.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Ends a table's key chain, marks a failed find, and is the value index of an array's closing
// sentinel Element.
constexpr uint32_t kNone = UINT32_MAX;

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_bare_key_char(char c) { return is_alpha(c) || is_digit(c) || c == '_' || c == '-'; }
// The characters of unquoted values: numbers, booleans, date-times, inf and nan.
bool is_token_char(char c) {
  // Takes in ':', '.', '+' and '-', so a whole date-time or float is read as one token and
  // classified afterwards.
  return is_alpha(c) || is_digit(c) || c == '_' || c == '-' || c == '+' || c == '.' || c == ':';
}
// Control characters that no string or comment may hold as they stand (tab is allowed).
bool is_forbidden_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

Span span_of(size_t begin, size_t end) {
  return Span{static_cast<uint32_t>(begin), static_cast<uint32_t>(end)};
}

std::string char_name(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s = "U+00";
  s.push_back(kHex[c >> 4]);
  s.push_back(kHex[c & 0xf]);
  return s;
}

// --- Digit runs, numbers and date-times (the forms only; values are found by number.h). ---

// One or more digits of the radix, single underscores only between two digits.
bool digit_run(std::string_view s, size_t& i, bool (*digit)(char)) {
  // Underscores must sit between digits: "1__2" stops at the first '_' because the next character
  // is not a digit, and "12_" fails with nothing after the underscore.
  if (i >= s.size() || !digit(s[i])) return false;
  ++i;
  while (i < s.size()) {
    if (s[i] == '_') {
      if (i + 1 >= s.size() || !digit(s[i + 1])) return false;
      i += 2;
    } else if (digit(s[i])) {
      ++i;
    } else {
      break;
    }
  }
  return true;
}
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_bin(char c) { return c == '0' || c == '1'; }

// An unsigned decimal integer without leading zeros: "0", or a digit 1-9 and more digits.
bool decimal_run(std::string_view s, size_t& i) {
  // A leading 0 must stand alone: "01" and "0_1" fail. "0.5" and "0e1" pass, with i left at the
  // '.' or 'e'.
  if (i < s.size() && s[i] == '0') {
    ++i;
    return i >= s.size() || !(is_digit(s[i]) || s[i] == '_');
  }
  return digit_run(s, i, is_digit);
}

bool is_integer_literal(std::string_view s) {
  size_t i = 0;
  // A radix literal takes no sign, and leading zeros are allowed after the prefix.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    i = 2;
    bool (*digit)(char) = s[1] == 'x' ? is_hex : s[1] == 'o' ? is_oct : is_bin;
    return digit_run(s, i, digit) && i == s.size();
  }
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  return decimal_run(s, i) && i == s.size();
}

bool is_float_literal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (s.substr(i) == "inf" || s.substr(i) == "nan") return true;
  if (!decimal_run(s, i)) return false;
  bool fraction = false, exponent = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit_run(s, i, is_digit)) return false;
    fraction = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit_run(s, i, is_digit)) return false;
    exponent = true;
  }
  // A float needs a fraction or an exponent, so "12" is not one.
  return (fraction || exponent) && i == s.size();
}

// `n` decimal digits at s[i], as a number.
bool fixed_digits(std::string_view s, size_t i, size_t n, int* out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!is_digit(s[i + k])) return false;
    v = v * 10 + (s[i + k] - '0');
  }
  *out = v;
  return true;
}

// Checks only the ten characters from i. The day is checked against the month's length with the
// Gregorian leap rule, so 1900-02-29 fails (divisible by 100 but not 400) and 2000-02-29 passes.
bool date_at(std::string_view s, size_t i) {
  int y, m, d;
  if (!fixed_digits(s, i, 4, &y) || i + 4 >= s.size() || s[i + 4] != '-') return false;
  if (!fixed_digits(s, i + 5, 2, &m) || i + 7 >= s.size() || s[i + 7] != '-') return false;
  if (!fixed_digits(s, i + 8, 2, &d)) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// HH:MM:SS with an optional fraction; *end is set past it. A leap second (60) is allowed.
bool time_at(std::string_view s, size_t i, size_t* end) {
  int h, m, sec;
  if (!fixed_digits(s, i, 2, &h) || i + 2 >= s.size() || s[i + 2] != ':') return false;
  if (!fixed_digits(s, i + 3, 2, &m) || i + 5 >= s.size() || s[i + 5] != ':') return false;
  if (!fixed_digits(s, i + 6, 2, &sec)) return false;
  // Seconds may be 60 for a leap second. A '.' must be followed by at least one digit.
  if (h > 23 || m > 59 || sec > 60) return false;
  i += 8;
  if (i < s.size() && s[i] == '.') {
    size_t k = i + 1;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k == i + 1) return false;
    i = k;
  }
  *end = i;
  return true;
}

bool offset_at(std::string_view s, size_t i) {
  // The offset must end the token: either a lone 'Z' or 'z', or exactly six characters "+HH:MM" or
  // "-HH:MM".
  if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) return true;
  int h, m;
  if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-')) return false;
  if (!fixed_digits(s, i + 1, 2, &h) || s[i + 3] != ':' || !fixed_digits(s, i + 4, 2, &m)) {
    return false;
  }
  return h <= 23 && m <= 59;
}

// A date alone is local. A date, a 'T', 't' or space, and a time with nothing after is a local
// date-time. Anything after the time must be a valid offset. A token with no date must be exactly
// a time. "1979-05-27T07:32:00Z" has its time end at 19 and 'Z' as its last character.
bool datetime_literal(std::string_view s, DatetimeForm* form) {
  size_t end = 0;
  if (date_at(s, 0)) {
    if (s.size() == 10) {
      *form = DatetimeForm::LocalDate;
      return true;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
    if (!time_at(s, 11, &end)) return false;
    if (end == s.size()) {
      *form = DatetimeForm::LocalDateTime;
      return true;
    }
    *form = DatetimeForm::OffsetDateTime;
    return offset_at(s, end);
  }
  if (time_at(s, 0, &end) && end == s.size()) {
    *form = DatetimeForm::LocalTime;
    return true;
  }
  return false;
}

// --- The keys of the tables while the view is built. ---

// A key as it is defined: its table, the key part that names it, what it refers to (as
// Member::ref), and the key defined before it in the same table (kNone for the first).
struct Pending {
  uint32_t table;
  uint32_t key_part;
  uint32_t ref;
  // Links each table's keys newest first, so the chain can be walked from last_member_ without a
  // per-table list.
  uint32_t prev;

  uint8_t form() const { return Member::form_of(ref); }
  uint32_t index() const { return Member::index_of(ref); }
};

// A table's keys are found through the chain of its keys while it has at most kChainedKeys of
// them, and through this index once it has more. Most tables hold a few keys, defined together,
// so their chain is still in the cache; an index of every key of the document would cost a cache
// miss at each key of a large one. Each slot holds a key and the upper half of its (table, key)
// hash, so that a probe reads another key only when the hashes agree.
class MemberIndex {
 public:
  // The slot count stays a power of two, because probes wrap with a mask.
  MemberIndex(const SyntaxTree& tree, const Chunked<Pending>& pending)
      : tree_(tree), pending_(pending), slots_(64, 0) {}

  // Linear probing. An empty slot ends the search. The stored upper hash half is compared first,
  // so a key's text is read only when the hashes agree.
  uint32_t find(uint32_t table, std::string_view key) const {
    const uint64_t h = hash(table, key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = (h >> 32) & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return kNone;
      if ((s >> 32) != (h >> 32)) continue;
      const Pending& p = pending_[static_cast<uint32_t>(s) - 1];
      if (p.table == table && key_of(p) == key) return static_cast<uint32_t>(s) - 1;
    }
  }

  void insert(uint32_t member) {
    // Grows before the table passes half full. This keeps probe runs short and leaves an empty
    // slot for find to stop at.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const Pending& p = pending_[member];
    // The upper 32 bits hold the hash and the lower 32 hold member + 1, so a zero slot means
    // empty.
    place((hash(p.table, key_of(p)) & ~uint64_t{0xffffffff}) | (member + 1));
    ++used_;
  }

 private:
  std::string_view key_of(const Pending& p) const {
    return tree_.view(tree_.parts[p.key_part].text);
  }
  static uint64_t hash(uint32_t table, std::string_view key) {
    // The table index is folded into the seed, so equal keys in different tables usually land in
    // different slots.
    uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t{table} * 0x9e3779b97f4a7c15ull);
    for (unsigned char c : key) h = (h ^ c) * 0x100000001b3ull;
    return h ^ (h >> 29);
  }
  // The index is taken from the hash's upper half, which a slot keeps.
  void place(uint64_t slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = (slot >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  // Doubles the slots and places each old slot by the upper half it already holds; no key is
  // hashed again.
  void grow() {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(old.size() * 2, 0);
    for (uint64_t s : old) {
      if (s != 0) place(s);
    }
  }

  const SyntaxTree& tree_;
  const Chunked<Pending>& pending_;
  std::vector<uint64_t> slots_;  // hash's upper half, then key + 1; 0 is empty
  size_t used_ = 0;
};

constexpr uint32_t kChainedKeys = 8;

// --- The parser. ---

class Parser {
 public:
  // pending_ is declared before index_, so the vector that index_ refers to exists before it.
  explicit Parser(View& view)
      : v_(view), t_(view.tree), s_(view.tree.text), index_(view.tree, pending_) {}

  St run();

 private:
  // The end is clamped to at least begin and at most the text size, so every error span lies
  // inside the text.
  Err<Error> fail(Error::Kind kind, size_t begin, size_t end, std::string message) const {
    end = std::max(end, begin);
    return err(Error{kind, std::move(message), span_of(begin, std::min(end, s_.size()))});
  }
  Err<Error> fail_at(size_t at, std::string message) const {
    return fail(Error::Kind::Syntax, at, at + 1, std::move(message));
  }
  Err<Error> fail_span(Error::Kind kind, Span s, std::string message) const {
    return fail(kind, s.begin, s.end, std::move(message));
  }
  Err<Error> too_deep(Span s) const {
    return fail_span(Error::Kind::Depth, s,
                     "nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  // "expected X, found Y" for the character at `at`.
  Err<Error> unexpected(size_t at, std::string_view expected) const;

  bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool at(std::string_view s) const { return s_.substr(pos_, s.size()) == s; }
  // Skips spaces and tabs only, and returns the span skipped so that entries can keep their
  // spacing.
  Span blanks() {
    const size_t b = pos_;
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
    return span_of(b, pos_);
  }

  St comment();
  St trivia();  // blanks, comments and line breaks
  St end_of_line(std::string_view after);
  St key(Entry& e);
  St simple_key(Span* raw, Span* text);
  R<uint32_t> header(Entry& e);
  St key_value(Entry& e, uint32_t table);
  R<uint32_t> value(int depth);
  R<uint32_t> array(int depth);
  R<uint32_t> inline_table(int depth);
  R<uint32_t> scalar();
  St basic_string(Span* raw, Span* text);
  St literal_string(Span* raw, Span* text);
  St multi_line_string(char quote, Span* raw, Span* text);
  St escape(std::string& out);
  uint32_t push_value(const SyntaxValue& v) {
    t_.values.push_back(v);
    return static_cast<uint32_t>(t_.values.size() - 1);
  }

  // --- The view. ---
  uint32_t new_table(int depth, uint8_t flags, Span span) {
    v_.tables.push_back(TableInfo{0, 0, span, static_cast<uint8_t>(depth), flags});
    last_member_.push_back(kNone);
    return static_cast<uint32_t>(v_.tables.size() - 1);
  }
  void add_member(uint32_t table, uint32_t part, uint8_t form, uint32_t index);
  // The key of `table` that the key of `part` names (an index of pending_), or kNone.
  uint32_t find(uint32_t table, uint32_t part) const;
  // The key of `e` up to part `upto`, as a message names it.
  std::string key_path(const Entry& e, size_t upto) const;
  R<uint32_t> walk_to_parent(uint32_t table, const Entry& e, bool dotted);
  St define_key(uint32_t table, const Entry& e);
  R<uint32_t> define_header(const Entry& e, Span header, bool array_of_tables);
  void complete();

  View& v_;
  SyntaxTree& t_;
  std::string_view s_;
  Chunked<Pending> pending_;           // the keys of every table, in the order they are defined
  // Each table's last key defined, as an index of pending_. The vector grows alongside tables in
  // new_table.
  std::vector<uint32_t> last_member_;  // of each table, the last of its chain of pending_
  MemberIndex index_;
  size_t pos_ = 0;
  // Children of the containers being parsed; a container moves its block to the tree when it
  // closes, so that every block there is contiguous.
  std::vector<Element> open_elements_;
  std::vector<Entry> open_entries_;
};

// Names the offending character: its whole UTF-8 sequence (one byte if decoding fails), "a line
// break", or "the end of the text".
Err<Error> Parser::unexpected(size_t at, std::string_view expected) const {
  std::string m = "expected ";
  m.append(expected);
  if (at >= s_.size()) return fail_at(at, m + ", found the end of the text");
  uint32_t cp = 0;
  size_t len = decode_utf8_char(s_, at, &cp);
  m += ", found ";
  if (s_[at] == '\n' || s_[at] == '\r') {
    m += "a line break";
  } else {
    m.push_back('`');
    append_for_message(s_.substr(at, len == 0 ? 1 : len), m);
    m.push_back('`');
  }
  return fail(Error::Kind::Syntax, at, at + (len == 0 ? 1 : len), std::move(m));
}

uint32_t Parser::find(uint32_t table, uint32_t part) const {
  const std::string_view key = t_.view(t_.parts[part].text);
  // Once a table has more than kChainedKeys keys, the index holds every one of them, so the chain
  // is no longer walked.
  if (v_.tables[table].count > kChainedKeys) return index_.find(table, key);
  for (uint32_t m = last_member_[table]; m != kNone; m = pending_[m].prev) {
    if (t_.view(t_.parts[pending_[m].key_part].text) == key) return m;
  }
  return kNone;
}

void Parser::add_member(uint32_t table, uint32_t part, uint8_t form, uint32_t index) {
  const auto member = static_cast<uint32_t>(pending_.size());
  pending_.push_back(Pending{table, part, Member::make_ref(form, index), last_member_[table]});
  last_member_[table] = member;
  const uint32_t count = ++v_.tables[table].count;
  // At the ninth key the whole chain is inserted at once. The index is then complete for this
  // table from the first find that uses it.
  if (count == kChainedKeys + 1) {
    for (uint32_t m = member; m != kNone; m = pending_[m].prev) index_.insert(m);
  } else if (count > kChainedKeys + 1) {
    index_.insert(member);
  }
}

// Stops before the line break, which is left to trivia or end_of_line. A CR must begin a CRLF.
St Parser::comment() {
  const size_t n = s_.size();
  ++pos_;  // '#'
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '\n') break;
    if (c == '\r') {
      if (pos_ + 1 < n && s_[pos_ + 1] == '\n') break;
      return fail_at(pos_, "carriage return without a line feed");
    }
    if (is_forbidden_control(c)) {
      return fail_at(pos_, "control character " + char_name(c) + " in a comment");
    }
    ++pos_;
  }
  return Unit{};
}

// Consumes any run of blank lines and comment lines. It stops, without consuming it, at the first
// character that starts something else, or at the end of the text.
St Parser::trivia() {
  for (;;) {
    blanks();
    if (at('#')) ZIRM_TRY(comment());
    if (at('\n')) {
      ++pos_;
    } else if (at("\r\n")) {
      pos_ += 2;
    } else if (at('\r')) {
      return fail_at(pos_, "carriage return without a line feed");
    } else {
      return Unit{};
    }
  }
}

// The end of the text also ends a line. `after` completes the message, as in "expected a line
// break after a value, found `x`".
St Parser::end_of_line(std::string_view after) {
  blanks();
  if (at('#')) ZIRM_TRY(comment());
  if (pos_ == s_.size()) return Unit{};
  if (at('\n')) {
    ++pos_;
    return Unit{};
  }
  if (at("\r\n")) {
    pos_ += 2;
    return Unit{};
  }
  if (at('\r')) return fail_at(pos_, "carriage return without a line feed");
  return unexpected(pos_, "a line break " + std::string(after));
}

St Parser::run() {
  // The size is checked before anything else is read.
  if (s_.size() > kMaxTextBytes) {
    return fail(Error::Kind::Size, 0, 0,
                "a text of " + std::to_string(s_.size()) + " bytes is over the limit of " +
                    std::to_string(kMaxTextBytes) + " bytes");
  }
  // The whole text is checked for UTF-8 up front, so the scanners below need not validate bytes.
  if (auto bad = check_utf8(s_)) {
    return fail(Error::Kind::Encoding, bad->valid_up_to,
                bad->valid_up_to + std::max<size_t>(bad->error_len, 1), "invalid UTF-8");
  }
  // Table 0 is the root, spanning the whole text.
  new_table(0, kHeader, span_of(0, s_.size()));
  // The table that key-value lines go into. Each header changes it.
  uint32_t section = 0;
  pos_ = s_.substr(0, 3) == kBom ? 3 : 0;
  // Each line's pre span starts where the previous line ended. Blank lines and comments before an
  // entry therefore belong to it, and those after the last entry form the trailer.
  size_t line_begin = 0;
  for (;;) {
    ZIRM_TRY(trivia());
    if (pos_ == s_.size()) {
      t_.trailer = span_of(line_begin, pos_);
      break;
    }
    Entry e;
    e.pre = span_of(line_begin, pos_);
    if (at('[')) {
      ZIRM_ASSIGN_OR_RETURN(section, header(e));
      ZIRM_TRY(end_of_line("after a table header"));
    } else {
      ZIRM_TRY(key_value(e, section));
      ZIRM_TRY(end_of_line("after a value"));
    }
    // The line's post runs from the end of its last piece, which its parts record.
    e.post = span_of(e.post.begin, pos_);
    t_.lines.push_back(e);
    line_begin = pos_;
  }
  complete();
  return Unit{};
}

// Quoted keys go through the single-line string scanners, so escapes are decoded. A bare key's raw
// and text spans are the same. An empty bare key is an error, while "" is a valid quoted key.
St Parser::simple_key(Span* raw, Span* text) {
  const size_t b = pos_;
  if (at('"')) {
    if (at("\"\"\""))
      return fail(Error::Kind::Syntax, b, b + 3, "a key cannot be a multi-line string");
    return basic_string(raw, text);
  }
  if (at('\'')) {
    if (at("'''"))
      return fail(Error::Kind::Syntax, b, b + 3, "a key cannot be a multi-line string");
    return literal_string(raw, text);
  }
  while (pos_ < s_.size() && is_bare_key_char(s_[pos_])) ++pos_;
  if (pos_ == b) return unexpected(b, "a key");
  *raw = *text = span_of(b, pos_);
  return Unit{};
}

St Parser::key(Entry& e) {
  e.first_part = static_cast<uint32_t>(t_.parts.size());
  size_t count = 0;
  for (;;) {
    KeyPart p;
    // Each part records the blanks before and after it, so "a . b" keeps its spacing.
    p.begin = blanks().begin;
    Span raw;
    ZIRM_TRY(simple_key(&raw, &p.text));
    p.raw_begin = raw.begin;
    p.raw_end = raw.end;
    p.end = blanks().end;
    t_.parts.push_back(p);
    // A key with more parts than kMaxDepth is refused at the part that goes over.
    if (++count > static_cast<size_t>(kMaxDepth)) return too_deep(raw);
    if (!at('.')) break;
    ++pos_;
  }
  e.part_count = static_cast<uint8_t>(count);
  return Unit{};
}

R<uint32_t> Parser::header(Entry& e) {
  const size_t start = pos_;
  const bool array_of_tables = at("[[");
  pos_ += array_of_tables ? 2 : 1;
  ZIRM_TRY(key(e));
  // The closing brackets must match the opening ones.
  if (array_of_tables ? !at("]]") : !at(']')) {
    return unexpected(pos_,
                      array_of_tables ? "`]]` to close the header" : "`]` to close the header");
  }
  pos_ += array_of_tables ? 2 : 1;
  e.kind = array_of_tables ? EntryKind::ArrayOfTables : EntryKind::Table;
  e.post.begin = static_cast<uint32_t>(pos_);
  return define_header(e, span_of(start, pos_), array_of_tables);
}

St Parser::key_value(Entry& e, uint32_t table) {
  e.kind = EntryKind::KeyValue;
  ZIRM_TRY(key(e));
  if (!at('=')) return unexpected(pos_, "`=` after a key");
  ++pos_;
  e.value_pre = blanks();
  // The depth counts the dotted parts: in a table of depth 1, the value of `a.b = [...]` starts at
  // depth 3.
  ZIRM_ASSIGN_OR_RETURN(e.value, value(v_.tables[table].depth + e.part_count));
  e.post.begin = static_cast<uint32_t>(pos_);
  return define_key(table, e);
}

R<uint32_t> Parser::value(int depth) {
  if (pos_ >= s_.size()) return unexpected(pos_, "a value");
  switch (s_[pos_]) {
    case '"':
    case '\'': {
      SyntaxValue v;
      v.kind = ValueKind::String;
      Span raw, text;
      const char q = s_[pos_];
      // Only three quotes open a multi-line string, so `""` followed by anything else is an empty
      // basic string.
      if (at(q == '"' ? "\"\"\"" : "'''")) {
        ZIRM_TRY(multi_line_string(q, &raw, &text));
        v.form = static_cast<uint8_t>(q == '"' ? StringForm::MultiLineBasic
                                               : StringForm::MultiLineLiteral);
      } else if (q == '"') {
        ZIRM_TRY(basic_string(&raw, &text));
        v.form = static_cast<uint8_t>(StringForm::Basic);
      } else {
        ZIRM_TRY(literal_string(&raw, &text));
        v.form = static_cast<uint8_t>(StringForm::Literal);
      }
      v.raw = raw;
      v.a = text.begin;
      v.b = text.end;
      return push_value(v);
    }
    case '[':
      // Checking before recursing bounds the recursion depth by kMaxDepth.
      if (depth > kMaxDepth) return too_deep(span_of(pos_, pos_ + 1));
      return array(depth);
    case '{':
      if (depth > kMaxDepth) return too_deep(span_of(pos_, pos_ + 1));
      return inline_table(depth);
    default:
      return scalar();
  }
}

R<uint32_t> Parser::array(int depth) {
  const size_t start = pos_++;
  // open_elements_ is shared by nested arrays. Each array moves its own block out before
  // returning, so this array's elements stay contiguous from mark.
  const size_t mark = open_elements_.size();
  bool comma = false;
  for (;;) {
    size_t b = pos_;
    ZIRM_TRY(trivia());
    if (pos_ >= s_.size()) return fail_at(start, "unterminated array");
    if (at(']')) {
      // A closing bracket right after a comma or the opening bracket adds a sentinel Element,
      // whose pre holds the trivia before the ']'.
      open_elements_.push_back(Element{span_of(b, pos_), kNone, {}, false});
      ++pos_;
      break;
    }
    Element el;
    el.pre = span_of(b, pos_);
    ZIRM_ASSIGN_OR_RETURN(el.value, value(depth + 1));
    b = pos_;
    ZIRM_TRY(trivia());
    el.post = span_of(b, pos_);
    if (at(',')) {
      el.comma = true;
      comma = true;
      ++pos_;
      open_elements_.push_back(el);
      continue;
    }
    comma = false;
    open_elements_.push_back(el);
    if (at(']')) {
      // A ']' directly after an element gets an empty sentinel, so every array block ends in one.
      open_elements_.push_back(Element{span_of(pos_, pos_), kNone, {}, false});
      ++pos_;
      break;
    }
    if (pos_ >= s_.size()) return fail_at(start, "unterminated array");
    return unexpected(pos_, "`,` or `]` in an array");
  }
  SyntaxValue v;
  v.kind = ValueKind::Array;
  // Records whether the last element had a trailing comma.
  v.form = comma ? 1 : 0;
  v.raw = span_of(start, pos_);
  v.a = static_cast<uint32_t>(t_.elements.size());
  // The count leaves out the sentinel, which is still copied into the tree after the elements.
  v.b = static_cast<uint32_t>(open_elements_.size() - mark - 1);
  for (size_t i = mark; i < open_elements_.size(); ++i) t_.elements.push_back(open_elements_[i]);
  open_elements_.resize(mark);
  return push_value(v);
}

R<uint32_t> Parser::inline_table(int depth) {
  const size_t start = pos_++;
  const size_t mark = open_entries_.size();
  // The table exists before its entries, so define_key can add them to it. kInline keeps later
  // headers and dotted keys out of it.
  const uint32_t table = new_table(depth, kInline, {});
  size_t b = pos_;
  blanks();
  if (at('}')) {
    Entry end;
    end.kind = EntryKind::Sentinel;
    end.pre = span_of(b, pos_);
    open_entries_.push_back(end);
    ++pos_;
  } else {
    // Rewinds over the blanks, so the first key part records them itself.
    pos_ = b;
    for (;;) {
      Entry e;
      ZIRM_TRY(key(e));
      if (!at('=')) return unexpected(pos_, "`=` after a key");
      ++pos_;
      e.value_pre = blanks();
      ZIRM_ASSIGN_OR_RETURN(e.value, value(depth + e.part_count));
      ZIRM_TRY(define_key(table, e));
      e.post = blanks();
      open_entries_.push_back(e);
      if (at(',')) {
        ++pos_;
        b = pos_;
        blanks();
        // A comma before '}' is refused, and the error points at the comma.
        if (at('}')) return fail_at(b - 1, "trailing comma in an inline table");
        pos_ = b;
        continue;
      }
      if (at('}')) {
        Entry end;
        end.kind = EntryKind::Sentinel;
        end.pre = span_of(pos_, pos_);
        open_entries_.push_back(end);
        ++pos_;
        break;
      }
      if (pos_ >= s_.size()) return fail_at(start, "unterminated inline table");
      if (at('\n') || at('\r')) return fail_at(pos_, "line break in an inline table");
      return unexpected(pos_, "`,` or `}` in an inline table");
    }
  }
  // The span is known only once the closing brace is reached.
  v_.tables[table].span = span_of(start, pos_);
  SyntaxValue v;
  v.kind = ValueKind::Table;
  v.raw = span_of(start, pos_);
  v.a = static_cast<uint32_t>(t_.entries.size());
  v.b = static_cast<uint32_t>(open_entries_.size() - mark - 1);
  // The view table index, which View::node_item reads to refer to this table.
  v.c = table;
  for (size_t i = mark; i < open_entries_.size(); ++i) t_.entries.push_back(open_entries_[i]);
  open_entries_.resize(mark);
  return push_value(v);
}

R<uint32_t> Parser::scalar() {
  const size_t start = pos_;
  const size_t n = s_.size();
  while (pos_ < n && is_token_char(s_[pos_])) ++pos_;
  // A date and a time may be separated by a space.
  if (pos_ - start == 10 && pos_ + 3 < n && s_[pos_] == ' ' && is_digit(s_[pos_ + 1]) &&
      is_digit(s_[pos_ + 2]) && s_[pos_ + 3] == ':' && date_at(s_, start)) {
    ++pos_;
    while (pos_ < n && is_token_char(s_[pos_])) ++pos_;
  }
  const std::string_view tok = s_.substr(start, pos_ - start);
  if (tok.empty()) return unexpected(start, "a value");
  SyntaxValue v;
  v.raw = span_of(start, pos_);
  DatetimeForm form;
  if (tok == "true" || tok == "false") {
    v.kind = ValueKind::Boolean;
  } else if (is_integer_literal(tok)) {
    v.kind = ValueKind::Integer;
  } else if (is_float_literal(tok)) {
    v.kind = ValueKind::Float;
  } else if (datetime_literal(tok, &form)) {
    v.kind = ValueKind::Datetime;
    v.form = static_cast<uint8_t>(form);
  } else {
    // The message guesses what was meant. A ':' or a '-' at index 4 after a leading digit names a
    // date-time, so "1979-13-01" is an "invalid date-time". A leading digit, sign or dot names a
    // number.
    std::string m = "invalid ";
    const bool numeric = is_digit(tok[0]) || tok[0] == '+' || tok[0] == '-' || tok[0] == '.';
    const bool dated = tok.find(':') != std::string_view::npos ||
                       (tok.size() > 4 && tok[4] == '-' && is_digit(tok[0]));
    m += dated ? "date-time" : numeric ? "number" : "value";
    m += " `";
    append_for_message(tok, m);
    m += "`";
    return fail(Error::Kind::Syntax, start, pos_, std::move(m));
  }
  return push_value(v);
}

St Parser::escape(std::string& out) {
  const size_t b = pos_++;  // '\\'
  if (pos_ >= s_.size()) return fail_at(b, "unterminated string");
  const char c = s_[pos_++];
  switch (c) {
    case 'b':
      out.push_back('\b');
      return Unit{};
    // ESC, which the next TOML version adds and toml-test already expects.
    case 'e':
      out.push_back('\x1b');
      return Unit{};
    case 't':
      out.push_back('\t');
      return Unit{};
    case 'n':
      out.push_back('\n');
      return Unit{};
    case 'f':
      out.push_back('\f');
      return Unit{};
    case 'r':
      out.push_back('\r');
      return Unit{};
    case '"':
      out.push_back('"');
      return Unit{};
    case '\\':
      out.push_back('\\');
      return Unit{};
    case 'u':
    case 'U': {
      const size_t digits = c == 'u' ? 4 : 8;
      uint32_t cp = 0;
      for (size_t k = 0; k < digits; ++k) {
        if (pos_ >= s_.size() || !is_hex(s_[pos_])) {
          return fail(Error::Kind::Syntax, b, pos_, "invalid unicode escape");
        }
        const char h = s_[pos_++];
        const uint32_t d = is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10;
        // Once over the range, the digits are still consumed but no longer accumulated, so an
        // eight-digit escape like \UFFFFFFFF cannot overflow cp.
        if (cp > 0x10ffff) continue;  // already out of range; keep consuming the digits
        cp = cp * 16 + d;
      }
      // Surrogate code points are refused along with values above the Unicode range.
      if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return fail(Error::Kind::Syntax, b, pos_,
                    "unicode escape of a value that is not a character");
      }
      append_utf8(cp, out);
      return Unit{};
    }
    default: {
      uint32_t cp;
      // The message shows the whole UTF-8 character after the backslash.
      size_t len = decode_utf8_char(s_, pos_ - 1, &cp);
      std::string m = "invalid escape sequence `\\";
      append_for_message(s_.substr(pos_ - 1, len == 0 ? 1 : len), m);
      m += "`";
      return fail(Error::Kind::Syntax, b, pos_ - 1 + (len == 0 ? 1 : len), std::move(m));
    }
  }
}

// While no escape has been seen, the text span points into the source. At the first escape, the
// decoded text is built in t_.extra from out_begin, and the span is offset by the source length.
// That places it past every span of the source itself.
St Parser::basic_string(Span* raw, Span* text) {
  const size_t start = pos_++;
  const size_t content = pos_;
  const size_t n = s_.size();
  std::string* out = nullptr;
  size_t out_begin = 0;
  size_t run = pos_;  // start of the bytes not yet copied, once decoding
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      *raw = span_of(start, pos_ + 1);
      if (out == nullptr) {
        *text = span_of(content, pos_);
      } else {
        out->append(s_.substr(run, pos_ - run));
        *text = span_of(t_.text.size() + out_begin, t_.text.size() + out->size());
      }
      ++pos_;
      return Unit{};
    }
    if (c == '\\') {
      if (out == nullptr) {
        out = &t_.extra;
        out_begin = out->size();
      }
      out->append(s_.substr(run, pos_ - run));
      ZIRM_TRY(escape(*out));
      run = pos_;
      continue;
    }
    // A line break ends the string unterminated, and the error points at the opening quote.
    if (c == '\n' || c == '\r') return fail_at(start, "unterminated string");
    if (is_forbidden_control(c)) {
      return fail_at(pos_, "control character " + char_name(c) + " in a string");
    }
    ++pos_;
  }
  return fail_at(start, "unterminated string");
}

// A literal string has no escapes, so its text is always a slice of the source.
St Parser::literal_string(Span* raw, Span* text) {
  const size_t start = pos_++;
  const size_t n = s_.size();
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '\'') {
      *raw = span_of(start, pos_ + 1);
      *text = span_of(start + 1, pos_);
      ++pos_;
      return Unit{};
    }
    if (c == '\n' || c == '\r') return fail_at(start, "unterminated string");
    if (is_forbidden_control(c)) {
      return fail_at(pos_, "control character " + char_name(c) + " in a string");
    }
    ++pos_;
  }
  return fail_at(start, "unterminated string");
}

// A multi-line string: a line break right after the opening quotes is not part of the text; CRLF
// reads as LF; a basic one takes escapes and a line-ending backslash, which drops the white space
// and line breaks after it. Up to two quotes may stand right before the closing three.
St Parser::multi_line_string(char quote, Span* raw, Span* text) {
  const size_t start = pos_;
  pos_ += 3;
  if (at('\n')) {
    ++pos_;
  } else if (at("\r\n")) {
    pos_ += 2;
  }
  const size_t content = pos_;
  const size_t n = s_.size();
  std::string* out = nullptr;
  size_t out_begin = 0;
  size_t run = pos_;
  auto decode = [&] {
    if (out == nullptr) {
      out = &t_.extra;
      out_begin = out->size();
    }
    out->append(s_.substr(run, pos_ - run));
  };
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == static_cast<unsigned char>(quote)) {
      size_t q = 0;
      while (pos_ + q < n && s_[pos_ + q] == quote) ++q;
      if (q < 3) {
        pos_ += q;
        continue;
      }
      if (q > 5) return fail(Error::Kind::Syntax, pos_, pos_ + q, "too many quotes in a row");
      const size_t end = pos_ + q - 3;
      *raw = span_of(start, pos_ + q);
      if (out == nullptr) {
        *text = span_of(content, end);
      } else {
        out->append(s_.substr(run, end - run));
        *text = span_of(t_.text.size() + out_begin, t_.text.size() + out->size());
      }
      pos_ += q;
      return Unit{};
    }
    if (c == '\\' && quote == '"') {
      // A line-ending backslash: blanks, then a line break.
      size_t k = pos_ + 1;
      while (k < n && is_ws(s_[k])) ++k;
      // Only blanks and then a line break make a line-ending backslash. Otherwise the backslash
      // starts an ordinary escape.
      if (k < n && (s_[k] == '\n' || (s_[k] == '\r' && k + 1 < n && s_[k + 1] == '\n'))) {
        decode();
        pos_ = k;
        // Drops every space, tab, LF and CRLF up to the next other character, across as many lines
        // as there are.
        while (pos_ < n && (is_ws(s_[pos_]) || s_[pos_] == '\n' ||
                            (s_[pos_] == '\r' && pos_ + 1 < n && s_[pos_ + 1] == '\n'))) {
          ++pos_;
        }
        run = pos_;
        continue;
      }
      decode();
      ZIRM_TRY(escape(*out));
      run = pos_;
      continue;
    }
    // A CRLF is stored as LF, which forces decoding into t_.extra even without escapes.
    if (c == '\r') {
      if (pos_ + 1 < n && s_[pos_ + 1] == '\n') {
        decode();
        out->push_back('\n');
        pos_ += 2;
        run = pos_;
        continue;
      }
      return fail_at(pos_, "carriage return without a line feed");
    }
    // A raw LF is content. Other control characters are refused as in single-line strings.
    if (c != '\n' && is_forbidden_control(c)) {
      return fail_at(pos_, "control character " + char_name(c) + " in a string");
    }
    ++pos_;
  }
  return fail(Error::Kind::Syntax, start, start + 3, "unterminated string");
}

// --- The view. ---

std::string Parser::key_path(const Entry& e, size_t upto) const {
  std::string out;
  for (size_t i = 0; i <= upto; ++i) {
    if (i) out.push_back('.');
    append_for_message(t_.view(t_.parts[e.first_part + i].text), out);
  }
  return out;
}

// Walks a key's leading parts down from `table`, making the tables they name. Dotted keys make
// tables marked as theirs and may not reach into a table a header or an inline table defined, nor
// through an array of tables; a header's path makes implicit tables and goes on into the last
// table of an array of tables.
R<uint32_t> Parser::walk_to_parent(uint32_t table, const Entry& e, bool dotted) {
  uint32_t cur = table;
  for (size_t i = 0; i + 1 < e.part_count; ++i) {
    const uint32_t part = e.first_part + static_cast<uint32_t>(i);
    const Span at = t_.parts[part].raw();
    const uint32_t m = find(cur, part);
    if (m == kNone) {
      const int depth = v_.tables[cur].depth + 1;
      // A table made on the way must stay within kMaxDepth.
      if (depth > kMaxDepth) return too_deep(at);
      const uint32_t nt = new_table(depth, dotted ? kDotted : kImplicit, at);
      add_member(cur, part, kTableRef, nt);
      cur = nt;
      continue;
    }
    const Pending& mm = pending_[m];
    if (mm.form() == kTableRef) {
      TableInfo& ti = v_.tables[mm.index()];
      if (ti.flags & kInline) {
        return fail_span(Error::Kind::Redefinition, at,
                         "cannot add to the inline table `" + key_path(e, i) + "`");
      }
      if (dotted && (ti.flags & kHeader)) {
        return fail_span(Error::Kind::Redefinition, at,
                         "cannot add to table `" + key_path(e, i) +
                             "` with dotted keys: it has a header of its own");
      }
      // Marks the table as extended by dotted keys, so a header for it later is refused.
      if (dotted) ti.flags |= kDotted;
      cur = mm.index();
    } else if (mm.form() == kTableArrayRef) {
      if (dotted) {
        return fail_span(
            Error::Kind::Redefinition, at,
            "cannot add to the array of tables `" + key_path(e, i) + "` with dotted keys");
      }
      // A header path through an array of tables goes into its latest element: after [[a]], [a.b]
      // adds b to that last `a`.
      cur = v_.arrays[mm.index()].tables.back();
    } else {
      return fail_span(Error::Kind::Redefinition, at,
                       "`" + key_path(e, i) + "` is a value, not a table");
    }
  }
  return cur;
}

// Duplicates are found at the last part, after the walk. Every insertion is preceded by a failed
// find, so a table's keys stay distinct.
St Parser::define_key(uint32_t table, const Entry& e) {
  const size_t n = e.part_count;
  ZIRM_ASSIGN_OR_RETURN(const uint32_t cur, walk_to_parent(table, e, true));
  const uint32_t last = e.first_part + static_cast<uint32_t>(n - 1);
  if (find(cur, last) != kNone) {
    return fail_span(Error::Kind::Redefinition, t_.parts[last].raw(),
                     "duplicate key `" + key_path(e, n - 1) + "`");
  }
  const SyntaxValue& v = t_.values[e.value];
  // An inline table is registered as a table reference. A later header or dotted key then finds it
  // flagged kInline and is refused.
  if (v.kind == ValueKind::Table) {
    add_member(cur, last, kTableRef, v.c);
  } else {
    add_member(cur, last, kNodeRef, e.value);
  }
  return Unit{};
}

R<uint32_t> Parser::define_header(const Entry& e, Span header, bool array_of_tables) {
  const size_t n = e.part_count;
  ZIRM_ASSIGN_OR_RETURN(const uint32_t cur, walk_to_parent(0, e, false));
  const uint32_t last = e.first_part + static_cast<uint32_t>(n - 1);
  const uint32_t m = find(cur, last);
  const int depth = v_.tables[cur].depth + 1;
  auto name = [&] { return key_path(e, n - 1); };
  if (!array_of_tables) {
    if (m == kNone) {
      if (depth > kMaxDepth) return too_deep(header);
      const uint32_t nt = new_table(depth, kHeader, header);
      add_member(cur, last, kTableRef, nt);
      return nt;
    }
    const Pending& mm = pending_[m];
    if (mm.form() != kTableRef) {
      return fail_span(Error::Kind::Redefinition, header,
                       mm.form() == kTableArrayRef
                           ? "table `" + name() + "` is defined twice: it is an array of tables"
                           : "table `" + name() + "` is defined twice: it holds a value");
    }
    TableInfo& ti = v_.tables[mm.index()];
    // A header may only claim a table made implicitly by an earlier header's path. [a.b] then [a]
    // is accepted, while [a] twice, or a header for a table made by dotted keys, is refused.
    if (ti.flags & (kHeader | kDotted | kInline)) {
      const char* how = (ti.flags & kHeader)   ? "its header is above"
                        : (ti.flags & kInline) ? "it is an inline table"
                                               : "dotted keys defined it";
      return fail_span(Error::Kind::Redefinition, header,
                       "table `" + name() + "` is defined twice: " + how);
    }
    // From here on, a second header for this table or dotted keys into it are refused.
    ti.flags |= kHeader;
    ti.span = header;
    return mm.index();
  }
  uint32_t array;
  if (m == kNone) {
    // The array's element tables will sit one level below it, so that level must also fit.
    if (depth + 1 > kMaxDepth) return too_deep(header);
    v_.arrays.push_back(TableArray{header, static_cast<uint8_t>(depth), {}});
    array = static_cast<uint32_t>(v_.arrays.size() - 1);
    add_member(cur, last, kTableArrayRef, array);
  } else if (pending_[m].form() == kTableArrayRef) {
    array = pending_[m].index();
  } else {
    return fail_span(Error::Kind::Redefinition, header,
                     "`" + name() + "` is not an array of tables");
  }
  // Each [[...]] header appends a new element table, which becomes the section for the lines that
  // follow.
  const uint32_t nt = new_table(v_.arrays[array].depth + 1, kHeader, header);
  v_.arrays[array].tables.push_back(nt);
  return nt;
}

// Groups the keys by table, each group in ascending byte order: a counting sort by table (the
// counts were kept as the keys came), then a sort of each table's keys, which keeps the work
// linear in the number of tables. A large table's keys were defined far apart in the text, so
// they are copied together first: comparing them where they stand would reach into a distant
// part of memory at every step.
void Parser::complete() {
  // Prefix sums of the key counts give each table's first member slot. next[t] tracks the next
  // free slot while filling.
  std::vector<uint32_t> next(v_.tables.size(), 0);
  uint32_t first = 0;
  for (size_t t = 0; t < v_.tables.size(); ++t) {
    v_.tables[t].first = next[t] = first;
    first += v_.tables[t].count;
  }
  v_.members.resize(pending_.size());
  // pending_ is in definition order, so each group starts in definition order before its sort.
  for (size_t i = 0; i < pending_.size(); ++i) {
    const Pending& p = pending_[i];
    v_.members[next[p.table]++] = Member{p.key_part, p.ref, t_.parts[p.key_part].text};
  }
  std::string keys;
  std::vector<std::pair<uint32_t, uint32_t>> spans;  // in `keys`
  std::vector<std::pair<std::string_view, Member>> keyed;
  for (size_t t = 0; t < v_.tables.size(); ++t) {
    Member* b = v_.members.data() + v_.tables[t].first;
    const uint32_t count = v_.tables[t].count;
    if (count <= kChainedKeys) {
      // Small tables are sorted in place by key bytes. Keys are distinct, so the order is fully
      // determined.
      std::sort(b, b + count, [this](const Member& x, const Member& y) {
        return v_.key_text(x) < v_.key_text(y);
      });
      continue;
    }
    keys.clear();
    spans.clear();
    keyed.clear();
    for (uint32_t k = 0; k < count; ++k) {
      const std::string_view key = v_.key_text(b[k]);
      spans.emplace_back(static_cast<uint32_t>(keys.size()), static_cast<uint32_t>(key.size()));
      keys.append(key);
    }
    for (uint32_t k = 0; k < count; ++k)
      keyed.emplace_back(std::string_view(keys).substr(spans[k].first, spans[k].second), b[k]);
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    // Writes the sorted members back over the table's group.
    for (uint32_t k = 0; k < count; ++k) b[k] = keyed[k].second;
  }
}

}  // namespace

// The text is moved into the view before parsing, so every span and s_ refers to its storage. The
// view is on the heap, so its address stays the same when the pointer is returned.
TomlResult<std::unique_ptr<View>> parse_view(std::string text) {
  auto view = std::make_unique<View>();
  view->tree.text = std::move(text);
  Parser parser(*view);
  ZIRM_TRY(parser.run());
  return view;
}

}  // namespace zirm::toml
