// The configuration decoder over an arbitrary document, and the reading of
// the stored password forms it can carry.
//
// Input: the contents of a config.xml.
#include <cstdint>
#include <string_view>

#include "config/config.h"
#include "config/password.h"
#include "fuzz_support.h"

namespace {

void CheckHashReading(std::string_view stored) {
  if (auto hash = hollenby::ParsePasswordHash(stored)) {
    // White space around a hash does not count; nothing else may stand before it.
    const auto start = stored.find_first_not_of(" \t\r\n");
    FUZZ_CHECK(start != std::string_view::npos && stored.substr(start).starts_with("$7$"));
    FUZZ_CHECK(hash->iterations >= 1 && hash->iterations <= 10'000'000);
    FUZZ_CHECK(!hash->hash.empty());
    FUZZ_CHECK(hash->salt.size() <= stored.size() && hash->hash.size() <= stored.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hollenby;
  fuzz::QuietLog();
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  Result<Config> config = DecodeConfig(document);
  if (config.ok()) {
    // A document without an element never decodes.
    FUZZ_CHECK(document.find('<') != std::string_view::npos);
  } else {
    FUZZ_CHECK(!config.failure().message.empty());
  }
  // Stored passwords are read as hashes when they look like one; the raw text
  // stands in for a value the decoder would rarely produce.
  if (config.ok()) {
    for (const User& user : config->Broker.Users) {
      // A configuration that loads holds no stored hash it cannot read.
      FUZZ_CHECK(CheckStoredPassword(user.Password).ok());
      CheckHashReading(user.Password);
    }
  }
  CheckHashReading(document);
  return 0;
}
