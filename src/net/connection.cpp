/*
 * Carries a client's bytes over a TCP socket, either directly or through OpenSSL working on the
 * same descriptor. Reads and writes first pass through EnsureHandshake when TLS is on, so
 * whichever comes first runs the handshake and the others wait for its result. OpenSSL calls that
 * cannot proceed go through Classify and WaitFor, then are retried. The state shared by these
 * coroutines is open_, writing_ and handshake_: writers queue in WaitIdle until WakeWaiters, and
 * code that resumes after a suspension has to look at open_ again, because CloseNow may have run
 * meanwhile. No lock guards this state here, so calls on one connection must not run in parallel.
 */
#include "net/connection.h"

#include <fmt/format.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "core/metrics.h"

namespace hollenby {

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asks through an error code, so a peer that is already gone yields "unknown" instead of an
// exception out of the constructor.
NetAddress PeerOf(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? NetAddress{"unknown"} : FormatAddress(endpoint);
}

}  // namespace

// An IPv4 client on a dual-stack listener arrives as ::ffff:a.b.c.d; it is unwrapped first, so it
// prints as a.b.c.d:port just as on an IPv4 listener. Real IPv6 addresses get brackets, which keep
// their colons apart from the one before the port.
NetAddress FormatAddress(const asio::ip::tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return {fmt::format("[{}]:{}", address.to_string(), endpoint.port())};
  return {fmt::format("{}:{}", address.to_string(), endpoint.port())};
}

// Matches on the raw address bytes in network order, 4 for IPv4 and 16 for IPv6. A peer whose
// address cannot be read counts as outside the ranges, and an empty list answers without asking
// the socket.
bool PeerIn(const asio::ip::tcp::socket& socket, std::span<const AddressRange> ranges) {
  if (ranges.empty()) return false;
  std::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return false;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::ranges::any_of(ranges, [&](const AddressRange& r) { return r.Contains(bytes); });
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::ranges::any_of(ranges, [&](const AddressRange& r) { return r.Contains(bytes); });
}

// A null tls means a plain connection. No handshake happens here; it waits for the first read or
// write.
Connection::Connection(Socket socket, SSL_CTX* tls)
    : socket_(std::move(socket)), remote_(PeerOf(socket_)) {
  std::error_code ignored;
  // OpenSSL reads and writes the descriptor itself, so it must report "want read" or "want write"
  // instead of blocking the thread; TryReadSome, TryWrite and the peek in TakeProxyHeader depend
  // on this too.
  socket_.non_blocking(true, ignored);
  if (tls) {
    ssl_ = SSL_new(tls);
    if (ssl_) {
      SSL_set_fd(ssl_, static_cast<int>(socket_.native_handle()));
      SSL_set_accept_state(ssl_);
    }
    // Without an SSL object the connection must not fall back to plain text: ssl_ is null, but
    // handshake_ records the failure.
    handshake_ = ssl_ ? Handshake::kNone : Handshake::kFailed;
    if (!ssl_) handshakeError_ = asio::error::no_memory;
  }
}

Connection::~Connection() {
  // SSL_set_fd does not hand over ownership of the descriptor, so this frees the TLS state and
  // leaves closing to socket_.
  if (ssl_) SSL_free(ssl_);
}

void Connection::WakeWaiters() {
  // Cancelling completes every pending wait on the timer, so all waiters resume and test the state
  // again for themselves.
  if (idle_) idle_->cancel();
}

// Turns the result of an SSL call into the next step. It must directly follow that call, since
// SSL_get_error looks at the thread's error queue and errno. ec is set for kFailed and left
// untouched for the two "want" steps.
Connection::TlsStep Connection::Classify(int result, std::error_code& ec) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
      return TlsStep::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return TlsStep::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;
      return TlsStep::kFailed;
    case SSL_ERROR_SYSCALL: {
      // Saved before anything else can overwrite errno.
      int err = errno;
      unsigned long code = ERR_get_error();
      if (code) {
        ec = std::error_code(static_cast<int>(code), asio::error::get_ssl_category());
      } else if (err && err != EAGAIN) {
        ec = std::error_code(err, asio::error::get_system_category());
      } else {
        // Neither OpenSSL nor the system names an error: the peer dropped the connection without a
        // close_notify, which is reported as an ordinary end of stream.
        ec = asio::error::eof;
      }
      return TlsStep::kFailed;
    }
    default: {
      unsigned long code = ERR_get_error();
      ec = code ? std::error_code(static_cast<int>(code), asio::error::get_ssl_category())
                : std::error_code(asio::error::connection_aborted);
      return TlsStep::kFailed;
    }
  }
}

