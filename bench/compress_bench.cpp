// Request body compression: libdeflate against zlib at the levels that
// matter, on a queued batch of telemetry (10,000 events of about 200 bytes,
// sources, units and flags mixed) and on a body at the 1 KiB threshold.
// Prints the ratio (counter "ratio") and the rate of input bytes.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// The generator is seeded with a constant, so repeated runs of one build compress the same bytes
// and both libraries meet the same input. Zero events would give "[]".
std::string Telemetry(std::size_t events) {
  std::mt19937 rng(7);
  const char* units[] = {"degC", "bar", "m3/h", "kW", "rpm"};
  const char* quality[] = {"Good", "Good", "Good", "Uncertain", "Bad"};
  std::string body = "[";
  long long ms = 1798761600000LL;
  char event[512];
  for (std::size_t i = 0; i < events; ++i) {
    if (i) body.push_back(',');
    // The clock moves on by 0 to 49 ms per event. It starts at midnight, and 10,000 events add at
    // most 490 s, so the date fixed in the format string stays right.
    ms += rng() % 50;
    const int line = static_cast<int>(rng() % 8), pump = static_cast<int>(rng() % 40);
    const double value = std::uniform_real_distribution<double>(0, 500)(rng);
    std::snprintf(event, sizeof event,
                  "{\"Timestamp\":\"2027-01-01T%02lld:%02lld:%02lld.%03lldZ\",\"Value\":%.4f,"
                  "\"Quality\":\"%s\",\"Unit\":\"%s\",\"Source\":\"plant-07/line-%d/pump-%02d/"
                  "sensor\",\"SourceTimestamp\":\"2027-01-01T%02lld:%02lld:%02lld.%03lldZ\"}",
                  (ms / 3600000) % 24, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000, value,
                  quality[rng() % 5], units[rng() % 5], line, pump, (ms / 3600000) % 24,
                  (ms / 60000) % 60, (ms / 1000) % 60, (ms + 997) % 1000);
    body += event;
  }
  body.push_back(']');
  return body;
}

// Both bodies are built on the first call and then kept, and the benchmarks call this before their
// timed loop, so generating the text is not measured.
const std::string& Body(bool batch) {
  static const std::string big = Telemetry(10000);
  static const std::string small = [] {
    std::string s = Telemetry(6);
    // Six events come to slightly more than 1024 bytes, so this cuts the text and adds no zero
    // padding. The body ends in the middle of an event, which a compressor does not mind.
    s.resize(1024);
    return s;
  }();
  return batch ? big : small;
}

// The rate counts uncompressed bytes. A ratio above 1 means the output shrank: 2,000,000 bytes in
// and 200,000 out give 10.
void Report(benchmark::State& state, std::size_t in, std::size_t out) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in));
  state.counters["in"] = static_cast<double>(in);
  state.counters["out"] = static_cast<double>(out);
  state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

void Libdeflate(benchmark::State& state) {
  const std::string& in = Body(state.range(1) != 0);
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(0)));
  // The bound covers the worst case for this size, so the call in the loop cannot return 0 for
  // want of room.
  std::vector<char> out(libdeflate_gzip_compress_bound(c, in.size()));
  std::size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_gzip_compress(c, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
  }
  libdeflate_free_compressor(c);
  Report(state, in.size(), n);
}

void Zlib(benchmark::State& state) {
  const std::string& in = Body(state.range(1) != 0);
  // compressBound allows for the zlib wrapper; the extra 32 bytes cover the larger gzip header and
  // trailer, so one deflate call can finish the stream.
  std::vector<unsigned char> out(compressBound(static_cast<uLong>(in.size())) + 32);
  std::size_t n = 0;
  for (auto _ : state) {
    z_stream z{};
    // Setup and teardown are inside the timed loop, one stream per body. Adding 16 to the window
    // bits 15 selects the gzip format, matching the libdeflate run.
    deflateInit2(&z, static_cast<int>(state.range(0)), Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    n = z.total_out;
    deflateEnd(&z);
    benchmark::DoNotOptimize(n);
  }
  Report(state, in.size(), n);
}

// Arguments: level, and 1 for the batch, 0 for the 1 KiB body.
BENCHMARK(Libdeflate)->ArgsProduct({{1, 6}, {1, 0}});
BENCHMARK(Zlib)->ArgsProduct({{1, 6}, {1, 0}});

}  // namespace

BENCHMARK_MAIN();
