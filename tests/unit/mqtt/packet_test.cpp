/*
 * Feeds scripted byte streams to the packet reader and checks what comes out, then checks the
 * variable byte integer functions and the property skipper against tables. A source stands in for
 * the socket, a BufferedReader pulls from it, and each coroutine is driven to completion on an
 * io_context of its own. What carries over between reads lives in the source and the reader, not
 * in the event loop, so a test that reads several packets has to keep using one reader. The codec
 * tests at the end are plain calls without any stream.
 */
#include "mqtt/packet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace hollenby {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands out a fixed byte sequence, at most `chunk` bytes per read, then fails
// with `end` (end of stream unless told otherwise). A chunk of 1 also suspends
// on every read, so resumption paths are exercised.
class ScriptedSource : public ByteSource {
 public:
  // A chunk of 0 does not work: reads would return 0 bytes without an error and the script would
  // not advance.
  ScriptedSource(Bytes bytes, std::size_t chunk,
                 std::error_code end = asio::error::make_error_code(asio::error::eof))
      : bytes_(std::move(bytes)), chunk_(chunk), end_(end) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override {
    if (chunk_ == 1) co_await asio::post(asio::use_awaitable);
    ec.clear();
    // The end error comes on a read of its own, after the last byte was delivered, and repeats on
    // later reads because delivered_ no longer moves.
    if (delivered_ == bytes_.size()) {
      ec = end_;
      co_return 0;
    }
    // The smallest of room, chunk and remainder wins. Five bytes with a chunk of 3 and a roomy
    // buffer arrive as 3, then 2, then the end error.
    std::size_t n = std::min({buffer.size(), chunk_, bytes_.size() - delivered_});
    std::copy_n(bytes_.data() + delivered_, n, static_cast<std::uint8_t*>(buffer.data()));
    delivered_ += n;
    co_return n;
  }

  std::size_t Delivered() const { return delivered_; }

 private:
  Bytes bytes_;
  std::size_t chunk_;
  std::error_code end_;
  // Doubles as the offset of the next byte to copy, and stays at or below bytes_.size().
  std::size_t delivered_ = 0;
};

// head, then `zeros` bytes of 0 made as they are read, then tail; then end of stream.
class GeneratedSource : public ByteSource {
 public:
  GeneratedSource(Bytes head, std::size_t zeros, Bytes tail)
      : head_(std::move(head)), zeros_(zeros), tail_(std::move(tail)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer, std::error_code& ec) override {
    ec.clear();
    auto* out = static_cast<std::uint8_t*>(buffer.data());
    // One read does not cross from one part into the next, so the reader meets a short read at
    // each seam.
    if (!head_.empty()) co_return Take(head_, out, buffer.size());
    if (zeros_ > 0) {
      std::size_t n = std::min(zeros_, buffer.size());
      std::fill_n(out, n, 0);
      // Just a counter shrinks here, so a body of 268435455 zeros needs no storage in the source.
      zeros_ -= n;
      co_return n;
    }
    if (!tail_.empty()) co_return Take(tail_, out, buffer.size());
    ec = asio::error::make_error_code(asio::error::eof);
    co_return 0;
  }

 private:
  static std::size_t Take(Bytes& from, std::uint8_t* out, std::size_t room) {
    std::size_t n = std::min(from.size(), room);
    std::copy_n(from.begin(), n, out);
    // Erasing what was copied makes an empty vector the mark of a finished part, which lets the
    // next read move on to the following one.
    from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
  }

  Bytes head_;
  std::size_t zeros_;
  Bytes tail_;
};

