// The user check of a CONNECT. A password stored as a hash is verified on the
// hashing pool while the CONNECT's coroutine waits, so no io thread spends a
// hash's time; a user name that is not configured costs a hash all the same,
// so that names cannot be told apart by the time of the answer; a password
// once verified is remembered for a while, so that a device that reconnects
// does not pay the hash each time.
//
// A login that would need a hash is not checked at all when no hashing
// capacity is left, or when its client's address has failed too often
// lately: the password is then neither right nor wrong, and the CONNECT is
// answered "server unavailable". A check still waiting for the pool when its
// client has gone is dropped before it runs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/password.h"
#include "config/verified_passwords.h"
#include "core/log.h"
#include "core/work_pool.h"
#include "gateway/login_throttle.h"

namespace hollenby {

// The hashing pool's size: two hashes at once, and a bounded crowd waiting
// (each a CONNECT that holds a connection anyway).
inline constexpr std::size_t kHashThreads = 2;
inline constexpr std::size_t kHashesWaiting = 64;

// Why a password was not checked.
enum class Unchecked : std::uint8_t {
  kChecksBusy,  // the hashing pool had no room left
  kThrottled,   // too many failed logins from the client's address lately
  kClientGone,  // the client closed the connection while its check waited
};

// Authenticate's verdict, or why there is none.
using LoginOutcome = std::variant<AuthResult, Unchecked>;

// Completes once the client has gone; a check still waiting for the pool
// then is dropped.
using UntilGone = std::function<asio::awaitable<void>()>;

class LoginCheck {
 public:
  // The users (first of each name decides) are copied; the pool must outlive
  // the check.
  LoginCheck(const std::vector<User>& users, WorkPool& pool, const ThrottleLimits& throttle = {});
  LoginCheck(const LoginCheck&) = delete;
  LoginCheck& operator=(const LoginCheck&) = delete;

  // What Authenticate decides, unless the check needs a hash and cannot have
  // it. A hash that fails counts against the client's address (its host,
  // without the port); plain passwords and remembered ones need no hash and
  // are never throttled.
  asio::awaitable<LoginOutcome> Check(std::string_view username, std::string_view password,
                                      const NetAddress& client, UntilGone untilGone = {});

  // From any thread: the users of the checks that start from now on. A check
  // under way finishes against the users it started with. The throttle's
  // count stays; a remembered password is forgotten for each user removed or
  // whose password changed.
  void Replace(const std::vector<User>& users);

 private:
  struct Known {
    User user;
    std::optional<PasswordHash> hash;  // none: a plain password
  };
  // Never changed once made; a check holds the one it started with.
  struct Table {
    std::vector<Known> users;
    // When some user's password is hashed: the work spent for a name that is
    // not configured, that of the costliest stored hash.
    std::optional<PasswordHash> decoy;
    const Known* Find(std::string_view username) const;
  };
  static std::shared_ptr<const Table> MakeTable(const std::vector<User>& users);
  std::shared_ptr<const Table> Current() const;
  // Remembers the password only while `table` is still the current one, so
  // that a check that ran across a Replace leaves nothing behind.
  void RememberIfCurrent(const std::shared_ptr<const Table>& table, std::string_view username,
                         std::string_view password);
  // Whether the password derives the hash, or why that was not found out.
  asio::awaitable<std::variant<bool, Unchecked>> Hash(std::string_view password,
                                                      const PasswordHash& hash,
                                                      const NetAddress& client,
                                                      const UntilGone& untilGone);

  mutable std::mutex mu_;
  std::shared_ptr<const Table> table_;  // guarded by mu_
  WorkPool& pool_;
  VerifiedPasswords verified_;
  LoginThrottle throttle_;
};

}  // namespace hollenby
