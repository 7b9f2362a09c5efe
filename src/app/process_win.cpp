#include <openssl/crypto.h>

#include "app/process.h"

namespace hollenby {

void PrepareProcess() {
  // No OpenSSL configuration file is read, whatever the environment or a
  // planted file names: such a file can load a DLL into the service.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

}  // namespace hollenby
