// The host of an absolute URL, as the WHATWG URL Standard parses and serialises it: a domain in
// lower case, an IPv4 address in dotted decimal (whatever form it was written in: "127.1",
// "0x7f000001", octal parts), an IPv6 address between square brackets in its shortest form, or,
// for a scheme the standard does not know, the opaque host as written with non-ASCII bytes
// percent-encoded.
//
// Domain names that would need IDNA processing (a non-ASCII name once percent-decoded, or a label
// beginning "xn--") are not parsed: this build carries no IDNA tables, so such a URL is treated as
// one whose host is unknown.
#ifndef ZIRM_INFERENCE_INTERNAL_URL_HOST_H_
#define ZIRM_INFERENCE_INTERNAL_URL_HOST_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirm::inference {

// The serialised host; none when the text is not an absolute URL, when the URL has no host or an
// empty one, or when its domain would need IDNA processing.
std::optional<std::string> url_host(std::string_view url);

using Ipv6Address = std::array<uint16_t, 8>;
// An IPv6 address as the URL standard reads it between brackets (no zone, no brackets here).
std::optional<Ipv6Address> parse_ipv6(std::string_view text);
// Lower-case hex pieces, the first longest run of two or more zero pieces written "::".
std::string serialize_ipv6(const Ipv6Address& a);

// `s` with every "%" and two hex digits replaced by the byte they name; other "%" signs stay.
std::string percent_decode(std::string_view s);

// The user-info of an endpoint text read lexically (scheme, "//", everything before the last "@"
// of the authority), whether or not the rest parses; empty when there is none.
std::string_view endpoint_userinfo(std::string_view endpoint);
// The endpoint with its user-info and its "@" removed; unchanged when it has none.
std::string endpoint_without_userinfo(std::string_view endpoint);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_URL_HOST_H_
