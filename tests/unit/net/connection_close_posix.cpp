// A TLS connection closed while its handshake's wait has already completed
// must not touch the descriptor again: the next accept may have been given
// the same number.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "net/connection.h"

namespace hollenby {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

int BytesWaiting(int fd) {
  int n = -1;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(ConnectionTest, HandshakeResumedAfterCloseLeavesTheReusedDescriptorAlone) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto endpoint = acceptor.local_endpoint();

  auto strand = asio::make_strand(io);
  tcp::socket client(io);
  client.connect(endpoint);
  tcp::socket served(strand);
  acceptor.accept(served);
  const int fd = served.native_handle();

  // Readiness of the probe is reported after the client's bytes: by the time
  // it is seen, the handshake's wait has completed and waits for the strand.
  tcp::socket probeClient(io);
  probeClient.connect(endpoint);
  tcp::socket probeServed(io);
  acceptor.accept(probeServed);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_server_method()),
                                                        &SSL_CTX_free);
  ASSERT_TRUE(tls);
  auto connection = std::make_shared<Connection>(std::move(served), tls.get());

  std::promise<std::error_code> readDone;
  asio::co_spawn(
      strand,
      [connection, &readDone]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 64> buffer{};
        std::error_code ec;
        co_await connection->ReadSome(asio::buffer(buffer), ec);
        readDone.set_value(ec);
      },
      asio::detached);

  // The victim is already waiting in the backlog; it is accepted onto the
  // freed number right after the close, before the handshake resumes.
  tcp::socket victimClient(io);
  victimClient.connect(endpoint);
  std::promise<void> holding, go, probeSeen;
  auto goSignal = go.get_future();
  asio::post(strand, [&] {
    holding.set_value();
    goSignal.wait_for(kWait);
    connection->CloseNow();
    const int victim = acceptor.accept().release();
    if (victim != fd) {
      ASSERT_EQ(::dup2(victim, fd), fd);
      ::close(victim);
    }
    asio::write(victimClient, asio::buffer(std::string_view("VICTIM")));
  });
  probeServed.async_wait(tcp::socket::wait_read, [&](std::error_code) { probeSeen.set_value(); });

  std::thread first([&] { io.run(); });
  std::thread second([&] { io.run(); });
  ASSERT_EQ(holding.get_future().wait_for(kWait), std::future_status::ready);
  asio::write(client, asio::buffer(std::string_view("\x16\x03\x01\x00\x05hello")));
  asio::write(probeClient, asio::buffer(std::string_view("p")));
  ASSERT_EQ(probeSeen.get_future().wait_for(kWait), std::future_status::ready);
  go.set_value();

  auto done = readDone.get_future();
  ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(done.get());
  EXPECT_EQ(BytesWaiting(fd), 6) << "the closed connection read another client's bytes";

  ::close(fd);
  work.reset();
  io.stop();
  first.join();
  second.join();
}

}  // namespace
}  // namespace hollenby