// Suspends until the socket is ready in the direction OpenSSL asked for, which may differ from the
// caller's own: a read can need the socket writable. False means ec is set and the SSL call must
// not be retried.
asio::awaitable<bool> Connection::WaitFor(TlsStep step, std::error_code& ec) {
  auto [error] = co_await socket_.async_wait(
      step == TlsStep::kWantWrite ? Socket::wait_write : Socket::wait_read, kAsTuple);
  // A close may have run between the wait's completion and this resumption;
  // the descriptor's number may already belong to another client by now.
  if (!error && !open_) error = asio::error::bad_descriptor;
  if (error) ec = error;
  co_return !error;
}

asio::awaitable<void> Connection::WaitIdle() {
  // Keep hold of ourselves: the waiter may be the last owner's only task.
  auto self = shared_from_this();
  // A loop, because several waiters wake together and the first to resume may already have set
  // writing_ again. A close also ends the wait, so callers check open_ afterwards.
  while (open_ && (writing_ || handshake_ == Handshake::kRunning)) {
    if (!idle_) {
      // The expiry is never reached; the timer serves as a condition variable whose notification
      // is cancel(). It is created on first contention, so a connection without any carries no
      // timer.
      idle_ = std::make_unique<asio::steady_timer>(socket_.get_executor(),
                                                   std::chrono::steady_clock::time_point::max());
    }
    co_await idle_->async_wait(kAsTuple);
  }
}

// Runs the handshake once, however many coroutines ask for it. A failure is kept in
// handshakeError_, so later callers get the same error without another attempt.
asio::awaitable<bool> Connection::EnsureHandshake(std::error_code& ec) {
  if (handshake_ == Handshake::kDone) co_return true;
  if (handshake_ == Handshake::kRunning) co_await WaitIdle();
  if (handshake_ == Handshake::kNone && open_) {
    // Set before the first suspension, so a second caller arriving during the handshake waits
    // instead of entering SSL_do_handshake as well.
    handshake_ = Handshake::kRunning;
    std::error_code error;
    for (;;) {
      // The error queue belongs to the thread and is shared by its connections; an entry left by
      // another one would make SSL_get_error misjudge this result.
      ERR_clear_error();
      int result = SSL_do_handshake(ssl_);
      if (result == 1) break;
      TlsStep step = Classify(result, error);
      if (step == TlsStep::kFailed || !co_await WaitFor(step, error)) break;
    }
    handshakeError_ = error;
    handshake_ = error ? Handshake::kFailed : Handshake::kDone;
    WakeWaiters();
  }
  if (handshake_ == Handshake::kDone) co_return true;
  // Any state other than kFailed here means the connection closed before the handshake started or
  // while this caller waited for it.
  ec = handshake_ == Handshake::kFailed ? handshakeError_
                                        : std::error_code(asio::error::bad_descriptor);
  co_return false;
}

asio::awaitable<std::size_t> Connection::ReadSome(asio::mutable_buffer buffer,
                                                  std::error_code& ec) {
  ec.clear();
  if (!open_) {
    ec = asio::error::bad_descriptor;
    co_return 0;
  }
  if (!ssl_) {
    auto [error, n] = co_await socket_.async_read_some(buffer, kAsTuple);
    ec = error;
    ProcessMetrics().clientBytesIn.Add(n);
    co_return n;
  }
  if (!co_await EnsureHandshake(ec)) co_return 0;
  // The handshake may have suspended for long, and a close in that time has detached the SSL
  // object from its descriptor.
  if (!open_) {
    ec = asio::error::bad_descriptor;
    co_return 0;
  }
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      ProcessMetrics().clientBytesIn.Add(static_cast<std::size_t>(n));
      co_return static_cast<std::size_t>(n);
    }
    TlsStep step = Classify(n, ec);
    if (step == TlsStep::kFailed || !co_await WaitFor(step, ec)) co_return 0;
  }
}

