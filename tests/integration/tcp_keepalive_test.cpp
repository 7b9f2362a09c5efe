// Accepted sockets carry TCP keep-alive, so a client that vanished without a
// FIN (a dead NAT entry) fails its read in the end and gives its slot back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "harness.h"

namespace hollenby::test {
namespace {

// The sockets' timers as `ss` shows them for the broker's side of the port.
std::string SocketTimers(std::uint16_t port) {
  std::string command =
      "ss -tno state established '( sport = :" + std::to_string(port) + " )' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

TEST(TcpKeepAlive, AcceptedConnectionsHaveTheKeepAliveTimerRunning) {
  TestConfig config;
  const std::uint16_t port = FreePort();
  config.plainPort = std::to_string(port);
  config.tokenUrl = "https://127.0.0.1:1/token";
  config.baseUrl = "https://127.0.0.1:1";
  BrokerProcess broker(config);
  ASSERT_TRUE(broker.StartListening());

  MqttClient client;
  ASSERT_TRUE(client.Connect(port));
  ConnectPacket connect;
  connect.level = 4;
  connect.keepAlive = 0;  // no MQTT keep-alive: only TCP's can find a dead peer
  connect.user = "user";
  connect.password = "secret";
  ASSERT_TRUE(client.Send(connect.Encode()));
  ASSERT_TRUE(client.ExpectRead(HexBytes("20 02 00 00")));

  std::string timers = SocketTimers(port);
  EXPECT_NE(timers.find("timer:(keepalive"), std::string::npos) << timers;
}

}  // namespace
}  // namespace hollenby::test
