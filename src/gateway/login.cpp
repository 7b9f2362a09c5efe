/*
 * Decides whether a CONNECT's user name and password are accepted. Check takes a snapshot of the
 * user table, compares a plain password in place, and for a hashed one asks the remembered
 * passwords first and then awaits Hash, which puts the derivation on the pool and feeds the
 * throttle. Replace swaps in a new table under the mutex that RememberIfCurrent also takes, so
 * what is remembered stays in step with the table.
 */
#include "gateway/login.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <string>
#include <utility>

namespace hollenby {

LoginCheck::LoginCheck(const std::vector<User>& users, WorkPool& pool,
                       const ThrottleLimits& throttle)
    : table_(MakeTable(users)), pool_(pool), throttle_(throttle) {}

std::shared_ptr<const LoginCheck::Table> LoginCheck::MakeTable(const std::vector<User>& users) {
  auto table = std::make_shared<Table>();
  table->users.reserve(users.size());
  for (const User& user : users) table->users.push_back({user, ParsePasswordHash(user.Password)});
  const PasswordHash* costliest = nullptr;
  for (const Known& known : table->users) {
    if (!known.hash) continue;
    const PasswordHash& h = *known.hash;
    // Iterations are compared first and the hash length only breaks a tie: 20000 iterations with
    // 32 bytes beat 10000 with 64. If no entry has a parsed hash, no decoy is made.
    if (!costliest || std::pair(h.iterations, h.hash.size()) >
                          std::pair(costliest->iterations, costliest->hash.size())) {
      costliest = &h;
    }
  }
  if (costliest) table->decoy = DecoyHash(costliest->iterations, costliest->hash.size());
  return table;
}

const LoginCheck::Known* LoginCheck::Table::Find(std::string_view username) const {
  auto it = std::find_if(users.begin(), users.end(),
                         [&](const Known& k) { return k.user.Username == username; });
  return it == users.end() ? nullptr : &*it;
}

std::shared_ptr<const LoginCheck::Table> LoginCheck::Current() const {
  std::lock_guard lock(mu_);
  return table_;
}

void LoginCheck::Replace(const std::vector<User>& users) {
  auto table = MakeTable(users);
  std::lock_guard lock(mu_);
  for (const Known& old : table_->users) {
    const Known* now = table->Find(old.user.Username);
    // The stored text is compared, so the same password under a new hash is forgotten too, which
    // costs one more hash at the next login.
    if (!now || now->user.Password != old.user.Password) verified_.Forget(old.user.Username);
  }
  table_ = std::move(table);
}

void LoginCheck::RememberIfCurrent(const std::shared_ptr<const Table>& table,
                                   std::string_view username, std::string_view password) {
  std::lock_guard lock(mu_);
  // Comparing the pointers under the mutex leaves two orders: the password is remembered before a
  // Replace, which then forgets it if it changed, or after one, when the table differs and nothing
  // is stored.
  if (table == table_) verified_.Remember(username, password);
}

// The job may take the password and the address by reference: this
// coroutine, which holds them, waits until the job has run or been dropped.
asio::awaitable<std::variant<bool, Unchecked>> LoginCheck::Hash(std::string_view password,
                                                                const PasswordHash& hash,
                                                                const NetAddress& client,
                                                                const UntilGone& untilGone) {
  using asio::experimental::awaitable_operators::operator||;
  // Refused here, a throttled address takes no room in the pool's queue.
  if (throttle_.Refuses(client.text)) co_return Unchecked::kThrottled;
  // Checked again when a thread takes the job, and a failure counted as soon
  // as it is known: the failures of the jobs before it stop it too.
  auto job = pool_.Run([this, password, &hash, &client]() -> std::variant<bool, Unchecked> {
    if (throttle_.Refuses(client.text)) return Unchecked::kThrottled;
    const bool matches = HashMatches(password, hash);
    if (!matches) throttle_.Failed(client.text);
    return matches;
  });
  std::optional<std::variant<bool, Unchecked>> verdict;
  if (!untilGone) {
    verdict = co_await std::move(job);
  } else {
    auto first = co_await (std::move(job) || untilGone());
    // Index 1 means untilGone finished first. The verdict is then discarded even if the hash ran,
    // but a failure the job has counted stays counted.
    if (first.index() == 1) co_return Unchecked::kClientGone;
    verdict = std::move(std::get<0>(first));
  }
  if (!verdict) co_return Unchecked::kChecksBusy;
  co_return *verdict;
}

asio::awaitable<LoginOutcome> LoginCheck::Check(std::string_view username,
                                                std::string_view password, const NetAddress& client,
                                                UntilGone untilGone) {
  // Held until the check ends: `known` points into it.
  const std::shared_ptr<const Table> table = Current();
  const Known* known = table->Find(username);
  if (!known) {
    if (!table->decoy) co_return AuthResult::kUnknownUser;
    // A decoy is refused, throttled or dropped as a real hash would be, so
    // the answer tells no more than its time does.
    const auto decoy = co_await Hash(password, *table->decoy, client, untilGone);
    if (const Unchecked* why = std::get_if<Unchecked>(&decoy)) co_return *why;
    // The decoy's verdict is ignored: even a match leaves the name unknown.
    co_return AuthResult::kUnknownUser;
  }
  bool matches = false;
  if (!known->hash) {
    matches = PasswordMatches(password, known->user.Password);
  } else if (verified_.Holds(username, password)) {
    matches = true;
  } else {
    const auto verdict = co_await Hash(password, *known->hash, client, untilGone);
    if (const Unchecked* why = std::get_if<Unchecked>(&verdict)) co_return *why;
    matches = std::get<bool>(verdict);
    if (matches) RememberIfCurrent(table, username, password);
  }
  if (!matches) co_return AuthResult::kBadPassword;
  // Looked at only after the password matched, so a wrong one gets kBadPassword whatever the
  // permission. The value comes from the table, so a changed permission applies to a remembered
  // password too.
  if (known->user.Permission != "Yes") co_return AuthResult::kNoPermission;
  co_return AuthResult::kAccepted;
}

}  // namespace hollenby
