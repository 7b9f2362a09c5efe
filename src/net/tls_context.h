// Server TLS settings from the certificate and key files named in the
// configuration.
#pragma once

#include <asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "core/result.h"

namespace hollenby {

// One certificate chain with its private key, TLS 1.2 at the lowest, no client
// certificate asked for. The names are opened as given (relative ones against
// the working directory).
Result<std::shared_ptr<asio::ssl::context>> LoadServerTLSConfig(const std::string& certFile,
                                                                const std::string& keyFile);

}  // namespace hollenby
