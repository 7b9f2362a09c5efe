// Passwords lately verified against a stored hash, so that a device that
// reconnects does not pay the whole hash each time. For each user it holds a
// digest of the password (HMAC-SHA256 under a key drawn at random for this
// process, never the password itself), only after a success and only for a
// while; a password that does not match what is held is never answered here.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace hollenby {

inline constexpr std::chrono::minutes kVerifiedPasswordLifetime{10};
inline constexpr std::size_t kVerifiedPasswordCapacity = 1024;

class VerifiedPasswords {
 public:
  using Clock = std::chrono::steady_clock;

  explicit VerifiedPasswords(Clock::duration lifetime = kVerifiedPasswordLifetime,
                             std::size_t capacity = kVerifiedPasswordCapacity);
  VerifiedPasswords(const VerifiedPasswords&) = delete;
  VerifiedPasswords& operator=(const VerifiedPasswords&) = delete;

  // True when this password was remembered for this user less than the
  // lifetime ago; the digests compare in constant time.
  bool Holds(std::string_view user, std::string_view password,
             Clock::time_point now = Clock::now());

  // After a successful verification. When full, the entry closest to its end
  // makes room.
  void Remember(std::string_view user, std::string_view password,
                Clock::time_point now = Clock::now());

  // Whatever is remembered for this user.
  void Forget(std::string_view user);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct Entry {
    Digest digest;
    Clock::time_point expires;
  };
  Digest DigestOf(std::string_view user, std::string_view password) const;

  const Clock::duration lifetime_;
  const std::size_t capacity_;
  std::array<std::uint8_t, 32> key_{};
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace hollenby
