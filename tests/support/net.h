// Loopback ports for tests.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "unique_fd.h"

namespace hollenby::test {

// A port that was free a moment ago on every address, picked at random below
// the system's ephemeral range: the outgoing connections that tests running
// in parallel make every moment take their ports from that range, and one of
// them could take a port handed out there before the broker binds it.
// Another test may still pick the same port; that rarer race is accepted.
// Throws std::system_error if no free port is found.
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
