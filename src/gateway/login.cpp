/*
 * Decides a login from the configured users, whose stored passwords are parsed once at
 * construction into hashes or left as plain text. Check finds the user, compares a plain password
 * on the spot, and sends a hash to the pool unless the same pair was verified lately. The
 * permission is looked at last, so only a client with the right password learns that it lacks one.
 */
#include "gateway/login.h"

#include <algorithm>
#include <string>
#include <utility>

namespace hollenby {

LoginCheck::LoginCheck(const std::vector<User>& users, WorkPool& pool) : pool_(pool) {
  users_.reserve(users.size());
  for (const User& user : users) users_.push_back({&user, ParsePasswordHash(user.Password)});
  const PasswordHash* costliest = nullptr;
  for (const Known& known : users_) {
    if (!known.hash) continue;
    const PasswordHash& h = *known.hash;
    // Pairs compare iterations first and hash length only on a tie: 2000 rounds with 32 bytes beat
    // 1000 with 64.
    if (!costliest || std::pair(h.iterations, h.hash.size()) >
                          std::pair(costliest->iterations, costliest->hash.size())) {
      costliest = &h;
    }
  }
  if (costliest) decoy_ = DecoyHash(costliest->iterations, costliest->hash.size());
}

const LoginCheck::Known* LoginCheck::Find(std::string_view username) const {
  // The first match wins, so a later user of the same name is never reached.
  auto it = std::find_if(users_.begin(), users_.end(),
                         [&](const Known& k) { return k.user->Username == username; });
  return it == users_.end() ? nullptr : &*it;
}

// A job may take the password by view: this coroutine, which holds it, waits
// until the job has run or been dropped.
asio::awaitable<AuthResult> LoginCheck::Check(std::string_view username,
                                              std::string_view password) {
  const Known* known = Find(username);
  if (!known) {
    if (decoy_) {
      // The result is dropped; only the time spent matters.
      co_await pool_.Run([this, password] { return HashMatches(password, *decoy_); });
    }
    co_return AuthResult::kUnknownUser;
  }
  bool matches = false;
  if (!known->hash) {
    matches = PasswordMatches(password, known->user->Password);
  } else if (verified_.Holds(username, password)) {
    matches = true;
  } else {
    const auto verdict =
        co_await pool_.Run([known, password] { return HashMatches(password, *known->hash); });
    // No verdict means the pool did not run the job; that counts as a mismatch and is not
    // remembered.
    matches = verdict.value_or(false);
    if (matches) verified_.Remember(username, password);
  }
  if (!matches) co_return AuthResult::kBadPassword;
  // Only the exact text "Yes" permits; "yes" or an empty value refuses.
  if (known->user->Permission != "Yes") co_return AuthResult::kNoPermission;
  co_return AuthResult::kAccepted;
}

}  // namespace hollenby
