// Request bodies in gzip form, for a slow or metered uplink: telemetry JSON
// repeats its keys, units and flags in every event.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace hollenby {

// Smaller bodies go as they are: below about a kilobyte gzip saves a few
// hundred bytes at most, while its 18 bytes of framing and the header stay.
inline constexpr std::size_t kGzipFromBytes = 1024;

// The whole body as one gzip member (RFC 1952), at libdeflate's fastest
// level. Fails only when no compressor could be made (memory).
Result<std::string> GzipBody(std::string_view body);

}  // namespace hollenby
