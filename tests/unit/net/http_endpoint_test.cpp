/*
 * Checks three functions on plain strings, with no socket opened: the parser for a listen address,
 * the parser for an HTTP request line and the writer of an answer. The address rows run through
 * one parameterized test. A row with a null address expects a refusal, and its port is then not
 * looked at.
 */
#include "net/http_endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace hollenby {
namespace {

struct AddressCase {
  const char* text;
  const char* address;  // null: refused
  unsigned short port;
};

class ListenAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddress, IsLoopbackUnlessNamed) {
  const AddressCase& c = GetParam();
  auto endpoint = ParseListenAddress(c.text);
  if (!c.address) {
    EXPECT_FALSE(endpoint.ok()) << c.text;
    return;
  }
  ASSERT_TRUE(endpoint.ok()) << endpoint.failure().message;
  EXPECT_EQ(endpoint->address().to_string(), c.address);
  EXPECT_EQ(endpoint->port(), c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddress,
    testing::Values(AddressCase{"9883", "127.0.0.1", 9883},
                    AddressCase{"0.0.0.0:9100", "0.0.0.0", 9100},
                    AddressCase{"[::1]:9883", "::1", 9883}, AddressCase{"[::]:1", "::", 1},
                    AddressCase{"", nullptr, 0}, AddressCase{"65536", nullptr, 0},
                    AddressCase{"localhost:9883", nullptr, 0}, AddressCase{"::1:9883", nullptr, 0},
                    AddressCase{"10.0.0.1:", nullptr, 0}, AddressCase{"9883 ", nullptr, 0}));

TEST(HttpEndpointTest, ReadsTheRequestLine) {
  auto line = ParseRequestLine("GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->method, "GET");
  EXPECT_EQ(line->path, "/metrics?x=1");
  for (const char* bad : {"GET /metrics\r\n\r\n", "GET /metrics HTTP/2\r\n\r\n", "\r\n\r\n",
                          "SSH-2.0-OpenSSH\r\n\r\n"}) {
    EXPECT_FALSE(ParseRequestLine(bad).ok()) << bad;
  }
}

TEST(HttpEndpointTest, AnswersCarryTheirLengthAndCloseTheConnection) {
  const HttpAnswer answer{503, "application/json", "{\"status\":\"unhealthy\"}\n"};
  EXPECT_EQ(FormatAnswer(answer, false),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
            "Content-Length: 23\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"status\":\"unhealthy\"}\n");
  // True leaves the body out. No header holds a brace, so finding one would mean the body was
  // sent.
  EXPECT_EQ(FormatAnswer(answer, true).find("{"), std::string::npos);
}

}  // namespace
}  // namespace hollenby
