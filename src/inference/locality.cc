/*
 * Decides whether an endpoint's host is local: endpoint_is_local takes the host url_host
 * serialises, false when there is none, and host_is_local tests it as a name, then as
 * dotted-decimal IPv4, then as IPv6, then against fixed local suffixes, then as a single label,
 * and last against the caller's suffixes.
 */
#include "inference/internal/locality.h"

#include <optional>

#include "inference/internal/url_host.h"

namespace zirm::inference {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Four decimal numbers from 0 to 255, without leading zeros.
std::optional<uint32_t> dotted_decimal(std::string_view s) {
  uint32_t a = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return std::nullopt;
      s.remove_prefix(1);
    }
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9')
      v = v * 10 + static_cast<uint32_t>(s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    a = a << 8 | v;
    s.remove_prefix(n);
  }
  if (!s.empty()) return std::nullopt;
  return a;
}

bool in(uint32_t a, uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); }

constexpr std::string_view kLocalSuffixes[] = {".local",     ".lan",  ".lab",      ".internal",
                                               ".home.arpa", ".test", ".localhost"};

}  // namespace

// Brackets are peeled from both ends, however many there are, so "[::1]" and "[[FE80::1]]" both
// reach the IPv6 test.
bool host_is_local(std::string_view raw, const std::vector<std::string>& owned_suffixes) {
  while (!raw.empty() && (raw.front() == '[' || raw.front() == ']')) raw.remove_prefix(1);
  while (!raw.empty() && (raw.back() == '[' || raw.back() == ']')) raw.remove_suffix(1);
  std::string host(raw);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (host == "localhost" || host == "0.0.0.0") return true;
  if (auto a = dotted_decimal(host)) {
    return in(*a, 0x0A000000, 8) || in(*a, 0x7F000000, 8) || in(*a, 0xAC100000, 12) ||
           in(*a, 0xC0A80000, 16) || in(*a, 0xA9FE0000, 16) || *a == 0;
  }
  if (auto a = parse_ipv6(host)) {
    const Ipv6Address& p = *a;
    bool high_zero =
        p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0;
    return (high_zero && p[7] <= 1) || (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80;
  }
  for (std::string_view suffix : kLocalSuffixes)
    if (ends_with(host, suffix)) return true;
  // A name with neither a dot nor a colon, such as "ollama", counts as local.
  if (host.find_first_of(".:") == std::string::npos) return true;
  // Suffixes are compared byte for byte with the lower-cased host, so a suffix holding capital
  // letters never matches.
  for (const std::string& suffix : owned_suffixes)
    if (ends_with(host, suffix)) return true;
  return false;
}

bool endpoint_is_local(std::string_view endpoint, const std::vector<std::string>& owned_suffixes) {
  std::optional<std::string> host = url_host(endpoint);
  return host && host_is_local(*host, owned_suffixes);
}

}  // namespace zirm::inference