// The non-suspending counterpart of ReadSome: would_block means nothing can be had now, any other
// error is final.
std::size_t Connection::TryReadSome(asio::mutable_buffer buffer, std::error_code& ec) {
  ec.clear();
  if (!open_) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  if (!ssl_) {
    const std::size_t n = socket_.read_some(buffer, ec);
    ProcessMetrics().clientBytesIn.Add(n);
    return n;
  }
  // Driving the handshake may need to wait, so it is left to ReadSome or Write.
  if (handshake_ != Handshake::kDone) {
    ec = asio::error::would_block;
    return 0;
  }
  ERR_clear_error();
  int n = SSL_read(ssl_, buffer.data(), static_cast<int>(buffer.size()));
  if (n > 0) {
    ProcessMetrics().clientBytesIn.Add(static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
  }
  if (Classify(n, ec) != TlsStep::kFailed) ec = asio::error::would_block;
  return 0;
}

// Sends the whole packet after any write in progress, so packets do not interleave. The caller's
// bytes must stay valid until this finishes, and a failure is not reported back.
asio::awaitable<void> Connection::Write(std::span<const std::uint8_t> packet) {
  auto self = shared_from_this();
  co_await WaitIdle();
  if (!open_) co_return;
  std::error_code ec;
  if (ssl_ && !co_await EnsureHandshake(ec)) co_return;
  // No suspension lies between the last wait and this line, so two writers released together
  // cannot both pass.
  writing_ = true;
  if (!ssl_) {
    auto [error, n] =
        co_await asio::async_write(socket_, asio::buffer(packet.data(), packet.size()), kAsTuple);
    ProcessMetrics().clientBytesOut.Add(n);
  } else {
    // A retried SSL_write must be given the same bytes; one call takes them all.
    while (open_) {
      ERR_clear_error();
      int n = SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
      if (n > 0) {
        ProcessMetrics().clientBytesOut.Add(static_cast<std::size_t>(n));
        break;
      }
      TlsStep step = Classify(n, ec);
      if (step == TlsStep::kFailed || !co_await WaitFor(step, ec)) break;
    }
  }
  writing_ = false;
  WakeWaiters();
}

// True means the packet is taken care of, though part of it may still be on its way; false means
// no byte was sent and the caller has to use Write. TLS is refused because SSL_write may need to
// wait and be retried.
bool Connection::TryWrite(std::span<const std::uint8_t> packet) {
  if (!open_ || ssl_ || writing_) return false;
  std::error_code ec;
  const std::size_t n = socket_.write_some(asio::buffer(packet.data(), packet.size()), ec);
  // Nothing taken (a full send buffer, or a failure): Write meets it as it
  // would have.
  if (n == 0) return false;
  ProcessMetrics().clientBytesOut.Add(n);
  if (n < packet.size()) {
    // If 4 of 10 bytes went out, the other 6 are copied for WriteRest, as the caller's span may be
    // gone by then. writing_ is set before the spawn, so a Write called right after this queues
    // behind them.
    writing_ = true;
    asio::co_spawn(get_executor(),
                   WriteRest(std::static_pointer_cast<Connection>(shared_from_this()),
                             std::vector<std::uint8_t>(packet.begin() + n, packet.end())),
                   asio::detached);
  }
  return true;
}

// Holds the connection and the bytes in its own frame, since nobody awaits it. writing_ is cleared
// on failure too, or waiting writers would hang.
asio::awaitable<void> Connection::WriteRest(std::shared_ptr<Connection> self,
                                            std::vector<std::uint8_t> rest) {
  auto [error, n] = co_await asio::async_write(self->socket_, asio::buffer(rest), kAsTuple);
  ProcessMetrics().clientBytesOut.Add(n);
  self->writing_ = false;
  self->WakeWaiters();
}

// The limit covers everything Write does, including waiting for an earlier write and the TLS
// handshake. On expiry the connection is closed, which makes the pending operation fail and Write
// return.
asio::awaitable<void> Connection::WriteWithin(std::span<const std::uint8_t> packet,
                                              std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  asio::steady_timer deadline(get_executor(), limit);
  deadline.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->CloseNow();
  });
  co_await Write(packet);
  deadline.cancel();
}

