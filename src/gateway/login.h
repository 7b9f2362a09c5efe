// The user check of a CONNECT. A password stored as a hash is verified on the
// hashing pool while the CONNECT's coroutine waits, so no io thread spends a
// hash's time; a user name that is not configured costs a hash all the same,
// so that names cannot be told apart by the time of the answer; a password
// once verified is remembered for a while, so that a device that reconnects
// does not pay the hash each time.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "config/password.h"
#include "config/verified_passwords.h"
#include "core/work_pool.h"

namespace hollenby {

// The hashing pool's size: two hashes at once, and a bounded crowd waiting
// (each a CONNECT that holds a connection anyway).
inline constexpr std::size_t kHashThreads = 2;
inline constexpr std::size_t kHashesWaiting = 64;

class LoginCheck {
 public:
  // The users (first of each name decides) and the pool must outlive the
  // check.
  LoginCheck(const std::vector<User>& users, WorkPool& pool);
  LoginCheck(const LoginCheck&) = delete;
  LoginCheck& operator=(const LoginCheck&) = delete;

  // What Authenticate decides, except that a hash the pool cannot take (too
  // many waiting) refuses the login as a wrong password.
  asio::awaitable<AuthResult> Check(std::string_view username, std::string_view password);

 private:
  struct Known {
    const User* user;
    std::optional<PasswordHash> hash;  // none: a plain password
  };
  const Known* Find(std::string_view username) const;

  std::vector<Known> users_;
  // When some user's password is hashed: the work spent for a name that is
  // not configured, that of the costliest stored hash.
  std::optional<PasswordHash> decoy_;
  WorkPool& pool_;
  VerifiedPasswords verified_;
};

}  // namespace hollenby
