// A throwaway self-signed server certificate for TLS tests.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace hollenby::test {

struct TestCertificate {
  std::filesystem::path certFile;      // PEM; also the CA a client verifies against
  std::filesystem::path keyFile;       // PEM, the matching private key
  std::filesystem::path otherKeyFile;  // PEM, a key that does not belong to certFile
};

// Writes cert.pem, key.pem and other-key.pem into `dir`: an EC P-256 key and
// a certificate for CN and DNS name "localhost" and IP 127.0.0.1, valid from
// an hour ago for thirty days.
Result<TestCertificate> MakeTestCertificate(const std::filesystem::path& dir);

}  // namespace hollenby::test