// Runs the task to its end. The result is handed out through an optional,
// since co_spawn's handler wants a default-constructible value.
template <class T>
T RunToEnd(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io,
      [](asio::awaitable<T> t, std::optional<T>& out) -> asio::awaitable<void> {
        // The task and the result slot are parameters because the coroutine frame keeps those.
        // Captures would go away with the lambda at the end of the statement, before the coroutine
        // is done.
        out.emplace(co_await std::move(t));
      }(std::move(task), result),
      [](std::exception_ptr e) {
        // Leaves through io.run(), so an exception in the task reaches the caller as a test
        // failure.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  // run() returns when no work is left, so the task has finished by now, and a task that threw
  // does not get this far.
  return std::move(*result);
}

Result<Packet> Read(BufferedReader& reader, BodyLimit limit = {}) {
  return RunToEnd(ReadPacket(reader, limit));
}

Bytes Filled(Bytes head, std::size_t count, std::uint8_t value) {
  head.insert(head.end(), count, value);
  return head;
}

// The wire must end with the body, because the test finds the expected body by counting back from
// the end.
struct FramingCase {
  const char* name;
  Bytes wire;
  std::optional<std::int64_t> length;  // empty: a read failure
  std::string failure;                 // its message
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the struct's
// contents.
void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class FramingTest : public testing::TestWithParam<std::tuple<FramingCase, std::size_t>> {};

TEST_P(FramingTest, ReadsOnePacket) {
  const auto& [c, chunk] = GetParam();
  ScriptedSource source(c.wire, chunk);
  BufferedReader reader(source);
  auto result = Read(reader);
  // The optional decides, not its value, so a length of 0 is still a success.
  if (!c.length) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.failure().message, c.failure);
    return;
  }
  ASSERT_TRUE(result.ok()) << result.failure().message;
  // The type is the upper half of the first byte: 0x3B gives 3, while FirstByte keeps the flag
  // bits as well.
  EXPECT_EQ(result->Type, c.wire[0] >> 4);
  EXPECT_EQ(result->FirstByte, c.wire[0]);
  EXPECT_EQ(result->RemainingLength, *c.length);
  EXPECT_FALSE(result->BodyDiscarded);
  // For TwoLengthBytes the wire has 131 bytes, so going back 128 lands on index 3, just after the
  // header.
  EXPECT_EQ(result->Body, Bytes(c.wire.end() - *c.length, c.wire.end()));
}

// Length bytes carry seven bits each, lowest first: 0xA0 0x3F is 32 + 63 * 128 = 8096. A length
// may be longer than needed, as in 0x80 0x00 for zero, but a fourth byte with bit 7 set is
// malformed. The stream ending before the first byte gives "EOF"; ending anywhere inside a packet
// gives "unexpected EOF".
const FramingCase kFramingCases[] = {
    {"OneLengthByte", Filled({0x3B, 0x7F}, 127, 0xAB), 127, ""},
    {"TwoLengthBytes", Filled({0x30, 0x80, 0x01}, 128, 0x11), 128, ""},
    {"NonMinimalZero", {0xE0, 0x80, 0x00}, 0, ""},
    {"ZeroLength", {0xC0, 0x00}, 0, ""},
    {"BodyAcrossBuffers", Filled({0x30, 0xA0, 0x3F}, 8096, 0x5A), 8096, ""},
    {"FourthLengthByteContinues",
     {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     {},
     "malformed remaining length"},
    {"NothingArrives", {}, {}, "EOF"},
    {"ClosedAfterFirstByte", {0x10}, {}, "unexpected EOF"},
    {"ClosedInsideLength", {0x10, 0x80}, {}, "unexpected EOF"},
    {"ClosedInsideBody", {0x30, 0x05, 1, 2, 3}, {}, "unexpected EOF"},
};

// Each case runs once byte by byte and once in large reads, so the chunk has to be part of the
// name to keep names unique.
INSTANTIATE_TEST_SUITE_P(Packets, FramingTest,
                         testing::Combine(testing::ValuesIn(kFramingCases),
                                          testing::Values(1, 4096)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_chunk" +
                                  std::to_string(std::get<1>(info.param));
                         });

// The stream breaks one byte into a two-byte body. An end of stream there would be reported as
// "unexpected EOF", but a reset keeps its own text.
TEST(ReadPacket, CarriesTheSourcesOwnFailureMessage) {
  auto reset = asio::error::make_error_code(asio::error::connection_reset);
  ScriptedSource source({0x30, 0x02, 0x00}, 4096, reset);
  BufferedReader reader(source);
  auto result = Read(reader);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().message, reset.message());
}

TEST(ReadPacket, ReadsPacketsBackToBack) {
  ScriptedSource source({0x30, 0x02, 'a', 'b', 0xC0, 0x00, 0xE0, 0x01, 0x07}, 4096);
  BufferedReader reader(source);
  std::vector<std::pair<int, Bytes>> got;
  for (int k = 0; k < 3; ++k) {
    auto result = Read(reader);
    ASSERT_TRUE(result.ok()) << result.failure().message;
    got.emplace_back(result->Type, result->Body);
  }
  EXPECT_THAT(
      got, testing::ElementsAre(std::pair<int, Bytes>{3, {'a', 'b'}}, std::pair<int, Bytes>{12, {}},
                                std::pair<int, Bytes>{14, {7}}));
  // The stream ends on a packet boundary, hence the plain "EOF".
  EXPECT_EQ(Read(reader).failure().message, "EOF");
}

