/*
 * Checks url_host against the URL standard's host serialisation, endpoint_is_local's verdict for a
 * spread of names and addresses, host_is_local on raw host texts, and suffixes offered by a
 * network configuration.
 */
#include "inference/internal/locality.h"

#include <gtest/gtest.h>

#include "config/resolver.h"

#include "inference/internal/url_host.h"

namespace zirm::inference {
namespace {

TEST(Locality, HostsParseAsTheUrlStandardSerialisesThem) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:11434", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f000001/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://192.168.1.1./", "192.168.1.1"},
      {"HTTP://User:Pw@LocalHost:80/x", "localhost"},
      {"http://%6c%6Fcalhost/", "localhost"},
      {"http:example.com", "example.com"},
      {"  http:\\\\a\tb.lan\\x ", "ab.lan"},
      {"http://[::1]:8000/", "[::1]"},
      {"http://[0:0::1]/", "[::1]"},
      {"http://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[fe80::1%25eth0]/", std::nullopt},
      {"foo://LOCALHOST/x", "LOCALHOST"},
      {"foo://127.1/", "127.1"},
      {"foo://b\xC3\xBC.local/", "b%C3%BC.local"},
      {"foo:///x", std::nullopt},
      {"file://10.0.0.1/x", "10.0.0.1"},
      {"file://localhost/x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"localhost:11434", std::nullopt},
      {"127.0.0.1:11434", std::nullopt},
      {"http://", std::nullopt},
      {"http://user@/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://a:99999/", std::nullopt},
      {"http://a:8x/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://foo.09/", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://a%20b/", std::nullopt},
      {"http://b\xC3\xBC.local/", std::nullopt},  // would need IDNA
      {"http://xn--b-eha.local/", std::nullopt},  // would need IDNA
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(url_host(url), host) << url;
}

TEST(Locality, LocalHostsAndAddresses) {
  // With an empty suffix list, each verdict comes from host_is_local's fixed rules alone.
  const std::vector<std::string> none;
  // The mapped IPv4 loopback is not local, because the IPv6 test reads pieces and never the
  // embedded IPv4 address. Any text that url_host gives no host for, such as "not a url", an IDNA
  // name or the empty text, is never local.
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:11434", true},
      {"http://[::1]:11434/", true},
      {"http://127.1", true},
      {"http://0x7f000001", true},
      {"http://localhost", true},
      {"http://0.0.0.0:8000", true},
      {"http://box.lan", true},
      {"http://router.home.arpa", true},
      {"http://gpu.internal", true},
      {"http://a.localhost", true},
      {"http://ollama", true},
      {"http://10.1.2.3", true},
      {"http://172.16.0.1", true},
      {"http://172.31.255.255", true},
      {"http://169.254.1.1", true},
      {"http://192.168.0.10", true},
      {"http://[fd00::1]", true},
      {"http://[fe80::1]", true},
      {"http://[::]", true},
      {"http://172.32.0.1", false},
      {"http://8.8.8.8", false},
      {"http://example.com", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::2]", false},
      {"http://[fec0::1]", false},
      {"localhost:11434", false},
      {"not a url", false},
      {"http://b\xC3\xBC", false},
      {"", false},
  };
  for (const auto& [endpoint, local] : cases)
    EXPECT_EQ(endpoint_is_local(endpoint, none), local) << endpoint;
}

TEST(Locality, OwnedSuffixesAndRawHosts) {
  const std::vector<std::string> owned = {".corp.example"};
  EXPECT_TRUE(endpoint_is_local("http://gpu.corp.example:8000", owned));
  // Without the owned suffix, the same dotted name falls through every fixed rule.
  EXPECT_FALSE(endpoint_is_local("http://gpu.corp.example:8000", {}));
  // The owned suffix begins with a dot, so "notcorp.example" does not end with it.
  EXPECT_FALSE(endpoint_is_local("http://notcorp.example", owned));
  EXPECT_TRUE(endpoint_is_local("http://xcorp", owned));  // a single label, whatever its letters
  // host_is_local takes host texts as they stand: brackets stripped, ASCII lower-cased, and only
  // dotted decimal read as IPv4.
  EXPECT_TRUE(host_is_local("[::1]", {}));
  EXPECT_TRUE(host_is_local("[[FE80::1]]", {}));
  EXPECT_TRUE(host_is_local("LOCALHOST", {}));
  // Raw texts skip url_host, so "127.1" is not read as IPv4 and, having a dot, is not local.
  EXPECT_FALSE(host_is_local("127.1", {}));
  // Leading zeros make dotted_decimal refuse the text.
  EXPECT_FALSE(host_is_local("127.000.0.1", {}));
  EXPECT_FALSE(host_is_local("1.2.3.4", {}));
}

TEST(Locality, TakesTheSuffixesAConfigurationOffers) {
  config::NetworkConfig network;
  // With a default configuration, the expectation is that no offered suffix matches.
  EXPECT_FALSE(endpoint_is_local("http://gpu.corp.example", config::owned_host_suffixes(network)));
  // host_is_local compares suffixes byte for byte against the lower-cased host, so these
  // expectations rely on owned_host_suffixes offering this padded, mixed-case entry in a form that
  // the lower-cased host ends with.
  network.owned_suffixes = {" Corp.Example "};
  const std::vector<std::string> owned = config::owned_host_suffixes(network);
  EXPECT_TRUE(endpoint_is_local("http://gpu.corp.example", owned));
  EXPECT_TRUE(host_is_local("gpu.corp.example", owned));
  // For this to fail, the offered suffix must not be a bare "corp.example", which
  // "gpucorp.example" would end with.
  EXPECT_FALSE(endpoint_is_local("http://gpucorp.example", owned));
  // Loopback is local whatever the suffixes are.
  EXPECT_TRUE(endpoint_is_local("http://127.0.0.1:11434", owned));
}

}  // namespace
}  // namespace zirm::inference
