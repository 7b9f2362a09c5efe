#include "cloud/gzip_body.h"

#include <libdeflate.h>

#include <memory>

namespace hollenby {

namespace {

// Level 1: about three times the speed of level 6 for a fifth more bytes,
// and a batch is compressed on an io thread.
constexpr int kLevel = 1;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One per thread: a compressor is not shared, and making one costs more than
// compressing a small body.
libdeflate_compressor* ThreadCompressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  if (!compressor) compressor.reset(libdeflate_alloc_compressor(kLevel));
  return compressor.get();
}

}  // namespace

Result<std::string> GzipBody(std::string_view body) {
  libdeflate_compressor* compressor = ThreadCompressor();
  if (compressor == nullptr) return Failure{"gzip: out of memory"};
  std::string out;
  out.resize(libdeflate_gzip_compress_bound(compressor, body.size()));
  const std::size_t n =
      libdeflate_gzip_compress(compressor, body.data(), body.size(), out.data(), out.size());
  // The bound is libdeflate's own worst case, so the output always fits.
  if (n == 0) return Failure{"gzip: output larger than its bound"};
  out.resize(n);
  return out;
}

}  // namespace hollenby
