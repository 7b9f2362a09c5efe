#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace hollenby {

namespace {

// Fails with "open <name>: <reason>" when the file cannot be read at all, so
// the log names the file instead of an OpenSSL error code.
Result<void> Readable(const std::string& name) {
#ifdef _WIN32
  // The name is UTF-8; the narrow fopen would read it in the ANSI code page.
  std::FILE* f =
      _wfopen(std::filesystem::path(std::u8string(name.begin(), name.end())).c_str(), L"rb");
#else
  std::FILE* f = std::fopen(name.c_str(), "rb");
#endif
  if (!f) return Failure{"open " + name + ": " + std::strerror(errno)};
  std::fclose(f);
  return {};
}

Failure OpenSslFailure(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code) ERR_error_string_n(code, text, sizeof text);
  return Failure{what + ": " + text};
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> LoadServerTLSConfig(const std::string& certFile,
                                                                const std::string& keyFile) {
  if (auto r = Readable(certFile); !r) return r.failure();
  if (auto r = Readable(keyFile); !r) return r.failure();

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = context->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Idle connections then hold no read and write buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption uses stateless tickets; a server-side cache would hold a
  // session per client for no gain.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // TLS 1.2 offers only forward-secret AEAD suites; TLS 1.3's are all sound.
  SSL_CTX_set_cipher_list(
      ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL:!eNULL:!MD5:!DSS");

  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    return OpenSslFailure("certificate " + certFile);
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    return OpenSslFailure("private key " + keyFile);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return OpenSslFailure("private key does not match public key");
  }
  return context;
}

}  // namespace hollenby
