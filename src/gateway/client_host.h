// The client's address as the gateway counts it: the host without its port,
// so that one machine's connections share a count whatever their ports.
#pragma once

#include <string>

#include "core/log.h"

namespace hollenby {

// "[::1]:5000" gives "[::1]", "192.0.2.7:50000" gives "192.0.2.7"; a text
// without a port is taken as it is.
inline NetAddress ClientHost(const NetAddress& peer) {
  const std::string& text = peer.text;
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || text.ends_with(']')) return peer;
  return {text.substr(0, colon)};
}

}  // namespace hollenby
