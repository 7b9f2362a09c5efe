// A packet written at once from the caller's thread must still leave whole
// and in order with the packets written after it, however much of it the
// socket takes at once.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "net/connection.h"

namespace hollenby {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kWait = 10s;

Bytes Filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

class ConnectionWriteTest : public ::testing::Test {
 protected:
  ConnectionWriteTest() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    acceptor.accept(served);
  }

  std::shared_ptr<Connection> Wrap(SSL_CTX* tls = nullptr) {
    return std::make_shared<Connection>(std::move(served), tls);
  }

  // Exactly n bytes, read by the peer on a thread of its own while the
  // io_context runs here.
  Bytes PeerReads(std::size_t n) {
    std::promise<Bytes> read;
    std::thread reader([&] {
      Bytes bytes(n);
      std::error_code ec;
      asio::read(peer, asio::buffer(bytes), ec);
      if (ec) bytes.clear();
      read.set_value(std::move(bytes));
    });
    auto done = read.get_future();
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (done.wait_for(0s) != std::future_status::ready &&
           std::chrono::steady_clock::now() < end) {
      io.run_one_for(10ms);
    }
    reader.join();
    return done.get();
  }

  void RunUntil(const bool& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done && std::chrono::steady_clock::now() < end) io.run_one_for(10ms);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  tcp::socket peer{io};
  tcp::socket served{io};
};

TEST_F(ConnectionWriteTest, AnIdleConnectionWritesThePacketAtOnce) {
  auto connection = Wrap();
  const Bytes packet{0x40, 0x02, 0x00, 0x07};
  ASSERT_TRUE(connection->TryWrite(packet));
  EXPECT_EQ(PeerReads(packet.size()), packet);
}

// More than the socket takes at once: the rest goes out before a packet
// written after it, and a close waits for it.
TEST_F(ConnectionWriteTest, WhatTheSocketDidNotTakeGoesBeforeTheNextPacket) {
  auto connection = Wrap();
  const Bytes big = Filled(std::size_t{16} << 20, 3);
  const Bytes next{0xD0, 0x00};
  ASSERT_TRUE(connection->TryWrite(big));
  EXPECT_FALSE(connection->TryWrite(next)) << "the rest of the first is still being written";
  bool closed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connection->Write(next);
        co_await connection->Close();
        closed = true;
      },
      asio::detached);

  Bytes expected = big;
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(PeerReads(expected.size()), expected);
  RunUntil(closed);
  ASSERT_TRUE(closed);
  std::uint8_t after = 0;
  std::error_code ec;
  peer.read_some(asio::buffer(&after, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << "closed after both packets, with nothing between";
}

// A full socket takes nothing: the packet is left whole to Write, which
// sends it once the peer reads.
TEST_F(ConnectionWriteTest, AFullSocketLeavesThePacketToWrite) {
  served.non_blocking(true);
  const Bytes chunk = Filled(1 << 16, 1);
  std::size_t filled = 0;
  for (;;) {
    std::error_code ec;
    const std::size_t n = served.write_some(asio::buffer(chunk), ec);
    if (ec == asio::error::would_block) break;
    ASSERT_FALSE(ec) << ec.message();
    filled += n;
  }
  auto connection = Wrap();
  const Bytes packet{0x40, 0x02, 0x00, 0x01};
  EXPECT_FALSE(connection->TryWrite(packet));

  bool written = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await connection->Write(packet);
        written = true;
      },
      asio::detached);
  const Bytes all = PeerReads(filled + packet.size());
  ASSERT_EQ(all.size(), filled + packet.size());
  EXPECT_EQ(Bytes(all.end() - 4, all.end()), packet);
  RunUntil(written);
  EXPECT_TRUE(written);
}

TEST_F(ConnectionWriteTest, ATlsConnectionLeavesThePacketToWrite) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  ASSERT_TRUE(tls);
  auto connection = Wrap(tls.get());
  EXPECT_FALSE(connection->TryWrite(Bytes{0x40, 0x02, 0x00, 0x01}));
}

}  // namespace
}  // namespace hollenby
