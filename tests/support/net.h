// Loopback ports for tests.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "unique_fd.h"

namespace hollenby::test {

// A port that was free a moment ago: bound on 127.0.0.1:0, read back and
// released. Another process may take it before the broker does; that race is
// accepted. Throws std::system_error if no socket can be bound.
std::uint16_t FreePort();

// A TCP socket listening on every IPv4 address, which keeps its port busy
// for as long as it lives.
struct ListeningSocket {
  UniqueFd fd;
  std::uint16_t port = 0;
};
// port 0: any free port.
Result<ListeningSocket> Listen(std::uint16_t port = 0);

}  // namespace hollenby::test
