/*
 * Extracts and normalizes the host of a URL string, returning nothing for any URL it rejects.
 * url_host trims the input and reads the scheme. It then skips slashes, cuts the authority at its
 * first terminator, drops the userinfo, checks the port and hands the rest to parse_host.
 * parse_host yields one of three forms: a bracketed IPv6 address parsed and written back, a
 * percent-encoded opaque host for non-special schemes, or an ASCII domain that is lowercased and,
 * when its last label is numeric, rewritten as a dotted IPv4 address. endpoint_userinfo and
 * endpoint_without_userinfo separately locate and cut the userinfo out of an endpoint string.
 */
#include "inference/internal/url_host.h"

#include <vector>

#include "common/text.h"

namespace zirm::inference {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a non-hex character, so callers use it both as a test and as the digit value.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// Length of "scheme:" at the start of `s` (the colon included), or 0.
size_t scheme_length(std::string_view s) {
  if (s.empty() || !is_alpha(s[0])) return 0;
  size_t i = 1;
  while (i < s.size() &&
         (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.'))
    ++i;
  return i < s.size() && s[i] == ':' ? i + 1 : 0;
}

// These characters end or split a host in any scheme; a host containing one is refused.
bool is_forbidden_host_char(unsigned char c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}
bool is_forbidden_domain_char(unsigned char c) {
  // Domains also refuse C0 controls, DEL and '%'. parse_host applies this after percent-decoding,
  // so an escaped forbidden character is caught too.
  return is_forbidden_host_char(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part. "a..b." gives a, empty, b, empty, and an empty string gives
// one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t at = 0;
  for (size_t dot; (dot = s.find('.', at)) != std::string_view::npos; at = dot + 1)
    parts.push_back(s.substr(at, dot - at));
  parts.push_back(s.substr(at));
  return parts;
}

// One part of an IPv4 address in any of the standard's radices; values beyond 2^32 are held at
// 2^32 + 1, which every later check refuses.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  // A 0x or 0X prefix means hex and any other leading 0 means octal, so "010" is 8 and "08" is
  // refused; "0x" alone parses as 0.
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    v = v * radix + static_cast<unsigned>(d);
    if (v > (uint64_t{1} << 32)) v = (uint64_t{1} << 32) + 1;
  }
  return v;
}

bool ends_in_a_number(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  // One trailing dot is ignored, as in "1.2.3.4."; an empty string yields false.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  // The last label decides. "example.com" is false, while "host.123" and "host.0x1f" are true and
  // must then parse as IPv4.
  return digits || ipv4_number(last).has_value();
}

std::optional<uint32_t> parse_ipv4(std::string_view s) {
  std::vector<std::string_view> parts = split_dots(s);
  // Only one trailing empty part is dropped; any other empty part fails in ipv4_number.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes the earlier ones leave. With n parts it must be below
  // 2^(8·(5−n)), so a single part may reach 2^32−1 and the fourth of four parts at most 255; the
  // clamped 2^32+1 fails here or at the 255 check.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t v = numbers.back();
  // Earlier parts fill bytes from the top, so "127.1" gives 127<<24 plus 1, which is 127.0.0.1.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::string dotted(uint32_t a) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    append_u64((a >> shift) & 0xFF, out);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::optional<std::string> opaque_host(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_char(c)) return std::nullopt;
    // Controls and bytes above '~' are escaped as %XX with upper-case hex; other printable
    // characters, '%' included, are kept.
    if (c <= 0x1F || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view s, bool opaque) {
  // A leading '[' makes the host an IPv6 literal in any scheme. It must end in ']' and is written
  // back in canonical form with its brackets.
  if (!s.empty() && s.front() == '[') {
    if (s.size() < 2 || s.back() != ']') return std::nullopt;
    auto a = parse_ipv6(s.substr(1, s.size() - 2));
    if (!a) return std::nullopt;
    return "[" + serialize_ipv6(*a) + "]";
  }
  // Non-special schemes keep the host opaque, with no decoding, lowercasing or IPv4 handling.
  if (opaque) return opaque_host(s);
  // Decoding first means escapes such as %41 count as their characters for every check below.
  std::string domain = percent_decode(s);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // needs IDNA
    c = lower(c);
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && label.substr(0, 4) == "xn--") return std::nullopt;  // needs IDNA
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(domain)) {
    auto a = parse_ipv4(domain);
    if (!a) return std::nullopt;
    return dotted(*a);
  }
  return domain;
}

// Special schemes treat backslashes as slashes, accept any number of slashes after the colon, and
// get a parsed domain host.
bool is_special(std::string_view scheme) {
  for (std::string_view s : {"ftp", "file", "http", "https", "ws", "wss"})
    if (scheme == s) return true;
  return false;
}

}  // namespace