// The limit is inclusive: a length of 3 passes a maximum of 3.
TEST(ReadPacket, BodyAtTheLimitIsKept) {
  ScriptedSource source({0x30, 0x03, 1, 2, 3}, 4096);
  BufferedReader reader(source);
  auto result = Read(reader, {3, BodyLimit::Over::kFail});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->Body, (Bytes{1, 2, 3}));
}

TEST(ReadPacket, OverAFailLimitFailsWithoutReadingTheBody) {
  // One byte per read: what the source delivered is exactly what the reader took.
  ScriptedSource source(Filled({0x10, 0xFF, 0xFF, 0xFF, 0x7F}, 16, 0), 1);
  BufferedReader reader(source);
  auto result = Read(reader, {kMaxFirstPacketBody, BodyLimit::Over::kFail});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.failure().message, "packet too large: remaining length 268435455 exceeds 65536");
  // One type byte plus four length bytes; a sixth would mean the body had been started.
  EXPECT_EQ(source.Delivered(), 5u);
}

TEST(ReadPacket, OverADiscardLimitConsumesExactlyTheBody) {
  ScriptedSource source({0x31, 0x04, 1, 2, 3, 4, 0x30, 0x01, 9}, 4096);
  BufferedReader reader(source);
  auto over = Read(reader, {3, BodyLimit::Over::kDiscard});
  ASSERT_TRUE(over.ok());
  EXPECT_EQ(over->FirstByte, 0x31);
  EXPECT_EQ(over->RemainingLength, 4);
  EXPECT_TRUE(over->BodyDiscarded);
  EXPECT_TRUE(over->Body.empty());

  // Reads correctly only if exactly four bytes were dropped before; one more or less would shift
  // the header 0x30 0x01.
  auto next = Read(reader, {3, BodyLimit::Over::kDiscard});
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->BodyDiscarded);
  EXPECT_EQ(next->Body, Bytes{9});
}

TEST(ReadPacket, DiscardsTheLargestBodyWithoutStoringIt) {
  GeneratedSource source({0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 268435455, {0xD0, 0x00});
  BufferedReader reader(source);
  auto big = Read(reader, {1024, BodyLimit::Over::kDiscard});
  ASSERT_TRUE(big.ok()) << big.failure().message;
  EXPECT_EQ(big->RemainingLength, 268435455);
  EXPECT_TRUE(big->BodyDiscarded);
  // Capacity rather than size, since a vector that was filled and then cleared would keep its
  // allocation.
  EXPECT_EQ(big->Body.capacity(), 0u);
  auto next = Read(reader, {1024, BodyLimit::Over::kDiscard});
  ASSERT_TRUE(next.ok());
  // 0xD0 >> 4 is 13. Had the discard stopped early, a leftover zero would have been taken for the
  // first byte and given type 0.
  EXPECT_EQ(next->Type, 13);
}

TEST(ReadPacket, HugeClaimWithFewBytesFails) {
  ScriptedSource source(Filled({0x30, 0xFF, 0xFF, 0xFF, 0x7F}, 100, 1), 4096);
  BufferedReader reader(source);
  EXPECT_EQ(Read(reader).failure().message, "unexpected EOF");
}

// Reserving the requested 268435455 bytes up front would break the capacity bound. The 10000 bytes
// that did arrive stay in the output even though the read ends in an error.
TEST(BufferedReader, BodyGrowsOnlyWithArrivedBytes) {
  ScriptedSource source(Bytes(10000, 7), 4096);
  BufferedReader reader(source);
  Bytes out;
  auto ec = RunToEnd(reader.ReadInto(out, 268435455));
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(out.size(), 10000u);
  EXPECT_LT(out.capacity(), 2 * out.size() + BufferedReader::kBufferSize);
}

TEST(BufferedReader, ServesBytesFromItsBufferAndRefills) {
  ScriptedSource source({1, 2, 3, 4, 5}, 3);
  BufferedReader reader(source);
  std::uint8_t byte = 0;
  EXPECT_FALSE(reader.TakeBuffered(byte));  // nothing read yet
  EXPECT_FALSE(RunToEnd(reader.ReadByte(byte)));
  EXPECT_EQ(byte, 1);
  EXPECT_EQ(reader.Buffered(), 2u);
  // The buffer holds 2 and 3. Both are dropped, the next read brings 4 and 5, and dropping 4
  // leaves one byte.
  EXPECT_FALSE(RunToEnd(reader.Discard(3)));  // crosses into the second read
  EXPECT_EQ(reader.Buffered(), 1u);
  EXPECT_TRUE(reader.TakeBuffered(byte));
  EXPECT_EQ(byte, 5);
  EXPECT_EQ(RunToEnd(reader.ReadByte(byte)), asio::error::eof);
}

struct DecodeCase {
  Bytes bytes;
  std::uint32_t value;
  std::size_t consumed;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << testing::PrintToString(c.bytes); }

class DecodeVarIntTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeVarIntTest, Decodes) {
  auto got = DecodeVarInt(GetParam().bytes);
  EXPECT_EQ(got.value, GetParam().value);
  EXPECT_EQ(got.consumed, GetParam().consumed);
}

