#include "config/password.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Pretty-printed XML puts a hash on a line of its own: the white space around
// it must not turn it into a plain password equal to its text.
TEST(StoredForms, WhiteSpaceAroundAHashLeavesAHash) {
  const std::string around[][2] = {
      {" ", ""},
      {"", " "},
      {"  ", "  "},
      {"\n", "\n"},
      {"\n        ", "\n      "},
      {"\t", "\t"},
      {"\r\n\t\t", "\r\n\t"},
      {" \t\n", ""},
  };
  for (const auto& [before, after] : around) {
    const std::string stored = before + kHorse + after;
    SCOPED_TRACE(testing::PrintToString(stored));
    const auto parsed = ParsePasswordHash(stored);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->iterations, 101u);
    EXPECT_EQ(parsed->hash, ParsePasswordHash(kHorse)->hash);
    EXPECT_TRUE(CheckStoredPassword(stored).ok());
    EXPECT_TRUE(PasswordMatches("correct horse", stored));
    EXPECT_FALSE(PasswordMatches(stored, stored));
    EXPECT_FALSE(PasswordMatches(kHorse, stored));
    EXPECT_FALSE(ForeignHashScheme(stored).has_value());
    std::vector<User> users = {{"meter", stored, "Yes"}};
    EXPECT_EQ(Authenticate(users, "meter", "correct horse"), AuthResult::kAccepted);
    EXPECT_EQ(Authenticate(users, "meter", kHorse), AuthResult::kBadPassword);
  }
}

// A plain password keeps its white space: it is compared as it stands.
TEST(StoredForms, APlainPasswordKeepsItsWhiteSpace) {
  EXPECT_TRUE(PasswordMatches(" pw\t", " pw\t"));
  EXPECT_FALSE(PasswordMatches("pw", " pw\t"));
  EXPECT_FALSE(PasswordMatches(" pw", " pw\t"));
  EXPECT_FALSE(ParsePasswordHash(" pw\t").has_value());
}

// A malformed hash behind white space is still a malformed hash.
TEST(StoredForms, WhiteSpaceBeforeAMalformedHashStillFails) {
  for (const char* stored : {" $7$x", "\n  $7$101$AAECAwQFBgcICQoL$\n", "\t$7$"}) {
    EXPECT_FALSE(CheckStoredPassword(stored).ok()) << stored;
  }
}

// Hashes of other schemes are not read; they are named so that a warning can
// say why such a user's password does not work, and stay plain passwords.
TEST(StoredForms, OtherSchemesAreNamed) {
  struct Case {
    std::string stored;
    std::optional<std::string_view> scheme;
  } cases[] = {
      {"$6$rounds=5000$saltsalt$Zm9vYmFy", "6"},
      {"$5$saltsalt$Zm9vYmFy", "5"},
      {"$1$saltsalt$Zm9vYmFy", "1"},
      {"$2b$12$R9h/cIPz0gi.URNNX3kh2OPST9/PgBkqquzi.Ss7KIUgO2t0jWMUW", "2b"},
      {"$2a$10$N9qo8uLOickgx2ZMRZoMyeIjZAgcfl7p92ldGxad68LJZdL17lhWy", "2a"},
      {"$argon2id$v=19$m=65536,t=3,p=4$c2FsdHNhbHQ$aGFzaGhhc2g", "argon2id"},
      {"$pbkdf2-sha512$25000$c2FsdA$aGFzaA", "pbkdf2-sha512"},
      {"\n      $6$saltsalt$Zm9vYmFy\n    ", "6"},
      {kHorse, std::nullopt},
      {"$7$x", std::nullopt},
      {"plain", std::nullopt},
      {"", std::nullopt},
      {"$", std::nullopt},
      {"$$x", std::nullopt},
      {"$6$", std::nullopt},     // nothing after the scheme
      {"$6 x$y", std::nullopt},  // not a scheme's name
      {"cost: $6$y", std::nullopt},
      {"$" + std::string(33, 'a') + "$x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForeignHashScheme(c.stored), c.scheme) << c.stored;
    // Still a plain password equal to its text, as before.
    if (c.scheme) {
      EXPECT_TRUE(PasswordMatches(c.stored, c.stored));
      EXPECT_TRUE(CheckStoredPassword(c.stored).ok());
    }
  }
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
