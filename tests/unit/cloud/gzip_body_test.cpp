// The compressor of request bodies, and which data requests it is used for.
// Portable: it also runs in the Windows build, under Wine.
#include "cloud/gzip_body.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "cloud/upload.h"

namespace hollenby {
namespace {

using ::testing::Contains;
using ::testing::Not;

struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// What one gzip member inflates to; it must fill the whole input.
std::string Gunzip(const std::string& gz, std::size_t size) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> d(libdeflate_alloc_decompressor());
  std::string out(size, '\0');
  std::size_t inUsed = 0, outUsed = 0;
  const auto rc = libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), out.data(),
                                                out.size(), &inUsed, &outUsed);
  EXPECT_EQ(rc, LIBDEFLATE_SUCCESS);
  EXPECT_EQ(inUsed, gz.size()) << "bytes after the gzip member";
  out.resize(outUsed);
  return out;
}

std::string Telemetry(int events) {
  std::string body = "[";
  for (int i = 0; i < events; ++i) {
    if (i) body += ',';
    body += R"({"Timestamp":"2027-01-01T00:00:)" + std::to_string(10 + i % 50) +
            R"(.125Z","Value":)" + std::to_string(20.5 + i) +
            R"(,"Quality":"Good","Unit":"degC","Source":"plant-07/line-3/pump-12"})";
  }
  return body + "]";
}

std::string AllBytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return s;
}

struct RoundTrip {
  const char* name;
  std::string body;
};

class GzipRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(GzipRoundTrip, InflatesToTheSameBytes) {
  const std::string& body = GetParam().body;
  auto gz = GzipBody(body);
  ASSERT_TRUE(gz) << gz.failure().message;
  ASSERT_GE(gz->size(), 18u);  // header and trailer of RFC 1952
  EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
  EXPECT_EQ(Gunzip(*gz, body.size()), body);
}

INSTANTIATE_TEST_SUITE_P(Bodies, GzipRoundTrip,
                         ::testing::Values(RoundTrip{"Empty", ""}, RoundTrip{"Brackets", "[]"},
                                           RoundTrip{"Telemetry", Telemetry(2000)},
                                           RoundTrip{
                                               "NonAscii",
                                               "[\"Temp\xc3\xa9rature \xe6\xb8\xa9\xe5\xba\xa6 "
                                               "\xf0\x9f\x8c\xa1\",\"\xc2\xb0"
                                               "C\"]"},
                                           RoundTrip{"BinaryBytes", AllBytes(70000)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Telemetry is what it is for: a batch shrinks to well under a quarter.
TEST(GzipBody, TelemetryShrinksToUnderAQuarter) {
  const std::string body = Telemetry(5000);
  auto gz = GzipBody(body);
  ASSERT_TRUE(gz);
  EXPECT_LT(gz->size() * 4, body.size()) << gz->size() << " of " << body.size();
}

// DataRequest decides: gzip from the threshold on, with its header; below
// it, or with compression off, the body and headers as they always were.
struct Threshold {
  const char* name;
  BodyCompression compression;
  std::size_t size;
  bool compressed;
};

class DataRequestBody : public ::testing::TestWithParam<Threshold> {};

TEST_P(DataRequestBody, GzipFromTheThresholdOn) {
  const Threshold& t = GetParam();
  ConnectConfig connect;
  connect.Compression = t.compression;
  TokenCache token;
  token.BearerToken = "tok";
  std::string body = "[" + std::string(t.size - 2, 'x') + "]";
  asio::io_context io;
  auto future =
      asio::co_spawn(io, DataRequest(connect, token, "plant.temp", body), asio::use_future);
  io.run();
  const HttpRequest request = future.get();
  ASSERT_FALSE(request.headers.empty());
  EXPECT_EQ(request.headers.front(), "Content-Type: application/json");
  EXPECT_EQ(request.headers.back(), "Authorization: Bearer tok");
  if (t.compressed) {
    EXPECT_THAT(request.headers, Contains("Content-Encoding: gzip"));
    EXPECT_EQ(request.headers.size(), 3u);
    EXPECT_EQ(Gunzip(request.body, body.size()), body);
  } else {
    EXPECT_THAT(request.headers, Not(Contains("Content-Encoding: gzip")));
    EXPECT_EQ(request.headers.size(), 2u);
    EXPECT_EQ(request.body, body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DataRequestBody,
    ::testing::Values(Threshold{"OffLarge", BodyCompression::kNone, 100000, false},
                      Threshold{"JustBelow", BodyCompression::kGzip, kGzipFromBytes - 1, false},
                      Threshold{"Exactly", BodyCompression::kGzip, kGzipFromBytes, true},
                      Threshold{"JustAbove", BodyCompression::kGzip, kGzipFromBytes + 1, true},
                      Threshold{"Tiny", BodyCompression::kGzip, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hollenby
