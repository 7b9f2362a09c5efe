#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <csignal>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/process.h"

namespace hollenby {

void PrepareProcess() {
#if defined(__GLIBC__)
  // glibc gives busy threads arenas of their own, up to eight per core, and
  // one arena's free memory serves no other: after each burst (a backlog
  // drained after an outage) the process would keep the size the burst took.
  // Two arenas keep it near what it uses; each thread's own cache keeps
  // small allocations off the arenas' locks. MALLOC_ARENA_MAX still decides.
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
#endif
  // OpenSSL writes to client sockets with write(2): a client that has gone
  // away must not end the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

#ifdef __linux__
  // A core dump or a debugger attached by the same user would show the
  // client secret, the bearer token and the passwords.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif

  // A failure leaves the limit as it was; OpenFileLimit tells.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::optional<std::uint64_t> OpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(files.rlim_cur);
}

}  // namespace hollenby
