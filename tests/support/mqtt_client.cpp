/*
 * Runs byte-level client connections on a non-blocking socket: each operation is tried first, and
 * poll waits for the rest of the deadline only when the socket is not ready. The checks a test
 * calls are built once on the virtual ReadSome and WriteAll, so they work unchanged over plain TCP
 * and TLS. The TLS class overrides those two, adds a handshake after the TCP connect and releases
 * its session before the socket. Problems come back as results carrying a message, not as
 * exceptions. A connection has to be made before anything can be sent or read.
 */
#include "mqtt_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

namespace hollenby::test {

namespace {

// Tells a failed read's progress, for example "after 2 of 4 bytes" followed by those two bytes in
// hex.
std::string Describe(std::size_t got, std::size_t wanted, std::span<const std::uint8_t> bytes) {
  return "after " + std::to_string(got) + " of " + std::to_string(wanted) + " bytes [" +
         HexDump(bytes) + "]";
}

}  // namespace

std::string OpenSslErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry from the calling thread's queue and returns 0 when none
  // is left, which ends the loop.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "no OpenSSL error" : text;
}

MqttClient::MqttClient() {
  // A write to a socket the broker has closed must fail, not end the test
  // process. Children get their signals reset when they are spawned.
  static std::once_flag once;
  // The plain client also passes MSG_NOSIGNAL to send, but OpenSSL writes to the socket itself
  // without that flag, so TLS writes depend on this. The setting is process-wide, hence once is
  // enough.
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

MqttClient::~MqttClient() = default;

// True means that it is worth trying again, not that the operation will succeed: poll also returns
// for an error or hang-up, which the caller's next call then reports. The timeout is worked out
// anew each round, so interruptions do not extend the deadline. False also covers a failing poll.
bool MqttClient::WaitFor(short events, Deadline deadline) const {
  pollfd p{fd_.get(), events, 0};
  for (;;) {
    int n = ::poll(&p, 1, deadline.PollTimeoutMs());
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

testing::AssertionResult MqttClient::ConnectTcp(std::uint16_t port, Deadline deadline) {
  fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_.valid()) return testing::AssertionFailure() << "socket: " << std::strerror(errno);
  // Turns off Nagle's algorithm, so small packets leave at once instead of waiting for earlier
  // data to be acknowledged.
  int one = 1;
  ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!source_.empty()) {
    // The port stays 0, which lets the system pick a free one for the chosen source address.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source_.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      const int error = errno;
      fd_.Reset();
      return testing::AssertionFailure() << "bind to " << source_ << ": " << std::strerror(error);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      // Saved before the socket is closed, since closing may overwrite errno.
      int error = errno;
      fd_.Reset();
      return testing::AssertionFailure()
             << "connect to port " << port << ": " << std::strerror(error);
    }
    // A non-blocking connect usually reports EINPROGRESS, and the socket turns writable when the
    // attempt is over.
    if (!WaitFor(POLLOUT, deadline)) {
      fd_.Reset();
      return testing::AssertionFailure() << "connect to port " << port << ": timed out";
    }
    // Writable says the attempt has finished, not that it worked; SO_ERROR holds the outcome. A
    // port nobody listens on shows up here as ECONNREFUSED.
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      fd_.Reset();
      return testing::AssertionFailure()
             << "connect to port " << port << ": " << std::strerror(error);
    }
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult MqttClient::Connect(std::uint16_t port, Deadline deadline) {
  return ConnectTcp(port, deadline);
}

// Reads before waiting, so bytes that have already arrived are returned even if the deadline has
// passed. The buffer must not be empty: a zero-length recv can return 0, which is taken for end of
// stream here.
MqttClient::ReadOutcome MqttClient::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (n > 0) return {ReadStatus::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {ReadStatus::kClosed, 0, "end of stream"};
    if (errno == EINTR) continue;
    // A reset counts as closed, like an orderly end, so ExpectClosed accepts both.
    if (errno == ECONNRESET) return {ReadStatus::kClosed, 0, "connection reset"};
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return {ReadStatus::kError, 0, std::strerror(errno)};
    if (!WaitFor(POLLIN, deadline)) return {ReadStatus::kTimeout, 0, "timed out"};
  }
}

Result<void> MqttClient::WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part of the data. If it accepts 4 of 10 bytes, the next round offers
      // the remaining 6.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, deadline)) return Failure{"send timed out"};
      continue;
    }
    return Failure{std::string("send: ") + std::strerror(errno)};
  }
  return {};
}

// Success means the kernel or the TLS layer took all the bytes, not that the peer has read them.
// After a timeout, some of them may already be on their way.
testing::AssertionResult MqttClient::Send(std::span<const std::uint8_t> bytes, Deadline deadline) {
  if (!connected()) return testing::AssertionFailure() << "not connected";
  auto written = WriteAll(bytes, deadline);
  if (!written) return testing::AssertionFailure() << written.failure().message;
  return testing::AssertionSuccess();
}