// Decoding reports no error: it stops at a byte without bit 7, at the fourth byte or at the end of
// the input, and consumed tells how far it got. So 0x81 0x81 gives 1 + 128 = 129 from two bytes
// although more was announced, and empty input gives 0 from 0 bytes.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DecodeVarIntTest,
    testing::Values(DecodeCase{{}, 0, 0}, DecodeCase{{0x80}, 0, 1}, DecodeCase{{0x00, 0x05}, 0, 1},
                    DecodeCase{{0x7F}, 127, 1}, DecodeCase{{0x80, 0x01}, 128, 2},
                    DecodeCase{{0xFF, 0x7F, 0x33}, 16383, 2},
                    DecodeCase{{0x80, 0x80, 0x01}, 16384, 3},
                    DecodeCase{{0x80, 0x80, 0x80, 0x01}, 2097152, 4},
                    DecodeCase{{0xFF, 0xFF, 0xFF, 0x7F}, 268435455, 4},
                    // A fourth byte with bit 7 set ends decoding with its seven bits counted.
                    DecodeCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 268435455, 4},
                    DecodeCase{{0x81, 0x81}, 129, 2}));

// The values sit on both sides of each point where the encoding grows by a byte, such as 127 and
// 128.
TEST(EncodeVarInt, EncodesBoundariesAndDecodesBack) {
  const std::pair<std::uint32_t, Bytes> cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& [value, wire] : cases) {
    Bytes out{0xAA};  // appends after what is there
    EncodeVarInt(out, value);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), wire) << value;
    EXPECT_EQ(DecodeVarInt(wire).value, value);
  }
}

// rest is what follows the identifier, and skipped counts bytes of the value without the
// identifier itself.
struct SkipCase {
  std::uint8_t identifier;
  Bytes rest;
  std::size_t skipped;
};

void PrintTo(const SkipCase& c, std::ostream* os) {
  *os << int{c.identifier} << " " << testing::PrintToString(c.rest);
}

class SkipPropertyTest : public testing::TestWithParam<SkipCase> {};

TEST_P(SkipPropertyTest, Skips) {
  EXPECT_EQ(SkipProperty(GetParam().identifier, GetParam().rest), GetParam().skipped)
      << "identifier " << int{GetParam().identifier};
}

// A result of 0 means that the identifier is not handled or its length cannot be read, as with 3
// followed by a single byte. For 8 with 0x01 0x00 the result is 2 + 256 = 258.
INSTANTIATE_TEST_SUITE_P(
    Table, SkipPropertyTest,
    testing::Values(
        SkipCase{1, {}, 1}, SkipCase{23, {}, 1}, SkipCase{25, {}, 1}, SkipCase{19, {}, 2},
        SkipCase{34, {}, 2}, SkipCase{2, {}, 4}, SkipCase{17, {}, 4},
        // Length-prefixed values: two length bytes plus the length, not held to what is left.
        SkipCase{3, {0x00, 0x05}, 7}, SkipCase{8, {0x01, 0x00}, 258}, SkipCase{9, {0x00, 0x00}, 2},
        SkipCase{18, {0xFF, 0xFF}, 65537}, SkipCase{21, {0x00, 0x01, 'x'}, 3},
        SkipCase{22, {0x00, 0x02, 1, 2}, 4}, SkipCase{31, {0x00, 0x03, 'a', 'b', 'c', 'd'}, 5},
        SkipCase{3, {0x00}, 0}, SkipCase{31, {}, 0}, SkipCase{11, {0x80, 0x01, 0x05}, 2},
        SkipCase{11, {0x81}, 1}, SkipCase{11, {}, 0},
        // Unknown here: User Property, Topic Alias (the PUBLISH parser's own), and others.
        SkipCase{38, {0x00, 0x01, 'k'}, 0}, SkipCase{35, {0x00, 0x07}, 0}, SkipCase{0, {1, 2}, 0},
        SkipCase{36, {1}, 0}, SkipCase{255, {0x00, 0x01}, 0}));

}  // namespace
}  // namespace hollenby
