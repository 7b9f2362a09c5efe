// What the process sets up for itself before anything else runs.
#pragma once

#include <cstdint>
#include <optional>

namespace hollenby {

// Also raises the soft limit on open files to the hard limit (POSIX): each
// client holds a socket, and the usual soft limit of 1,024 would refuse
// clients long before a large MaxClient.
void PrepareProcess();

// The number of files the process may hold open; none where the system sets
// no such limit on sockets (Windows).
std::optional<std::uint64_t> OpenFileLimit();

}  // namespace hollenby
