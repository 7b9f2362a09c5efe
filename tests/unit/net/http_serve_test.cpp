// The monitoring endpoint served on loopback: its bound on request heads, its
// share of connections per address and its deadline, seen from clients.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_slots.h"
#include "net/http_endpoint.h"

namespace hollenby {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

HttpAnswer Ok(std::string_view) { return {200, "text/plain", "ok\n"}; }

// ServeHttp on 127.0.0.1, on io threads of its own.
class Served {
 public:
  explicit Served(HttpLimits limits, HttpHandler handler = Ok, int threads = 2)
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    port = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, ServeHttp(io_, acceptor_, std::move(handler), limits), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Served() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port = 0;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// Clients on a context of their own, run only while a test waits.
class Clients {
 public:
  // A connection to the endpoint from `from`, a loopback address.
  tcp::socket Connect(const char* from, std::uint16_t port) {
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    return socket;
  }

  // What each connection received before the endpoint closed it; none for
  // one still open at the end of the wait.
  std::vector<std::optional<std::string>> ReadToEnd(std::vector<tcp::socket*> sockets,
                                                    std::chrono::milliseconds wait) {
    std::vector<std::optional<std::string>> received(sockets.size());
    std::vector<std::string> text(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      asio::async_read(*sockets[i], asio::dynamic_buffer(text[i]),
                       [&received, &text, i](std::error_code, std::size_t) {
                         received[i] = std::move(text[i]);
                       });
    }
    io_.restart();
    io_.run_for(wait);
    for (tcp::socket* socket : sockets) socket->cancel();
    io_.restart();
    io_.run();
    return received;
  }
  std::optional<std::string> ReadToEnd(tcp::socket& socket, std::chrono::milliseconds wait = 3s) {
    return ReadToEnd(std::vector<tcp::socket*>{&socket}, wait).front();
  }

  // The whole exchange of one request.
  std::optional<std::string> Request(const char* from, std::uint16_t port,
                                     const std::string& head = "GET /health HTTP/1.1\r\n\r\n") {
    tcp::socket socket = Connect(from, port);
    asio::write(socket, asio::buffer(head));
    return ReadToEnd(socket);
  }