// All rounds share one deadline, so a peer that trickles bytes cannot stretch the wait. For n = 0
// the result is empty and nothing is read.
Result<Bytes> MqttClient::ReadExactly(std::size_t n, Deadline deadline) {
  if (!connected()) return Failure{"not connected"};
  Bytes bytes(n);
  std::size_t got = 0;
  while (got < n) {
    // The span covers just the missing bytes, so the start of a following packet is left for the
    // next call. With n = 4 and 3 bytes received, this asks for 1.
    auto outcome = ReadSome(std::span(bytes).subspan(got), deadline);
    if (outcome.status != ReadStatus::kData) {
      return Failure{outcome.error + " " + Describe(got, n, std::span(bytes).first(got))};
    }
    got += outcome.n;
  }
  return bytes;
}

// Bytes beyond the expected length are neither read nor reported; a later read or ExpectClosed
// will meet them.
testing::AssertionResult MqttClient::ExpectRead(std::span<const std::uint8_t> expected,
                                                Deadline deadline) {
  auto got = ReadExactly(expected.size(), deadline);
  if (!got) {
    return testing::AssertionFailure()
           << "expected [" << HexDump(expected) << "] but " << got.failure().message;
  }
  if (!std::equal(got->begin(), got->end(), expected.begin(), expected.end())) {
    return testing::AssertionFailure()
           << "expected [" << HexDump(expected) << "] but got [" << HexDump(*got) << "]";
  }
  return testing::AssertionSuccess();
}

// Makes a single read, so data left over from earlier traffic fails the check as well and is
// consumed by it. Our own descriptor stays open on success, and connected() remains true.
testing::AssertionResult MqttClient::ExpectClosed(Deadline deadline) {
  if (!connected()) return testing::AssertionFailure() << "not connected";
  std::uint8_t buffer[4096];
  auto outcome = ReadSome(buffer, deadline);
  switch (outcome.status) {
    case ReadStatus::kClosed:
      return testing::AssertionSuccess();
    case ReadStatus::kData:
      return testing::AssertionFailure() << "expected the connection to close, but received ["
                                         << HexDump(std::span(buffer, outcome.n)) << "]";
    case ReadStatus::kTimeout:
      return testing::AssertionFailure()
             << "expected the connection to close, but it is still open";
    case ReadStatus::kError:
      break;
  }
  return testing::AssertionFailure()
         << "expected the connection to close, but reading failed: " << outcome.error;
}

// The expired deadline makes each poll return at once. Nothing more to read, a closed stream and
// an error all end the loop alike, so the result does not tell them apart.
Bytes MqttClient::ReadAvailable() {
  Bytes bytes;
  if (!connected()) return bytes;
  std::uint8_t buffer[4096];
  for (;;) {
    auto outcome = ReadSome(buffer, Deadline::Now());
    if (outcome.status != ReadStatus::kData) return bytes;
    bytes.insert(bytes.end(), buffer, buffer + outcome.n);
  }
}

void MqttClient::Close() { Drop(); }

void MqttClient::Drop() { fd_.Reset(); }

void MqttClient::Reset() {
  if (!fd_.valid()) return;
  // Linger switched on with a time of 0 makes the close discard unsent data and send a reset. Drop
  // is virtual, so a TLS client also frees its session here, without a close_notify.
  linger hard{1, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  Drop();
}

TlsMqttClient::TlsMqttClient(TlsClientOptions options) : options_(std::move(options)) {}

// Members go in reverse order of declaration: the session, then its context, and the base class's
// socket last.
TlsMqttClient::~TlsMqttClient() = default;

// Sets up the context completely before creating the session, because SSL_new copies the version
// limits and verify mode at that moment. A failed or timed-out handshake releases both session and
// socket, so connected() is false afterwards.
testing::AssertionResult TlsMqttClient::Connect(std::uint16_t port, Deadline deadline) {
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_) return testing::AssertionFailure() << "SSL_CTX_new: " << OpenSslErrors();
  if (options_.maxVersion != 0 && options_.maxVersion < TLS1_2_VERSION) {
    // The default security level refuses to offer anything below TLS 1.2;
    // lowering it lets the test see the server's own refusal.
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_cipher_list(ctx_.get(), "DEFAULT:@SECLEVEL=0");
  }
  if (options_.minVersion != 0) SSL_CTX_set_min_proto_version(ctx_.get(), options_.minVersion);
  if (options_.maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_.get(), options_.maxVersion);
  if (!options_.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx_.get(), options_.caFile.c_str(), nullptr) != 1) {
      return testing::AssertionFailure()
             << "loading CA " << options_.caFile << ": " << OpenSslErrors();
    }
    // With this mode a certificate that does not lead to the given CA fails the handshake. An
    // OpenSSL client's default mode lets the handshake go on regardless.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (auto tcp = ConnectTcp(port, deadline); !tcp) return tcp;
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) return testing::AssertionFailure() << "SSL_new: " << OpenSslErrors();
  // The session merely uses the descriptor; freeing it does not close the socket, which stays with
  // fd_.
  SSL_set_fd(ssl_.get(), fd_.get());
  if (!options_.serverName.empty()) {
    SSL_set_tlsext_host_name(ssl_.get(), options_.serverName.c_str());
    // The host name is checked as part of certificate verification, so it is set only when a CA is
    // given.
    if (!options_.caFile.empty()) SSL_set1_host(ssl_.get(), options_.serverName.c_str());
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue. A stale entry could make a harmless
    // WANT_READ look like a fatal error, so the queue is emptied before each call.
    ERR_clear_error();
    int rc = SSL_connect(ssl_.get());
    if (rc == 1) return testing::AssertionSuccess();
    int error = SSL_get_error(ssl_.get(), rc);
    // Kept at once, because later calls may change errno before the message is built.
    int sysErrno = errno;
    bool ready = false;
    if (error == SSL_ERROR_WANT_READ) {
      ready = WaitFor(POLLIN, deadline);
    } else if (error == SSL_ERROR_WANT_WRITE) {
      ready = WaitFor(POLLOUT, deadline);
    } else {
      // A system-call error with an empty queue means that the transport failed rather than the
      // TLS protocol; errno 0 then stands for a plain end of stream.
      std::string why = error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0
                            ? std::string("connection ended: ") +
                                  (sysErrno ? std::strerror(sysErrno) : "end of stream")
                            : OpenSslErrors();
      ssl_.reset();
      fd_.Reset();
      return testing::AssertionFailure() << "TLS handshake failed: " << why;
    }
    if (!ready) {
      ssl_.reset();
      fd_.Reset();
      return testing::AssertionFailure() << "TLS handshake timed out";
    }
  }
}

