/*
 * Creates a self-signed certificate with its key, plus an unrelated key, and writes all three as
 * PEM files. OpenSSL objects are held in smart pointers, so every early return frees them. Each
 * helper reports failure through Result, and the first failure ends the work, which may leave some
 * files already written. The certificate is filled in completely before it is signed.
 */
#include "test_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>

#include "mqtt_client.h"  // OpenSslErrors

namespace hollenby::test {

namespace {

// Makes a stateless deleter type out of an OpenSSL free function, so that the smart pointers need
// no stored function pointer.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

Failure OpenSslFailure(const std::string& what) { return Failure{what + ": " + OpenSslErrors()}; }

Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return OpenSslFailure("EVP_EC_gen");
  return key;
}

Result<void> AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here, as it signs itself. The "hash" value needs
  // the subject to compute the key identifier.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still owns its object and frees it.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return OpenSslFailure(std::string("extension ") + value);
  return {};
}

Result<void> WritePem(const std::filesystem::path& file, auto&& write) {
  std::unique_ptr<std::FILE, FileClose> f(std::fopen(file.c_str(), "w"));
  if (!f) return Failure{"cannot write " + file.string()};
  // The PEM writers return 1 on success. The callback borrows the file, which is closed when f
  // goes out of scope.
  if (write(f.get()) != 1) return OpenSslFailure("writing " + file.string());
  return {};
}

Result<void> WriteKey(const std::filesystem::path& file, EVP_PKEY* key) {
  return WritePem(file, [key](std::FILE* f) {
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

Result<TestCertificate> MakeTestCertificate(const std::filesystem::path& dir) {
  auto key = NewKey();
  if (!key) return key.failure();
  // Never used for the certificate, so a test can pair the two and expect a mismatch.
  auto otherKey = NewKey();
  if (!otherKey) return otherKey.failure();

  CertPtr cert(X509_new());
  if (!cert) return OpenSslFailure("X509_new");
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Offsets are in seconds from now: 30 * 24 * 3600 = 2592000. The start lies an hour back, which
  // tolerates a clock that is slightly behind.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key->get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Must follow the CN entry, since the name is copied as it stands; equal issuer and subject make
  // the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  // CA:TRUE and keyCertSign let the certificate act as its own trust anchor, and serverAuth lets a
  // server present it. The public key has to be set already, because the key identifier is hashed
  // from it.
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
        std::pair{NID_ext_key_usage, "serverAuth"}, std::pair{NID_subject_key_identifier, "hash"},
        std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    if (auto added = AddExtension(cert.get(), nid, value); !added) return added.failure();
  }
  // The signature covers all the fields above, so a later change would make it invalid. X509_sign
  // returns the signature size, or 0 on failure.
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) == 0) return OpenSslFailure("X509_sign");

  TestCertificate files{dir / "cert.pem", dir / "key.pem", dir / "other-key.pem"};
  if (auto written =
          WritePem(files.certFile, [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); });
      !written) {
    return written.failure();
  }
  if (auto written = WriteKey(files.keyFile, key->get()); !written) return written.failure();
  if (auto written = WriteKey(files.otherKeyFile, otherKey->get()); !written)
    return written.failure();
  return files;
}

}  // namespace hollenby::test
