/*
 * Runs sendDisconnect over a real loopback TCP connection and checks the bytes that reach the
 * other end. The sending coroutine and a chain of client reads share one io_context, which the
 * test pumps from its own thread until a read reports an error or the deadline stops it.
 */
#include "gateway/send.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "net/connection.h"

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SendDisconnect, WritesTheDisconnectThenCloses) {
  asio::io_context io;
  // Port 0 lets the system pick a free port; the client learns it from local_endpoint().
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto connection = std::make_shared<Connection>(acceptor.accept());

  bool sent = false;
  asio::co_spawn(
      connection->get_executor(),
      [](std::shared_ptr<Connection> c, bool& done) -> asio::awaitable<void> {
        co_await sendDisconnect(*c, ReasonCode::kTopicAliasInvalid);
        done = true;
      }(connection, sent),
      asio::detached);

  // The peer sees the four bytes and then the end of the stream.
  std::array<std::uint8_t, 16> received{};
  std::size_t total = 0;
  std::error_code readError;
  std::function<void()> readMore = [&] {
    // Appends behind what has already arrived, so a packet split over several reads is still
    // whole.
    client.async_read_some(asio::buffer(received.data() + total, received.size() - total),
                           [&](std::error_code ec, std::size_t n) {
                             total += n;
                             if (ec) {
                               readError = ec;
                               return;
                             }
                             readMore();
                           });
  };
  readMore();
  // If the stream never ends, this stops the loop below, and the expectations fail instead of the
  // test hanging.
  asio::steady_timer deadline(io, std::chrono::seconds(10));
  deadline.async_wait([&](std::error_code ec) {
    if (!ec) io.stop();
  });
  while (!readError && !io.stopped()) io.run_one();
  deadline.cancel();

  EXPECT_TRUE(sent);
  EXPECT_FALSE(connection->IsOpen());
  ASSERT_EQ(total, 4u);
  // DISCONNECT, remaining length 2, reason 0x94, no properties.
  EXPECT_THAT(Bytes(received.begin(), received.begin() + 4),
              testing::ElementsAre(0xE0, 0x02, 0x94, 0x00));
  EXPECT_EQ(readError, asio::error::eof);
}

}  // namespace
}  // namespace hollenby
