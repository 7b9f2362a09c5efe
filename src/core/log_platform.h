// What the process log needs of the platform; one file per platform.
#pragma once

#include <ctime>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/log.h"

namespace hollenby::logdetail {

using Handle = LogFile::Handle;

Handle StandardError();
Handle StandardOutput();
// Failed writes are ignored; a short write is continued.
void WriteAll(Handle handle, std::string_view data);
// Appending, shared for reading and writing, created with mode 0644.
Handle OpenAppend(const std::filesystem::path& name, std::error_code& error);
void Close(Handle handle);
std::tm LocalTime(std::time_t second);

}  // namespace hollenby::logdetail
