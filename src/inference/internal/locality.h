// Whether an endpoint points at this machine or the user's own network: loopback and private
// addresses, local and private name suffixes, single-label names, and the owned host suffixes the
// caller hands in (a resolved configuration's: config::owned_host_suffixes). Never fails: what
// does not parse is not local. Thread-safe.
#ifndef ZIRM_INFERENCE_INTERNAL_LOCALITY_H_
#define ZIRM_INFERENCE_INTERNAL_LOCALITY_H_

#include <string>
#include <string_view>
#include <vector>

namespace zirm::inference {

// The host of `endpoint` (url_host: the WHATWG parse, so "http://127.1" and
// "http://0x7f000001" name 127.0.0.1) tested by host_is_local against `owned_suffixes` (each
// lower case, beginning with ".").
bool endpoint_is_local(std::string_view endpoint, const std::vector<std::string>& owned_suffixes);
// After every "[" and "]" at either end are removed and ASCII letters lower-cased: the local
// host's name or 0.0.0.0; a dotted-decimal IPv4 address in 10/8, 127/8, 172.16/12, 192.168/16 or
// 169.254/16; the IPv6 addresses :: and ::1 and those in fc00::/7 or fe80::/10 (not the
// IPv4-mapped ones); a name under .local, .lan, .lab, .internal, .home.arpa, .test or .localhost;
// a name with neither "." nor ":"; a name ending in one of `owned_suffixes`.
bool host_is_local(std::string_view host, const std::vector<std::string>& owned_suffixes);

}  // namespace zirm::inference

#endif  // ZIRM_INFERENCE_INTERNAL_LOCALITY_H_