 private:
  asio::io_context io_;
};

bool Answered(const std::optional<std::string>& received, std::string_view status) {
  return received && received->starts_with("HTTP/1.1 " + std::string(status));
}

// A request head of exactly `size` bytes, its blank line included.
std::string HeadOfSize(std::size_t size) {
  const std::string start = "GET /health HTTP/1.1\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

struct HeadCase {
  const char* name;
  std::string bytes;
  bool endSending;     // the client then shuts its sending side
  const char* status;  // null: closed unanswered
};

void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

class RequestHead : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHead, IsBoundedWithItsEnd) {
  const HeadCase& c = GetParam();
  Served served({});
  Clients clients;
  tcp::socket socket = clients.Connect("127.0.0.1", served.port);
  asio::write(socket, asio::buffer(c.bytes));
  if (c.endSending) socket.shutdown(tcp::socket::shutdown_send);
  const auto received = clients.ReadToEnd(socket);
  ASSERT_TRUE(received) << "still open";
  if (c.status) {
    EXPECT_TRUE(Answered(received, c.status)) << *received;
  } else {
    EXPECT_EQ(*received, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHead,
    testing::Values(
        HeadCase{"Exactly8KiB", HeadOfSize(kMaxRequestHead), false, "200"},
        HeadCase{"OneByteOver", HeadOfSize(kMaxRequestHead + 1), false, "431"},
        // Once served: the size was checked only when no end had been seen.
        HeadCase{"About9KiBWithItsEnd", HeadOfSize(9200), false, "431"},
        HeadCase{"8KiBWithoutAnEnd", std::string(kMaxRequestHead, 'a'), false, "431"},
        HeadCase{"UnfinishedThenClosed", std::string(kMaxRequestHead - 1, 'a'), true, nullptr},
        // What follows the head does not count toward it.
        HeadCase{"SmallHeadLongBody", HeadOfSize(100) + std::string(9000, 'b'), false, "200"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The share of the places per address.

struct ShareCase {
  int total;
  int places;  // at least one
  int share;
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << "total " << c.total; }

class SlotShare : public testing::TestWithParam<ShareCase> {};

TEST_P(SlotShare, OneAddressHoldsItsShareAndTheOthersTheRest) {
  const ShareCase& c = GetParam();
  ConnectionSlots slots(c.total);
  EXPECT_EQ(slots.share(), c.share);
  std::vector<ConnectionSlots::Slot> held;
  int taken = 0;
  // Addresses one after another, each taking what it can, until none is left.
  for (int a = 1; taken < c.places; ++a) {
    const auto from = asio::ip::make_address_v4(0x7f000000u + static_cast<unsigned>(a));
    int fromThis = 0;
    while (auto slot = slots.Take(from)) {
      held.push_back(std::move(*slot));
      ++fromThis;
    }
    EXPECT_EQ(fromThis, std::min(c.share, c.places - taken)) << from.to_string();
    taken += fromThis;
  }
  EXPECT_FALSE(slots.Take(asio::ip::make_address("::1")));
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotShare,
                         testing::Values(ShareCase{1, 1, 1}, ShareCase{2, 2, 1}, ShareCase{3, 3, 1},
                                         ShareCase{8, 8, 4}, ShareCase{9, 9, 4},
                                         ShareCase{0, 1, 1}),
                         [](const auto& info) { return "Of" + std::to_string(info.param.total); });

TEST(SlotShare, APlaceGivenBackServesItsAddressOrAnother) {
  ConnectionSlots slots(4);
  const auto a = asio::ip::make_address("127.0.0.2");
  const auto b = asio::ip::make_address("::1");
  const auto c = asio::ip::make_address("127.0.0.3");
  auto a1 = slots.Take(a);
  auto a2 = slots.Take(a);
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.Take(a));  // its share
  auto b1 = slots.Take(b);
  ASSERT_TRUE(b1);
  a2.reset();
  auto a3 = slots.Take(a);  // the place a2 gave back
  ASSERT_TRUE(a3);
  auto b2 = slots.Take(b);  // the fourth place
  ASSERT_TRUE(b2);
  EXPECT_FALSE(slots.Take(c));  // every place is held
  // A moved slot gives its place back once, when the last holder goes.
  std::optional<ConnectionSlots::Slot> moved(std::move(*b2));
  b2.reset();
  EXPECT_FALSE(slots.Take(c));
  moved.reset();
  auto c1 = slots.Take(c);
  EXPECT_TRUE(c1);
  // A slot may outlive the places it came from.
  std::optional<ConnectionSlots> gone(std::in_place, 1);
  auto kept = gone->Take(a);
  EXPECT_TRUE(kept);
  gone.reset();
  kept.reset();
}

// Silent connections from one address hold half of the places; the next one
// from there is closed unanswered while other addresses are served.
TEST(HttpServe, SilentConnectionsFromOneAddressLeaveOthersTheirShare) {
  Served served({.connections = 8, .deadline = 30s});
  Clients clients;
  std::vector<tcp::socket> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(clients.Connect("127.0.0.2", served.port));
  // Accepted in order: the four before it hold their places by now.
  tcp::socket fifth = clients.Connect("127.0.0.2", served.port);
  EXPECT_EQ(clients.ReadToEnd(fifth), "");
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Answered(clients.Request("127.0.0.1", served.port), "200")) << i;
  }
  // The other half filled from a second address: a third is kept out.
  for (int i = 0; i < 4; ++i) silent.push_back(clients.Connect("127.0.0.3", served.port));
  tcp::socket third = clients.Connect("127.0.0.1", served.port);
  EXPECT_EQ(clients.ReadToEnd(third), "");

  // The silent ones were held, not dropped: they are answered when they ask.
  std::vector<tcp::socket*> all;
  for (auto& socket : silent) {
    asio::write(socket, asio::buffer(std::string("GET /health HTTP/1.0\r\n\r\n")));
    all.push_back(&socket);
  }
  for (const auto& received : clients.ReadToEnd(all, 5s)) EXPECT_TRUE(Answered(received, "200"));
  // Each answer gave its place back.
  EXPECT_TRUE(Answered(clients.Request("127.0.0.2", served.port), "200"));
}

// ---------------------------------------------------------------------------
// The deadline.

TEST(HttpServe, TheDeadlineClosesASilentConnectionAndFreesItsPlace) {
  Served served({.connections = 1, .deadline = 200ms});
  Clients clients;
  tcp::socket silent = clients.Connect("127.0.0.2", served.port);
  tcp::socket kept = clients.Connect("127.0.0.3", served.port);  // over the one place
  EXPECT_EQ(clients.ReadToEnd(kept), "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clients.ReadToEnd(silent, 10s), "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_TRUE(Answered(clients.Request("127.0.0.2", served.port), "200"));
}

// A handler slower than the deadline: the deadline passes while the answer
// is made, so that the write of each answer and the deadline end together,
// and the connection's frame goes while the deadline's end is still queued.
// With one io thread the order is the same every time.
TEST(HttpServe, RequestsEndingAtTheirDeadlineLeaveNothingBehind) {
  constexpr auto kDeadline = 20ms;
  Served served(
      {.connections = 8, .deadline = kDeadline},
      [kDeadline](std::string_view path) {
        std::this_thread::sleep_for(kDeadline + 5ms);
        return Ok(path);
      },
      1);
  Clients clients;
  for (int i = 0; i < 40; ++i) {
    const auto received = clients.Request("127.0.0.1", served.port);
    ASSERT_TRUE(received) << "request " << i << " still open";
    EXPECT_TRUE(Answered(received, "200") || received->empty()) << *received;
  }
  // The endpoint serves on.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Answered(clients.Request("127.0.0.1", served.port), "200")) << i;
  }
}

}  // namespace
}  // namespace hollenby
