#include <openssl/crypto.h>

#include "app/process.h"

namespace hollenby {

void PrepareProcess() {
  // No OpenSSL configuration file is read, whatever the environment or a
  // planted file names: such a file can load a DLL into the service.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

// Sockets are not C runtime files here: no limit of that kind applies.
std::optional<std::uint64_t> OpenFileLimit() { return std::nullopt; }

}  // namespace hollenby
