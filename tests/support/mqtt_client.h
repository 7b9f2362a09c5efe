// Raw MQTT clients over loopback, plain TCP or TLS: they send exactly the
// bytes a test gives them and read with deadlines, so a test can check the
// broker's answers byte for byte.
#pragma once

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/result.h"
#include "deadline.h"
#include "packets.h"
#include "unique_fd.h"

namespace hollenby::test {

class MqttClient {
 public:
  MqttClient();
  virtual ~MqttClient();
  MqttClient(const MqttClient&) = delete;
  MqttClient& operator=(const MqttClient&) = delete;

  // The loopback address that later connections come from, such as
  // "127.0.0.2"; the system's choice (127.0.0.1) when never set.
  void ComeFrom(std::string address) { source_ = std::move(address); }

  // A TCP connection to 127.0.0.1:port (and, for TLS, the handshake).
  virtual testing::AssertionResult Connect(std::uint16_t port,
                                           Deadline deadline = std::chrono::seconds(3));

  testing::AssertionResult Send(std::span<const std::uint8_t> bytes,
                                Deadline deadline = std::chrono::seconds(3));
  // Exactly n bytes, or a failure naming what did arrive.
  Result<Bytes> ReadExactly(std::size_t n, Deadline deadline = std::chrono::seconds(3));
  // Reads as many bytes as `expected` holds and compares them.
  testing::AssertionResult ExpectRead(std::span<const std::uint8_t> expected,
                                      Deadline deadline = std::chrono::seconds(3));
  // The peer closes (end of stream or reset) before the deadline, without
  // sending anything more.
  testing::AssertionResult ExpectClosed(Deadline deadline = std::chrono::seconds(3));
  // Whatever has arrived by now, without waiting.
  Bytes ReadAvailable();

  // Closes our side; a TLS client sends its close_notify first.
  virtual void Close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
  void Reset();
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

 protected:
  enum class ReadStatus { kData, kClosed, kTimeout, kError };
  struct ReadOutcome {
    ReadStatus status;
    std::size_t n = 0;
    std::string error = {};
  };
  // Waits until some bytes arrive, the stream ends or the deadline passes.
  virtual ReadOutcome ReadSome(std::span<std::uint8_t> buffer, Deadline deadline);
  virtual Result<void> WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline);
  testing::AssertionResult ConnectTcp(std::uint16_t port, Deadline deadline);
  // Releases the connection without any goodbye.
  virtual void Drop();
  // Waits for `events` on the socket; false at the deadline.
  bool WaitFor(short events, Deadline deadline) const;

  UniqueFd fd_;
  std::string source_;
};

struct TlsClientOptions {
  int minVersion = 0;  // TLS1_2_VERSION etc.; 0: the library's lowest
  int maxVersion = 0;  // 0: the library's highest
  // Verify the server against this CA file and `serverName`; empty: no check.
  std::filesystem::path caFile = {};
  std::string serverName = "localhost";  // also sent as SNI
};

class TlsMqttClient : public MqttClient {
 public:
  explicit TlsMqttClient(TlsClientOptions options = {});
  ~TlsMqttClient() override;

  testing::AssertionResult Connect(std::uint16_t port,
                                   Deadline deadline = std::chrono::seconds(3)) override;
  void Close() override;
  // "TLSv1.2" or "TLSv1.3" once connected.
  std::string ProtocolVersion() const;

 protected:
  ReadOutcome ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) override;
  Result<void> WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) override;
  void Drop() override;

 private:
  struct SslCtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  TlsClientOptions options_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
};

// The text of OpenSSL's error queue (emptied), for failure messages.
std::string OpenSslErrors();

}  // namespace hollenby::test