// Has to run before the first read or handshake, because the header precedes the MQTT or TLS
// bytes. A timeout, error or end of stream leaves the loop with the parser's state as it stands,
// so the caller must check the returned state.
asio::awaitable<ProxyHeaderState> Connection::TakeProxyHeader(
    std::chrono::steady_clock::duration limit) {
  auto self = shared_from_this();
  asio::steady_timer deadline(get_executor(), limit);
  deadline.async_wait([weak = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto conn = weak.lock()) conn->CloseNow();
  });
  ProxyHeaderParser parser;
  std::array<std::uint8_t, ProxyHeaderParser::kV2Fixed + ProxyHeaderParser::kMaxV2Block> peeked;
  while (open_ && parser.State() == ProxyHeaderState::kIncomplete) {
    auto [waitError] = co_await socket_.async_wait(Socket::wait_read, kAsTuple);
    if (waitError || !open_) break;
    // Peeked, so that what follows the header stays in the socket for the
    // MQTT reader or OpenSSL; then what the header took is read for real.
    std::error_code ec;
    const std::size_t n =
        socket_.receive(asio::buffer(peeked.data(), std::min(peeked.size(), parser.Room())),
                        Socket::message_peek, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec || n == 0) break;
    // Feed tells how many of the peeked bytes belong to the header. If 40 were peeked and 28 are
    // taken, the read below removes 28 and the other 12 stay in the socket.
    const std::size_t taken = parser.Feed(std::span(peeked.data(), n));
    ProcessMetrics().clientBytesIn.Add(taken);
    socket_.receive(asio::buffer(peeked.data(), taken), 0, ec);
    if (ec) break;
  }
  deadline.cancel();
  // Only a complete header that names a proxied source replaces the address; otherwise the
  // socket's own peer stays.
  if (parser.State() == ProxyHeaderState::kDone && parser.Source().proxied) {
    const ProxySource& source = parser.Source();
    asio::ip::address address;
    if (source.v6) {
      asio::ip::address_v6::bytes_type bytes;
      std::copy_n(source.address.begin(), bytes.size(), bytes.begin());
      address = asio::ip::address_v6(bytes);
    } else {
      asio::ip::address_v4::bytes_type bytes;
      std::copy_n(source.address.begin(), bytes.size(), bytes.begin());
      address = asio::ip::address_v4(bytes);
    }
    remote_ = FormatAddress(asio::ip::tcp::endpoint(address, source.port));
  }
  co_return parser.State();
}

// Lets a write or handshake in progress finish first, so a packet just sent is not cut off;
// CloseNow does not wait.
asio::awaitable<void> Connection::Close() {
  auto self = shared_from_this();
  co_await WaitIdle();
  CloseNow();
}

// May be called repeatedly; calls after the first do nothing. open_ is cleared first, so
// coroutines woken by the close see it.
void Connection::CloseNow() {
  if (!open_) return;
  open_ = false;
  // Skipped while a write is pending, since OpenSSL expects that SSL_write to be retried before
  // anything else is sent.
  if (ssl_ && handshake_ == Handshake::kDone && !writing_) {
    // A close_notify if the socket takes it at once; the peer sees the close
    // in any case.
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
  // OpenSSL must not reach the descriptor once it is closed: its number is
  // free for the next accept.
  if (ssl_) SSL_set_bio(ssl_, nullptr, nullptr);
  std::error_code ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
  WakeWaiters();
}

}  // namespace hollenby
