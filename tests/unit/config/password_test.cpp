/*
 * Checks passwords against stored values that are either salted hashes or plain text. A value that
 * ParsePasswordHash rejects is expected to be compared as it stands, so malformed hashes from one
 * table appear as plain passwords in the other. HashPassword's output is fed back through both
 * functions, and Authenticate adds the search by user name and the permission on top.
 */
#include "config/password.h"

#include <gtest/gtest.h>

namespace hollenby {
namespace {

// Made with an independent PBKDF2-HMAC-SHA512 implementation.
constexpr const char* kHorse =
    "$7$101$AAECAwQFBgcICQoL$lp0Cm29zl+CI/RXyXDKvLye7OxM3OuE6RMzgXTX/f3imS/"
    "pFh2Ur7yarLDpKRUKpB0tOj6l0UrRv41zqxmD4tg==";
// Made from the empty password, so that an empty input is shown to go through the hash comparison
// like any other.
constexpr const char* kEmpty =
    "$7$1$c2FsdHNhbHRzYWx0$k1KUJgmiMVxc6V1US9BCKGslOJiWhMguawJ4lYOyRYjy5Kyg2HQu/+6TRpClkbLM/"
    "XoXxWsMgLqGeYGPV/9I4Q==";

TEST(PasswordMatches, StoredHashesAndPlainValues) {
  struct Case {
    const char* password;
    std::string stored;
    bool matches;
  } cases[] = {
      {"correct horse", kHorse, true},
      {"correct horsE", kHorse, false},
      {"correct horse ", kHorse, false},
      {"", kEmpty, true},
      {"x", kEmpty, false},
      {"secret", "secret", true},  // plain value
      {"secre", "secret", false},
      {"", "", true},
      {"$7$", "$7$", true},  // not a well-formed hash: compared as plain text
      {"$7$101$AAECAwQFBgcICQoL$", "$7$101$AAECAwQFBgcICQoL$", true},
      {"$7$0$AAECAwQFBgcICQoL$lp0C", "$7$0$AAECAwQFBgcICQoL$lp0C", true},
      {kHorse, kHorse, false},  // the hash itself is not the password
  };
  for (const auto& c : cases)
    EXPECT_EQ(PasswordMatches(c.password, c.stored), c.matches) << c.stored;
}

TEST(ParsePasswordHash, RejectsMalformedValues) {
  EXPECT_TRUE(ParsePasswordHash(kHorse).has_value());
  const char* bad[] = {
      "$6$101$AAECAwQFBgcICQoL$lp0C",       // another scheme
      "$7$x$AAECAwQFBgcICQoL$lp0C",         // iterations not a number
      "$7$0$AAECAwQFBgcICQoL$lp0C",         // zero iterations
      "$7$99999999$AAECAwQFBgcICQoL$lp0C",  // beyond the bound
      "$7$101$AAECAwQFBgcICQoL",            // no hash
      "$7$101$not*base64$lp0C",             // bad salt
      "$7$101$AAECAwQFBgcICQoL$abc",        // bad length
      "$7$101$AAECAwQFBgcICQoL$",           // empty hash
  };
  for (const char* b : bad) EXPECT_FALSE(ParsePasswordHash(b).has_value()) << b;
}

TEST(HashPassword, RoundTripsWithAFreshSalt) {
  // The iteration count is written into the value, hence the prefix $7$50$ checked below.
  std::string a = HashPassword("pa ss", 50);
  std::string b = HashPassword("pa ss", 50);
  EXPECT_NE(a, b) << "salts must differ";
  EXPECT_TRUE(a.starts_with("$7$50$"));
  auto parsed = ParsePasswordHash(a);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->salt.size(), kSaltBytes);
  // 64 bytes is the full output of SHA-512.
  EXPECT_EQ(parsed->hash.size(), 64u);
  EXPECT_TRUE(PasswordMatches("pa ss", a));
  EXPECT_TRUE(PasswordMatches("pa ss", b));
  EXPECT_FALSE(PasswordMatches("pass", a));
}

TEST(Authenticate, HashedAndPlainUsersInOrder) {
  // The first entry with a matching name decides, so the second alice is out of reach. The third
  // field is compared exactly: bob's "yes" is not "Yes".
  std::vector<User> users = {
      {"alice", kHorse, "Yes"},
      {"bob", "plain", "yes"},
      {"alice", "second alice is never reached", "Yes"},
      {"", "", "Yes"},
  };
  EXPECT_EQ(Authenticate(users, "alice", "correct horse"), AuthResult::kAccepted);
  EXPECT_EQ(Authenticate(users, "alice", "second alice is never reached"),
            AuthResult::kBadPassword);
  EXPECT_EQ(Authenticate(users, "bob", "plain"), AuthResult::kNoPermission);
  // The password is judged before the permission, so a wrong one gives kBadPassword even for a
  // user without permission.
  EXPECT_EQ(Authenticate(users, "bob", "wrong"), AuthResult::kBadPassword);
  EXPECT_EQ(Authenticate(users, "carol", "x"), AuthResult::kUnknownUser);
  // An entry with an empty name and password is a user like the others.
  EXPECT_EQ(Authenticate(users, "", ""), AuthResult::kAccepted);
  // Names are not trimmed.
  EXPECT_EQ(Authenticate(users, " alice", "correct horse"), AuthResult::kUnknownUser);
}

}  // namespace
}  // namespace hollenby
