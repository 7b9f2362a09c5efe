// Remembered verifications: only the same user and password, only for the
// lifetime, and never more entries than the capacity.
#include "config/verified_passwords.h"

#include <gtest/gtest.h>

#include <string>

namespace hollenby {
namespace {

using namespace std::chrono_literals;
using Clock = VerifiedPasswords::Clock;

TEST(VerifiedPasswords, HoldsOnlyTheSameUserAndPasswordWithinTheLifetime) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    const char* user;
    std::string password;
    Clock::duration after;
    bool holds;
  } cases[] = {
      {"SamePassword", "alice", "s3cret", 0s, true},
      {"JustBeforeTheEnd", "alice", "s3cret", 10min - 1ns, true},
      {"AtTheEnd", "alice", "s3cret", 10min, false},
      {"OtherPassword", "alice", "s3creT", 0s, false},
      {"PasswordWithATrailingByte", "alice", std::string("s3cret\0", 7), 0s, false},
      {"EmptyPassword", "alice", "", 0s, false},
      {"OtherUserSamePassword", "bob", "s3cret", 0s, false},
      // The name's length is part of the digest: no shift between the two.
      {"NameAndPasswordShifted", "alices", "3cret", 0s, false},
  };
  for (const Case& c : cases) {
    VerifiedPasswords verified(10min, 8);
    verified.Remember("alice", "s3cret", t0);
    EXPECT_EQ(verified.Holds(c.user, c.password, t0 + c.after), c.holds) << c.name;
  }
}

TEST(VerifiedPasswords, RememberingAgainReplacesThePasswordAndRenewsTheLifetime) {
  const Clock::time_point t0{};
  VerifiedPasswords verified(10min, 8);
  verified.Remember("alice", "old", t0);
  verified.Remember("alice", "new", t0 + 5min);
  EXPECT_FALSE(verified.Holds("alice", "old", t0 + 5min));
  EXPECT_TRUE(verified.Holds("alice", "new", t0 + 14min));
  // An expired entry is gone for good, also for a later look with an earlier
  // clock.
  EXPECT_FALSE(verified.Holds("alice", "new", t0 + 15min));
  EXPECT_FALSE(verified.Holds("alice", "new", t0 + 6min));
}

TEST(VerifiedPasswords, AFullCacheDropsTheExpiredThenTheOldest) {
  const Clock::time_point t0{};
  VerifiedPasswords verified(10min, 2);
  verified.Remember("a", "pa", t0);
  verified.Remember("b", "pb", t0 + 1min);
  verified.Remember("c", "pc", t0 + 2min);  // full: "a" ends soonest and goes
  EXPECT_FALSE(verified.Holds("a", "pa", t0 + 2min));
  EXPECT_TRUE(verified.Holds("b", "pb", t0 + 2min));
  EXPECT_TRUE(verified.Holds("c", "pc", t0 + 2min));

  verified.Remember("d", "pd", t0 + 11min + 30s);  // "b" has expired and goes
  EXPECT_TRUE(verified.Holds("c", "pc", t0 + 11min + 30s));
  EXPECT_TRUE(verified.Holds("d", "pd", t0 + 11min + 30s));
  EXPECT_FALSE(verified.Holds("b", "pb", t0 + 2min));
}

TEST(VerifiedPasswords, NoCapacityRemembersNothing) {
  VerifiedPasswords verified(10min, 0);
  verified.Remember("alice", "s3cret");
  EXPECT_FALSE(verified.Holds("alice", "s3cret"));
}

}  // namespace
}  // namespace hollenby
