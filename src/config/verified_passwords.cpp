/*
 * Remembers one keyed password digest per user name, with the time it expires, so that a repeated
 * login can be recognised by a single HMAC. Remember stores the digest, and Holds recomputes and
 * compares it, both through DigestOf. mu_ guards entries_; key_ is set in the constructor and only
 * read afterwards, so digests are computed without the lock.
 */
#include "config/verified_passwords.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace hollenby {

VerifiedPasswords::VerifiedPasswords(Clock::duration lifetime, std::size_t capacity)
    : lifetime_(lifetime), capacity_(capacity) {
  RAND_bytes(key_.data(), static_cast<int>(key_.size()));
}

VerifiedPasswords::Digest VerifiedPasswords::DigestOf(std::string_view user,
                                                      std::string_view password) const {
  // The name's length first, so that no other name and password give the
  // same input.
  std::string input = std::to_string(user.size()) + ":";
  // User "ab" with password "c" gives "2:abc", while user "a" with "bc" gives "1:abc".
  input.append(user);
  input.append(password);
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest.data(), &length);
  OPENSSL_cleanse(input.data(), input.size());
  return digest;
}

bool VerifiedPasswords::Holds(std::string_view user, std::string_view password,
                              Clock::time_point now) {
  const Digest digest = DigestOf(user, password);
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(user));
  if (it == entries_.end()) return false;
  if (now >= it->second.expires) {
    entries_.erase(it);
    return false;
  }
  // A mismatch leaves the entry in place, so a wrong password does not make the user's remembered
  // one be forgotten.
  return CRYPTO_memcmp(digest.data(), it->second.digest.data(), digest.size()) == 0;
}

void VerifiedPasswords::Remember(std::string_view user, std::string_view password,
                                 Clock::time_point now) {
  // With capacity 0 the map stays empty, and the eviction below would call erase on end().
  if (capacity_ == 0) return;
  const Entry entry{DigestOf(user, password), now + lifetime_};
  std::lock_guard lock(mu_);
  std::string key(user);
  // A known user's entry is replaced in place, so no other user is evicted for it.
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = entry;
    return;
  }
  if (entries_.size() >= capacity_) {
    std::erase_if(entries_, [now](const auto& e) { return now >= e.second.expires; });
  }
  if (entries_.size() >= capacity_) {
    entries_.erase(std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; }));
  }
  entries_.emplace(std::move(key), entry);
}

void VerifiedPasswords::Forget(std::string_view user) {
  std::lock_guard lock(mu_);
  entries_.erase(std::string(user));
}

}  // namespace hollenby
