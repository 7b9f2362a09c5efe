// A scripted peer: the client's bytes come from a script, and everything the
// gateway writes or closes is recorded, with no socket involved.
#pragma once

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/client_stream.h"

namespace hollenby::test {

class ScriptedStream final : public ClientStream {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // What the gateway did, in order: a packet written, or the close.
  struct Event {
    enum class Kind { kWrite, kClose } kind;
    Bytes bytes;
    bool operator==(const Event&) const = default;
  };

  // The chunks arrive one read at a time; after the last one the stream ends.
  ScriptedStream(asio::io_context& io, std::vector<Bytes> chunks)
      : io_(io), chunks_(chunks.begin(), chunks.end()) {}

  Executor get_executor() override { return io_.get_executor(); }
  const NetAddress& RemoteAddress() const override { return address_; }

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override {
    co_return TakeChunk(buffer, ec);
  }
  std::size_t TryReadSome(asio::mutable_buffer buffer, std::error_code& ec) override {
    return TakeChunk(buffer, ec);
  }
  // Every chunk is there from the start: nothing to wait for.
  asio::awaitable<std::tuple<std::error_code>> WaitReadable() override {
    co_return std::tuple<std::error_code>{};
  }

  asio::awaitable<void> Write(std::span<const std::uint8_t> packet) override {
    if (open_) events_.push_back({Event::Kind::kWrite, Bytes(packet.begin(), packet.end())});
    co_return;
  }
  // Off unless a test turns it on: then a packet is taken at once, as an
  // idle plain socket with room takes it.
  bool TryWrite(std::span<const std::uint8_t> packet) override {
    if (!open_ || !takesAtOnce) return false;
    events_.push_back({Event::Kind::kWrite, Bytes(packet.begin(), packet.end())});
    return true;
  }
  bool takesAtOnce = false;
  asio::awaitable<void> WriteWithin(std::span<const std::uint8_t> packet,
                                    std::chrono::steady_clock::duration) override {
    co_await Write(packet);
  }
  asio::awaitable<void> Close() override {
    CloseNow();
    co_return;
  }
  void CloseNow() override {
    if (!open_) return;
    open_ = false;
    events_.push_back({Event::Kind::kClose, {}});
  }

  const std::vector<Event>& Events() const { return events_; }

 private:
  std::size_t TakeChunk(asio::mutable_buffer buffer, std::error_code& ec) {
    ec.clear();
    if (!open_) {
      ec = asio::error::bad_descriptor;
      return 0;
    }
    if (chunks_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    Bytes& chunk = chunks_.front();
    const std::size_t n = std::min(chunk.size(), buffer.size());
    std::memcpy(buffer.data(), chunk.data(), n);
    chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }

  asio::io_context& io_;
  std::deque<Bytes> chunks_;
  NetAddress address_{"192.0.2.7:50000"};
  std::vector<Event> events_;
  bool open_ = true;
};

inline ScriptedStream::Event Wrote(std::vector<std::uint8_t> bytes) {
  return {ScriptedStream::Event::Kind::kWrite, std::move(bytes)};
}
inline ScriptedStream::Event Closed() { return {ScriptedStream::Event::Kind::kClose, {}}; }

}  // namespace hollenby::test