// An escape needs two hex digits after '%'; anything else, such as "%4" or "%zz", is copied as is.
// Decoded bytes may take any value, including non-ASCII ones.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<Ipv6Address> parse_ipv6(std::string_view s) {
  // Pieces start at zero, so a '::' gap needs no filling; compress records the piece index where
  // the gap sits.
  Ipv6Address a{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  auto at = [&](size_t i) { return i < s.size() ? s[i] : '\0'; };
  auto end = [&](size_t i) { return i >= s.size(); };
  // A leading ':' must be "::"; it sets both piece and compress to 1, leaving piece 0 as zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (!end(p)) {
    if (piece == 8) return std::nullopt;
    // Reaching a ':' here means two in a row, since a piece's own trailing ':' was consumed below;
    // only one such gap is allowed.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // Up to four hex digits form one piece.
    while (length < 4 && !end(p) && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after the digits means they began an embedded IPv4 address. The pointer rewinds to
    // read them again as decimal, and there must be room for two more pieces.
    if (at(p) == '.' && !end(p)) {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (!end(p)) {
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (end(p) || !is_digit(at(p))) return std::nullopt;
        int part = -1;
        while (!end(p) && is_digit(at(p))) {
          int n = at(p) - '0';
          // Leading zeros are refused: after a first digit of 0, any further digit fails.
          if (part == -1)
            part = n;
          else if (part == 0)
            return std::nullopt;
          else
            part = part * 10 + n;
          if (part > 255) return std::nullopt;
          ++p;
        }
        // Each decimal part shifts into the current piece; after parts 2 and 4 the piece is full
        // and the next one begins.
        a[piece] = static_cast<uint16_t>(a[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (!end(p) && at(p) == ':') {
      ++p;
      // A single ':' at the very end is refused.
      if (end(p)) return std::nullopt;
    } else if (!end(p)) {
      return std::nullopt;
    }
    a[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Pieces written after the gap move to the end. For "1::2", a[0]=1, compress=2 and a[2]=2, so
    // one swap puts 2 into a[7], giving 1:0:0:0:0:0:0:2.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return a;
}

std::string serialize_ipv6(const Ipv6Address& a) {
  // The first longest run of at least two zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    // best_len starts at 1 and the test is strict, so a single zero piece is never compressed, and
    // a later run of equal length does not replace the first.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run already wrote its ':', so one more makes '::', while a run at the
      // start writes both. For 1,0,0,0,0,0,0,2 the result is "1::2".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[4];
    int n = 0;
    uint16_t v = a[i];
    // Digits are collected lowest first and then written back reversed, giving lower-case hex
    // without leading zeros; zero prints as "0".
    do {
      buf[n++] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out.push_back(buf[--n]);
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::optional<std::string> url_host(std::string_view input) {
  std::string s;
  // Outer C0 controls and spaces go, and tabs and newlines go wherever they are.
  size_t b = 0, e = input.size();
  while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
  for (char c : input.substr(b, e - b))
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
  // Without a scheme there is no host to return.
  size_t scheme_len = scheme_length(s);
  if (scheme_len == 0) return std::nullopt;
  std::string scheme;
  for (char c : std::string_view(s).substr(0, scheme_len - 1)) scheme.push_back(lower(c));
  std::string_view rest = std::string_view(s).substr(scheme_len);
  bool special = is_special(scheme);
  // Special schemes treat '\' like '/' when finding where the authority ends.
  std::string_view authority_ends = special ? std::string_view("/\\?#") : std::string_view("/?#");
  if (scheme == "file") {
    // file URLs need two slashes and take the host directly, with no userinfo or port split. A
    // drive letter such as "C:" or "C|" in its place, an empty host or localhost gives no host.
    if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1])) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view host = rest.substr(0, rest.find_first_of(authority_ends));
    bool drive = host.size() == 2 && is_alpha(host[0]) && (host[1] == ':' || host[1] == '|');
    if (drive || host.empty()) return std::nullopt;
    auto parsed = parse_host(host, false);
    if (!parsed || *parsed == "localhost") return std::nullopt;
    return parsed;
  }
  // Special schemes accept any number of slashes, even none, as in "http:example.com"; other
  // schemes need "//" to have an authority.
  if (special) {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
  } else {
    if (rest.substr(0, 2) != "//") return std::nullopt;
    rest.remove_prefix(2);
  }
  std::string_view authority = rest.substr(0, rest.find_first_of(authority_ends));
  // The last '@' ends the userinfo, so an '@' inside a password stays out of the host; an '@' with
  // nothing after it is refused.
  size_t at = authority.rfind('@');
  std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (at != std::string_view::npos && host_port.empty()) return std::nullopt;
  size_t colon = std::string_view::npos;
  bool bracket = false;
  // The port colon is the first one outside brackets, so the colons in "[::1]:80" are skipped
  // until the one before 80.
  for (size_t i = 0; i < host_port.size() && colon == std::string_view::npos; ++i) {
    if (host_port[i] == '[')
      bracket = true;
    else if (host_port[i] == ']')
      bracket = false;
    else if (host_port[i] == ':' && !bracket)
      colon = i;
  }
  std::string_view host = host_port.substr(0, colon);
  if (colon != std::string_view::npos) {
    // A port needs a host before it. The port may be empty; otherwise it may hold only digits,
    // with a value up to 65535.
    if (host.empty()) return std::nullopt;
    std::string_view port = host_port.substr(colon + 1);
    uint64_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > 65535) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  // The host is opaque exactly when the scheme is not special.
  return parse_host(host, !special);
}

std::string_view endpoint_userinfo(std::string_view endpoint) {
  size_t b = 0;
  while (b < endpoint.size() && static_cast<unsigned char>(endpoint[b]) <= 0x20) ++b;
  // Unlike url_host, this keeps tabs and newlines and skips any slashes whatever the scheme;
  // backslashes also end the authority.
  size_t scheme_len = scheme_length(endpoint.substr(b));
  if (scheme_len == 0) return {};
  size_t start = b + scheme_len;
  while (start < endpoint.size() && is_slash(endpoint[start])) ++start;
  std::string_view authority = endpoint.substr(start);
  authority = authority.substr(0, authority.find_first_of("/\\?#"));
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? std::string_view() : authority.substr(0, at);
}

std::string endpoint_without_userinfo(std::string_view endpoint) {
  std::string_view info = endpoint_userinfo(endpoint);
  if (info.data() == nullptr) return std::string(endpoint);
  size_t from = static_cast<size_t>(info.data() - endpoint.data());
  std::string out(endpoint.substr(0, from));
  out += endpoint.substr(from + info.size() + 1);
  return out;
}

}  // namespace zirm::inference
