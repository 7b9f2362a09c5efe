/*
 * Checks how an endpoint URL is split, resolved and judged for its transport. IsLoopbackHost is
 * tested on bare host text, while TransportOf is tested on the result of ParseUrl, so its table
 * also covers how a host is normalised before it is judged. ResolveUrl takes a location against a
 * base URL and reports a failure in the same wording as ParseUrl. The tests share no state and can
 * run in any order.
 */
#include "config/endpoint_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace hollenby {
namespace {

using ::testing::StartsWith;

struct HostCase {
  const char* host;
  bool loopback;
};

TEST(IsLoopbackHost, OnlyTheLoopbackNetworkItsIpv6AddressAndLocalhost) {
  const HostCase cases[] = {
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"127.0.0.0", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost", true},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0", false},  // not dotted whole: the parser writes four parts
      {"127.0.0.1.", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"127.0.0.1.example.net", false},
      {"localhost.example.net", false},
      {"localhost.", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"::1", false},  // a URL's host names an IPv6 address in brackets
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

struct TransportCase {
  const char* url;
  Transport transport;
  const char* host;  // as the HTTP client connects to it
};

// The host is the one libcurl connects to, however the URL writes it.
TEST(TransportOf, JudgesTheHostTheClientConnectsTo) {
  const TransportCase cases[] = {
      {"https://login.example/token", Transport::kTls, "login.example"},
      {"HTTPS://Login.Example:8443", Transport::kTls, "login.example"},
      {"https://127.0.0.1/token", Transport::kTls, "127.0.0.1"},
      {"http://127.0.0.1:8080/token", Transport::kPlainLoopback, "127.0.0.1"},
      {"http://127.1/token", Transport::kPlainLoopback, "127.0.0.1"},
      {"http://0x7f.0.0.1/token", Transport::kPlainLoopback, "127.0.0.1"},
      {"http://2130706433/token", Transport::kPlainLoopback, "127.0.0.1"},
      {"http://[0:0::1]:80/", Transport::kPlainLoopback, "[::1]"},
      {"HTTP://LOCALHOST/", Transport::kPlainLoopback, "localhost"},
      {"http://login.example/token", Transport::kPlainRemote, "login.example"},
      {"http://127.0.0.1@login.example/", Transport::kPlainRemote, "login.example"},
      {"http://127.0.0.1.example.net/", Transport::kPlainRemote, "127.0.0.1.example.net"},
      {"http://[::ffff:127.0.0.1]/", Transport::kPlainRemote, "[::ffff:127.0.0.1]"},
      {"ftp://login.example/token", Transport::kOther, "login.example"},
      {"file:///etc/passwd", Transport::kOther, ""},
      {"gopher://127.0.0.1/", Transport::kOther, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.url);
    // Stops at a failed parse, because the lines below read the value.
    ASSERT_TRUE(url.ok()) << c.url << ": " << url.failure().message;
    EXPECT_EQ(TransportOf(*url), c.transport) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
  }
}

TEST(ParseUrl, GivesThePortTheClientUses) {
  // Without a port the scheme's default stands. A written port wins, even 443 on plain http.
  const std::pair<const char*, const char*> cases[] = {{"https://h/x", "443"},
                                                       {"http://h/x", "80"},
                                                       {"https://h:8443/x", "8443"},
                                                       {"http://h:443/x", "443"}};
  for (const auto& [url, port] : cases) {
    auto parts = ParseUrl(url);
    ASSERT_TRUE(parts.ok()) << url;
    EXPECT_EQ(parts->port, port) << url;
  }
}

TEST(ParseUrl, FailsWithTheUrlAndTheReason) {
  // In order: nothing at all, no scheme, a leading space, no host, a space in the host. Only the
  // prefix is pinned; the reason after it is left open.
  for (const char* bad :
       {"", "login.example/token", " https://login.example/", "https://", "http://exa mple/"}) {
    auto parts = ParseUrl(bad);
    ASSERT_FALSE(parts.ok()) << bad;
    EXPECT_THAT(parts.failure().message, StartsWith("parse \"" + std::string(bad) + "\": "));
  }
}

struct ResolveCase {
  const char* location;
  const char* url;
};

// As a redirect's Location is taken.
TEST(ResolveUrl, AgainstTheAnswersUrl) {
  // The path, port and query show what each location keeps: "other" replaces only the last
  // segment, "?y=2" keeps the path but drops x=1, and "//elsewhere.example/t" keeps the scheme
  // alone, without port 8443.
  const char* base = "https://login.example:8443/identity/connect/token?x=1";
  const ResolveCase cases[] = {
      {"/other", "https://login.example:8443/other"},
      {"other", "https://login.example:8443/identity/connect/other"},
      {"?y=2", "https://login.example:8443/identity/connect/token?y=2"},
      {"//elsewhere.example/t", "https://elsewhere.example/t"},
      {"http://127.0.0.1:9/t", "http://127.0.0.1:9/t"},
      {"https://elsewhere.example/a b", "https://elsewhere.example/a%20b"},
  };
  for (const auto& c : cases) {
    auto url = ResolveUrl(base, c.location);
    ASSERT_TRUE(url.ok()) << c.location << ": " << url.failure().message;
    EXPECT_EQ(url->url, c.url) << c.location;
  }
  // The message quotes the location as it was given, not the base.
  auto bad = ResolveUrl(base, "https://exa mple/");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.failure().message, StartsWith("parse \"https://exa mple/\": "));
}

}  // namespace
}  // namespace hollenby
