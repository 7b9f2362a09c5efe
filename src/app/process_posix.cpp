#include <csignal>

#include "app/process.h"

namespace hollenby {

void PrepareProcess() {
  // OpenSSL writes to client sockets with write(2): a client that has gone
  // away must not end the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace hollenby
