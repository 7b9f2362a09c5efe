// A trusted proxy's header read off a real socket: the bytes behind it stay
// for the MQTT reader, the address it names becomes the connection's, and a
// header that does not come whole in time ends the connection.
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"

namespace hollenby {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// When the header was not taken, rest stays empty because no read follows it.
struct Taken {
  ProxyHeaderState state;
  std::string address;
  std::string rest;  // what a read right after the header gives
};

// Sends `bytes` from a client, then has the served side take the header
// within `limit` and read once.
Taken TakeFrom(const std::string& bytes, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  // The served socket and the coroutine share one strand, so the connection's work runs in turn.
  auto strand = asio::make_strand(io);
  tcp::socket served(strand);
  acceptor.accept(served);
  // This blocking write returns before anything reads, as the few bytes sent here fit the socket
  // buffers. The client stays open until the function returns, so a header cut short meets the
  // time limit, not an end of stream.
  asio::write(client, asio::buffer(bytes));

  auto connection = std::make_shared<Connection>(std::move(served));
  std::promise<Taken> done;
  asio::co_spawn(
      strand,
      [connection, limit, &done]() -> asio::awaitable<void> {
        Taken t;
        t.state = co_await connection->TakeProxyHeader(limit);
        t.address = connection->RemoteAddress().text;
        if (t.state == ProxyHeaderState::kDone) {
          std::array<char, 64> buffer{};
          std::error_code ec;
          const std::size_t n = co_await connection->ReadSome(asio::buffer(buffer), ec);
          t.rest.assign(buffer.data(), n);
        }
        connection->CloseNow();
        done.set_value(t);
      },
      asio::detached);
  // The coroutine is already queued, so run() has work from the start and returns once nothing is
  // pending.
  std::thread runner([&io] { io.run(); });
  auto result = done.get_future();
  const bool ready = result.wait_for(10s) == std::future_status::ready;
  // Without the stop, join() could wait forever on a stuck coroutine. The join must come before
  // the return, as the coroutine refers to the local promise.
  if (!ready) io.stop();
  runner.join();
  EXPECT_TRUE(ready);
  return ready ? result.get() : Taken{};
}

TEST(ConnectionProxyHeader, TakesTheHeaderAndLeavesTheRest) {
  const Taken t = TakeFrom("PROXY TCP4 192.0.2.7 127.0.0.1 50000 1883\r\nMQTT", 5s);
  EXPECT_EQ(t.state, ProxyHeaderState::kDone);
  EXPECT_EQ(t.address, "192.0.2.7:50000");
  EXPECT_EQ(t.rest, "MQTT");
}

TEST(ConnectionProxyHeader, BinaryIpv6AndTlvs) {
  // The explicit length keeps the bytes after the embedded NUL: 12 of signature, then version and
  // command, family, and a length of 0x002b, 43, which is the 36-byte block plus the 7-byte TLV.
  std::string h("\r\n\r\n\0\r\nQUIT\n\x21\x21\x00\x2b", 16);
  std::string block(36, '\0');
  // The block holds two 16-byte addresses, then two 2-byte ports. The source port at offset 32 is
  // 0x1092, 4242; the destination stays zero.
  block[0] = '\x20', block[1] = '\x01', block[2] = '\x0d', block[3] = '\xb8', block[15] = '\x05';
  block[32] = '\x10', block[33] = '\x92';
  const std::string tlv("\x04\x00\x04zzzz", 7);  // NOOP
  const Taken t = TakeFrom(h + block + tlv + "\x10\x0c", 5s);
  EXPECT_EQ(t.state, ProxyHeaderState::kDone);
  EXPECT_EQ(t.address, "[2001:db8::5]:4242");
  EXPECT_EQ(t.rest, "\x10\x0c");
}

TEST(ConnectionProxyHeader, LocalKeepsTheProxysAddress) {
  // Command 0x20 is LOCAL with a length of zero, so the address is still the socket's peer. Its
  // port is picked by the system, hence the prefix check.
  const Taken t = TakeFrom(std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16) + "x", 5s);
  EXPECT_EQ(t.state, ProxyHeaderState::kDone);
  EXPECT_EQ(t.address.rfind("127.0.0.1:", 0), 0u) << t.address;
  EXPECT_EQ(t.rest, "x");
}

TEST(ConnectionProxyHeader, AHeaderNotWholeInTimeIsIncomplete) {
  const auto started = std::chrono::steady_clock::now();
  const Taken t = TakeFrom("PROXY TCP4 192.0.2.7", 200ms);
  EXPECT_EQ(t.state, ProxyHeaderState::kIncomplete);
  // The lower bound shows that the limit was waited out, not that the partial line was refused at
  // once.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(t.address.rfind("127.0.0.1:", 0), 0u) << t.address;
}

TEST(ConnectionProxyHeader, AConnectInsteadIsMissing) {
  // The first byte, 0x10, begins neither the text form, which starts with P, nor the binary
  // signature, which starts with a carriage return.
  const Taken t = TakeFrom("\x10\x0c\x00\x04MQTT", 5s);
  EXPECT_EQ(t.state, ProxyHeaderState::kMissing);
}

}  // namespace
}  // namespace hollenby