// Empty before the first Connect and after the connection has been dropped.
std::string TlsMqttClient::ProtocolVersion() const {
  return ssl_ ? SSL_get_version(ssl_.get()) : "";
}

// Calls SSL_read_ex before any poll because decrypted bytes may already be waiting inside the
// session while the socket has nothing to read. Polling first could time out with data at hand.
MqttClient::ReadOutcome TlsMqttClient::ReadSome(std::span<std::uint8_t> buffer, Deadline deadline) {
  if (!ssl_) return {ReadStatus::kError, 0, "no TLS session"};
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    int rc = SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
    if (rc == 1) return {ReadStatus::kData, n};
    int error = SSL_get_error(ssl_.get(), rc);
    int sysErrno = errno;
    switch (error) {
      // Reached also when the socket delivered only part of a record or a message without
      // application data; the continue goes back to the outer loop and reads again.
      case SSL_ERROR_WANT_READ:
        if (!WaitFor(POLLIN, deadline)) return {ReadStatus::kTimeout, 0, "timed out"};
        continue;
      case SSL_ERROR_WANT_WRITE:
        if (!WaitFor(POLLOUT, deadline)) return {ReadStatus::kTimeout, 0, "timed out"};
        continue;
      case SSL_ERROR_ZERO_RETURN:
        return {ReadStatus::kClosed, 0, "close_notify"};
      case SSL_ERROR_SYSCALL:
        // The peer went away without a TLS goodbye. For the tests this is still a close; other
        // errno values are real errors.
        if (ERR_peek_error() == 0 && (sysErrno == 0 || sysErrno == ECONNRESET)) {
          return {ReadStatus::kClosed, 0, sysErrno ? "connection reset" : "end of stream"};
        }
        return {ReadStatus::kError, 0,
                std::strerror(sysErrno) + std::string("; ") + OpenSslErrors()};
      case SSL_ERROR_SSL:
        // Peeking leaves the error queued, so that the fallthrough can still print it. On a match
        // the queue is emptied, as the event is reported as a normal close.
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return {ReadStatus::kClosed, 0, "end of stream without close_notify"};
        }
        [[fallthrough]];
      default:
        return {ReadStatus::kError, 0, OpenSslErrors()};
    }
  }
}

// After a WANT result the same write has to be repeated with the same data, which holds because
// bytes advances only on success. A write can also wait for input, so the poll direction follows
// the error rather than being POLLOUT throughout.
Result<void> TlsMqttClient::WriteAll(std::span<const std::uint8_t> bytes, Deadline deadline) {
  if (!ssl_) return Failure{"no TLS session"};
  while (!bytes.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    int rc = SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &n);
    if (rc == 1) {
      bytes = bytes.subspan(n);
      continue;
    }
    int error = SSL_get_error(ssl_.get(), rc);
    if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
      if (!WaitFor(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline))
        return Failure{"TLS write timed out"};
      continue;
    }
    return Failure{"TLS write: " + OpenSslErrors()};
  }
  return {};
}

// The close_notify has to go out while both session and socket exist, so it precedes Drop.
void TlsMqttClient::Close() {
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());  // one try at close_notify; the answer is not awaited
  }
  Drop();
}

// Frees the session before closing the descriptor it refers to. The context is kept until the next
// Connect replaces it.
void TlsMqttClient::Drop() {
  ssl_.reset();
  MqttClient::Drop();
}

}  // namespace hollenby::test
