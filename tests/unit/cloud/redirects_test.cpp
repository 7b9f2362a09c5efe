/*
 * Checks which redirects CheckRedirect allows and the exact wording of its refusals. A call takes
 * the parsed URL where the request began, the URL of the answer that redirects, the raw Location
 * value and a flag that ties the request to its origin. The first test uses one URL for both of
 * the first two, so its table varies the start, the target and the flag. The second lets them
 * differ, so a relative Location shows which of the two it is resolved against.
 */
#include "cloud/redirects.h"

#include <gtest/gtest.h>

#include <string>

namespace hollenby {
namespace {

struct RedirectCase {
  const char* first;     // where the request began
  const char* location;  // resolved against `first`
  // When true, the target must share scheme, host and port with `first`, as for the token request;
  // when false, another host will do as long as the scheme rules hold.
  bool keepOrigin;
  const char* refusal;  // empty: followed
};

TEST(CheckRedirect, StaysOnHttpsAndASecretStaysWithItsHost) {
  const RedirectCase cases[] = {
      // Uploads: https anywhere.
      {"https://cloud.example/d", "https://other.example/d", false, ""},
      {"https://cloud.example/d", "/moved", false, ""},
      {"https://cloud.example/d", "http://cloud.example/d", false,
       R"(redirect to "http://cloud.example/d" refused: not https)"},
      {"https://cloud.example/d", "http://127.0.0.1:8080/d", false,
       R"(redirect to "http://127.0.0.1:8080/d" refused: not https)"},
      {"https://cloud.example/d", "ftp://cloud.example/d", false,
       R"(redirect to "ftp://cloud.example/d" refused: not https)"},
      {"https://cloud.example/d", "//other.example/d", false, ""},
      // From plain http on loopback: loopback, or up to https.
      {"http://127.0.0.1:8080/d", "http://localhost:9090/d", false, ""},
      {"http://127.0.0.1:8080/d", "https://cloud.example/d", false, ""},
      {"http://127.0.0.1:8080/d", "http://cloud.example/d", false,
       R"(redirect to "http://cloud.example/d" refused: plain http beyond the loopback address)"},
      {"http://127.0.0.1:8080/d", "//cloud.example/d", false,
       R"(redirect to "http://cloud.example/d" refused: plain http beyond the loopback address)"},
      // The token request: its own scheme, host and port only.
      {"https://login.example/token", "/identity/token", true, ""},
      {"https://login.example/token", "https://LOGIN.example:443/t", true, ""},
      {"https://login.example/token", "https://other.example/token", true,
       R"(redirect to "https://other.example/token" refused: another scheme, host or port than )"
       R"(the request's)"},
      {"https://login.example/token", "https://login.example:8443/token", true,
       R"(redirect to "https://login.example:8443/token" refused: another scheme, host or port )"
       R"(than the request's)"},
      {"https://login.example/token", "http://login.example/token", true,
       R"(redirect to "http://login.example/token" refused: not https)"},
      {"https://127.0.0.1:8443/token", "https://localhost:8443/token", true,
       R"(redirect to "https://localhost:8443/token" refused: another scheme, host or port than )"
       R"(the request's)"},
      {"http://127.0.0.1:8080/token", "https://127.0.0.1:8080/token", true,
       R"(redirect to "https://127.0.0.1:8080/token" refused: another scheme, host or port than )"
       R"(the request's)"},
      {"http://127.0.0.1:8080/token", "/token2", true, ""},
  };
  for (const auto& c : cases) {
    auto first = ParseUrl(c.first);
    ASSERT_TRUE(first.ok()) << c.first;
    auto checked = CheckRedirect(*first, c.first, c.location, c.keepOrigin);
    // Success maps to the empty string, so one comparison covers both a followed redirect and the
    // text of a refused one.
    const std::string refusal = checked.ok() ? "" : checked.failure().message;
    EXPECT_EQ(refusal, c.refusal) << c.first << " -> " << c.location << " keepOrigin "
                                  << c.keepOrigin;
  }
}

// Resolved against the answer that redirects, which may be a hop away from
// where the request began.
TEST(CheckRedirect, ResolvesAgainstTheRedirectingAnswer) {
  auto first = ParseUrl("https://login.example/token");
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(CheckRedirect(*first, "https://login.example/a/b", "c", true).ok());
  auto loopback = ParseUrl("http://127.0.0.1:8080/t");
  ASSERT_TRUE(loopback.ok());
  auto away = CheckRedirect(*loopback, "http://cloud.example/a/b", "c", false);
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.failure().message,
            R"(redirect to "http://cloud.example/a/c" refused: plain http beyond the loopback )"
            R"(address)");
  // The space in the host makes the target unparsable. Searching with rfind from position 0 can
  // match only at the start, so the check pins the prefix and leaves the parser's own wording
  // open.
  auto unparsable = CheckRedirect(*first, "https://login.example/a", "https://exa mple/", true);
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(
      unparsable.failure().message.rfind(R"(redirect to "https://exa mple/" refused: parse )", 0),
      0u)
      << unparsable.failure().message;
}

}  // namespace
}  // namespace hollenby
