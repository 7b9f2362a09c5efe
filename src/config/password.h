// The user check, and stored passwords: a Password value may hold a PBKDF2-SHA512 hash in the
// form of widely used brokers' password files,
//   $7$<iterations>$<base64 salt>$<base64 hash>
// The white space around a value does not count in telling a hash, which
// pretty-printed XML puts on a line of its own; any other value is a plain
// password, compared exactly as it stands, white space included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/result.h"

namespace hollenby {

struct PasswordHash {
  std::uint32_t iterations = 0;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> hash;
};

inline constexpr std::uint32_t kDefaultHashIterations = 210'000;
inline constexpr std::size_t kSaltBytes = 12;

// The hash a stored value holds, if it is one.
std::optional<PasswordHash> ParsePasswordHash(std::string_view stored);

// The scheme of a value in the form of another scheme's hash ("6" for
// "$6$...", "2b", "argon2id"): it is not read as one, so it works as a plain
// password equal to its text.
std::optional<std::string_view> ForeignHashScheme(std::string_view stored);

// The shortest salt and hash a stored value may carry.
inline constexpr std::size_t kMinSaltBytes = 8;
inline constexpr std::size_t kMinHashBytes = 32;

// Fails for a value that starts like a stored hash ("$7$") but is not a
// well-formed one of at least kMinSaltBytes of salt and kMinHashBytes of hash.
Result<void> CheckStoredPassword(std::string_view stored);

// The stored form of a new hash of the password with a fresh random salt.
std::string HashPassword(std::string_view password,
                         std::uint32_t iterations = kDefaultHashIterations);

// True when the password matches the stored value: as a hash when it is one,
// else byte for byte. Both compare in time that does not depend on where the
// first difference lies.
bool PasswordMatches(std::string_view password, std::string_view stored);

// True when the password derives the hash; costs the hash's iterations.
bool HashMatches(std::string_view password, const PasswordHash& hash);

// A hash no password is known to match (random salt and hash bytes) that
// costs, in HashMatches, what a stored hash of these iterations and hash
// length does.
PasswordHash DecoyHash(std::uint32_t iterations, std::size_t hashBytes);

enum class AuthResult : std::uint8_t { kUnknownUser, kBadPassword, kNoPermission, kAccepted };

// The first user with that exact name decides; its Password may be plain or
// a stored hash.
AuthResult Authenticate(const std::vector<User>& users, std::string_view username,
                        std::string_view password);

}  // namespace hollenby
