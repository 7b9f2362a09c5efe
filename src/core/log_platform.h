// What the process log needs of the platform; one file per platform.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/log.h"

namespace hollenby::logdetail {

using Handle = LogFile::Handle;

Handle StandardError();
Handle StandardOutput();
// A short write is continued; false when the whole could not be written.
bool WriteAll(Handle handle, std::string_view data);
// Appending, created with mode 0644. Others may read and write it meanwhile,
// and it may be renamed while open.
Handle OpenAppend(const std::filesystem::path& name, std::error_code& error);
void Close(Handle handle);
// The size now; 0 when it cannot be told.
std::uint64_t FileSize(Handle handle);

enum class Moved : std::uint8_t { kDone, kNothingThere, kFailed };
// Renames, replacing what `to` names; also a file open for writing.
Moved MoveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                    std::error_code& error);
std::tm LocalTime(std::time_t second);

}  // namespace hollenby::logdetail
