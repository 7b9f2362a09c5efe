/*
 * Reads, checks and creates stored password values and decides whether a login is accepted.
 * Authenticate finds the user and passes the stored value to PasswordMatches, which either derives
 * a PBKDF2 hash and compares it through HashMatches or compares the two texts directly.
 * ParsePasswordHash decides which of the two applies, so the form it accepts has to stay in step
 * with what HashPassword writes. Minimum lengths are enforced by CheckStoredPassword, not by the
 * parser.
 */
#include "config/password.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace hollenby {

namespace {

// Hashes past this many iterations would hold a hashing thread, and every
// login waiting behind it, for seconds; such a value is not taken for a hash.
constexpr std::uint32_t kMaxIterations = 10'000'000;

std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: a 64-byte hash is 88 characters ending in "==",
  // for which it returns 66, so 2 come off.
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string EncodeBase64(const std::vector<std::uint8_t>& bytes) {
  // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 12 bytes need 17 here and
  // are cut back to 16 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::vector<std::uint8_t> Derive(std::string_view password, const std::vector<std::uint8_t>& salt,
                                 std::uint32_t iterations, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                    static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha512(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

// XML's white space.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

constexpr std::size_t kMaxSchemeLength = 32;

bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool ConstantTimeEqual(const void* a, std::size_t aSize, const void* b, std::size_t bSize) {
  if (aSize != bSize) {
    // Comparing a with itself keeps the time spent tied to a's length when the sizes differ,
    // instead of returning at once.
    CRYPTO_memcmp(a, a, aSize);
    return false;
  }
  return aSize == 0 || CRYPTO_memcmp(a, b, aSize) == 0;
}

}  // namespace

std::optional<PasswordHash> ParsePasswordHash(std::string_view stored) {
  constexpr std::string_view kPrefix = "$7$";
  stored = TrimSpace(stored);
  if (!stored.starts_with(kPrefix)) return std::nullopt;
  stored.remove_prefix(kPrefix.size());
  auto dollar = stored.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  PasswordHash h;
  auto [end, ec] = std::from_chars(stored.data(), stored.data() + dollar, h.iterations);
  // The number must fill the whole field: "12x" stops before the x, and 5000000000 overflows 32
  // bits and sets ec.
  if (ec != std::errc() || end != stored.data() + dollar || h.iterations == 0 ||
      h.iterations > kMaxIterations) {
    return std::nullopt;
  }
  stored.remove_prefix(dollar + 1);
  dollar = stored.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  auto salt = DecodeBase64(stored.substr(0, dollar));
  auto hash = DecodeBase64(stored.substr(dollar + 1));
  // An empty hash has to be refused, since HashMatches would derive zero bytes and find them equal
  // for any password.
  if (!salt || !hash || hash->empty()) return std::nullopt;
  h.salt = std::move(*salt);
  h.hash = std::move(*hash);
  return h;
}

// The returned view points into the caller's text and is valid only as long as that text is.
std::optional<std::string_view> ForeignHashScheme(std::string_view stored) {
  // $<scheme>$<at least one more character>, as crypt(3) and its kin write
  // their hashes.
  stored = TrimSpace(stored);
  if (!stored.starts_with('$')) return std::nullopt;
  const auto end = stored.find('$', 1);
  // "$$x" has no scheme and "$6$" has nothing after it, so neither counts; "$6$x" gives "6".
  if (end == std::string_view::npos || end == 1 || end + 1 >= stored.size()) return std::nullopt;
  const std::string_view scheme = stored.substr(1, end - 1);
  if (scheme == "7" || scheme.size() > kMaxSchemeLength ||
      !std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) {
    return std::nullopt;
  }
  return scheme;
}

Result<void> CheckStoredPassword(std::string_view stored) {
  if (!TrimSpace(stored).starts_with("$7$")) return {};
  const auto h = ParsePasswordHash(stored);
  if (!h)
    return Failure{
        "malformed password hash ($7$<iterations>$<salt>$<hash>, 1 to 10000000 iterations)"};
  if (h->salt.size() < kMinSaltBytes || h->hash.size() < kMinHashBytes) {
    return Failure{
        fmt::format("password hash too short ({} bytes of salt, {} of hash; at least {} and {})",
                    h->salt.size(), h->hash.size(), kMinSaltBytes, kMinHashBytes)};
  }
  return {};
}

// iterations must lie between 1 and kMaxIterations, or ParsePasswordHash will not read the result
// back as a hash.
std::string HashPassword(std::string_view password, std::uint32_t iterations) {
  PasswordHash h;
  h.iterations = iterations;
  h.salt.resize(kSaltBytes);
  RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size()));
  h.hash = Derive(password, h.salt, iterations, 64);
  return "$7$" + std::to_string(iterations) + "$" + EncodeBase64(h.salt) + "$" +
         EncodeBase64(h.hash);
}

// A value that fails to parse, a malformed "$7$" one included, is compared as plain text,
// untrimmed.
bool PasswordMatches(std::string_view password, std::string_view stored) {
  if (auto h = ParsePasswordHash(stored)) return HashMatches(password, *h);
  return ConstantTimeEqual(password.data(), password.size(), stored.data(), stored.size());
}

bool HashMatches(std::string_view password, const PasswordHash& hash) {
  // Deriving as many bytes as the stored hash has makes the sizes equal, so hashes of lengths
  // other than 64 can match too.
  auto derived = Derive(password, hash.salt, hash.iterations, hash.hash.size());
  return ConstantTimeEqual(derived.data(), derived.size(), hash.hash.data(), hash.hash.size());
}

// hashBytes matters for the cost because PBKDF2 runs the iterations once per 64-byte SHA-512
// block: 128 bytes cost twice what 64 do. It must not be 0, as an empty hash matches any password.
PasswordHash DecoyHash(std::uint32_t iterations, std::size_t hashBytes) {
  PasswordHash h;
  h.iterations = iterations;
  h.salt.resize(kSaltBytes);
  h.hash.resize(hashBytes);
  RAND_bytes(h.salt.data(), static_cast<int>(h.salt.size()));
  RAND_bytes(h.hash.data(), static_cast<int>(h.hash.size()));
  return h;
}

AuthResult Authenticate(const std::vector<User>& users, std::string_view username,
                        std::string_view password) {
  auto user = std::find_if(users.begin(), users.end(),
                           [&](const User& u) { return u.Username == username; });
  if (user == users.end()) return AuthResult::kUnknownUser;
  if (!PasswordMatches(password, user->Password)) return AuthResult::kBadPassword;
  // Tested after the password, so kNoPermission is returned only to a caller who gave the right
  // one. The text must be exactly "Yes"; "yes" is refused.
  if (user->Permission != "Yes") return AuthResult::kNoPermission;
  return AuthResult::kAccepted;
}

}  // namespace hollenby
