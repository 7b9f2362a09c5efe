#include "mqtt/reason.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/connection.h"

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ReasonText, HoldsExactlyTheKnownCodes) {
  const std::pair<std::uint8_t, std::string_view> known[] = {
      {0x00, "Success "},
      {0x01, "Unacceptable Protocol Version"},
      {0x02, "Identifier Rejected"},
      {0x03, "Server Unavailable"},
      {0x04, "Bad Username or Password"},
      {0x05, "Not Authorized"},
      {0x80, "Unspecified error"},
      {0x82, "Protocol Error"},
      {0x84, "Unsupported Protocol Version"},
      {0x86, "Not authorized"},
      {0x87, "Bad but good Username or Password"},
      {0x88, "Server unavailable"},
      {0x8D, "Keep Alive timeout"},
      {0x94, "Topic Alias invalid"},
      {0x95, "Packet too large"},
      {0x9A, "Retain not supported"},
      {0x9B, "QoS not supported"},
  };
  int unknown = 0;
  for (int code = 0; code < 256; ++code) {
    auto text = ReasonText(static_cast<std::uint8_t>(code));
    auto it = std::find_if(std::begin(known), std::end(known),
                           [&](const auto& k) { return k.first == code; });
    if (it != std::end(known)) {
      EXPECT_EQ(text, it->second) << "code " << code;
    } else {
      EXPECT_EQ(text, "Unknown Reason code") << "code " << code;
      ++unknown;
    }
  }
  EXPECT_EQ(unknown, 256 - 17);
}

Bytes WithText(Bytes head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

TEST(DisconnectWithReasonStr, BuildsThePacketAndPrintsItsBytes) {
  struct Case {
    std::uint8_t code;
    Bytes expected;
  };
  const Case cases[] = {
      {0x87,
       WithText({0xE0, 0x26, 0x87, 0x24, 0x1F, 0x00, 0x21}, "Bad but good Username or Password")},
      {0x42, WithText({0xE0, 0x18, 0x42, 0x16, 0x1F, 0x00, 0x13}, "Unknown Reason code")},
      {0x00, WithText({0xE0, 0x0D, 0x00, 0x0B, 0x1F, 0x00, 0x08}, "Success ")},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    Bytes got = DisconnectWithReasonStr(c.code);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.expected) << int{c.code};
    std::string line = "[";
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      if (i) line += ' ';
      line += std::to_string(c.expected[i]);
    }
    EXPECT_EQ(console, line + "]\n");
  }
  EXPECT_EQ(DisconnectWithReasonStr(0x87).size(), 40u);
  EXPECT_EQ(DisconnectWithReasonStr(0xFF).size(), 26u);
}

TEST(DisconnectWithReasonStr, ConsoleLineStartsWithTheWorkedExample) {
  testing::internal::CaptureStdout();
  (void)DisconnectWithReasonStr(0x87);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              testing::StartsWith("[224 38 135 36 31 0 33 66 97 100 32 "));
}

TEST(ServerPackets, HaveTheirWireForm) {
  EXPECT_EQ(Connack(0x05), (std::array<std::uint8_t, 4>{0x20, 0x02, 0x00, 0x05}));
  EXPECT_EQ(Connack5(0x9B), (std::array<std::uint8_t, 5>{0x20, 0x03, 0x00, 0x9B, 0x00}));
  EXPECT_EQ(Disconnect(0x94), (std::array<std::uint8_t, 4>{0xE0, 0x02, 0x94, 0x00}));
}

TEST(SendDisconnect, WritesTheDisconnectThenCloses) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  auto connection = std::make_shared<Connection>(acceptor.accept());

  bool sent = false;
  asio::co_spawn(
      connection->get_executor(),
      [](std::shared_ptr<Connection> c, bool& done) -> asio::awaitable<void> {
        co_await sendDisconnect(*c, 0x94);
        done = true;
      }(connection, sent),
      asio::detached);

  // The peer sees the four bytes and then the end of the stream.
  std::array<std::uint8_t, 16> received{};
  std::size_t total = 0;
  std::error_code readError;
  std::function<void()> readMore = [&] {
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
  asio::steady_timer deadline(io, std::chrono::seconds(10));
  deadline.async_wait([&](std::error_code ec) {
    if (!ec) io.stop();
  });
  while (!readError && !io.stopped()) io.run_one();
  deadline.cancel();

  EXPECT_TRUE(sent);
  EXPECT_FALSE(connection->IsOpen());
  ASSERT_EQ(total, 4u);
  EXPECT_THAT(Bytes(received.begin(), received.begin() + 4),
              testing::ElementsAre(0xE0, 0x02, 0x94, 0x00));
  EXPECT_EQ(readError, asio::error::eof);
}

}  // namespace
}  // namespace hollenby
