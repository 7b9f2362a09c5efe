// The third-party MQTT clients the tests run: where their scripts live, the
// Python they run under, and MQTT.js, installed once per lock file into the
// build tree.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "harness.h"

namespace hollenby::test {

// The clients' scripts live beside this directory in the source tree.
inline const std::filesystem::path kInteropDir =
    std::filesystem::path(__FILE__).parent_path().parent_path() / "interop";
// Debian's interpreter, which python3-paho-mqtt is installed for; a python3
// earlier on PATH may be another one without it.
inline const std::filesystem::path kDebianPython = "/usr/bin/python3";

namespace interop {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::optional<fs::path> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    dirs = colon == dirs.npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

inline std::uint64_t Fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

// ---- MQTT.js, installed once per lock file into the build tree ------------

struct NodeInstall {
  fs::path node;
  fs::path modules;  // for NODE_PATH
};

// Runs `npm ci` in a fresh staging directory and renames it into place, so
// tests running at the same time never see a half-made install: the first
// rename wins and the others drop their copy.
inline testing::AssertionResult InstallMqttJs(const fs::path& target, const fs::path& npm) {
  fs::path staging = target.parent_path() / ("staging-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } cleanup{staging};
  for (const char* name : {"package.json", "package-lock.json"}) {
    fs::copy_file(kInteropDir / name, staging / name);
  }
  SpawnOptions spawn;
  spawn.program = npm;
  spawn.args = {"ci",        "--ignore-scripts", "--no-audit",
                "--no-fund", "--prefer-offline", "--loglevel=error"};
  spawn.workingDir = staging;
  spawn.stdoutFile = staging / "npm.out";
  spawn.stderrFile = staging / "npm.err";
  auto npmRun = ChildProcess::Spawn(spawn);
  if (!npmRun) return testing::AssertionFailure() << npmRun.failure().message;
  auto status = npmRun->WaitExit(150s);
  if (!status) {
    npmRun->Stop();
    return testing::AssertionFailure() << "npm ci did not finish within 150 s";
  }
  if (*status != ExitStatus::Exited(0)) {
    return testing::AssertionFailure() << "npm ci ended with " << *status << ":\n"
                                       << ReadFileText(staging / "npm.err");
  }
  if (::rename(staging.c_str(), target.c_str()) != 0 && errno != EEXIST && errno != ENOTEMPTY) {
    return testing::AssertionFailure()
           << "rename " << staging << " to " << target << ": " << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

inline testing::AssertionResult EnsureMqttJs(NodeInstall& out) {
  static std::optional<NodeInstall> installed;
  if (installed) {
    out = *installed;
    return testing::AssertionSuccess();
  }
  auto node = FindProgram("node");
  auto npm = FindProgram("npm");
  if (!node || !npm) {
    return testing::AssertionFailure() << "node or npm is not on PATH (scripts/setup.sh installs "
                                          "them)";
  }
  std::string lock = ReadFileText(kInteropDir / "package-lock.json");
  if (lock.empty())
    return testing::AssertionFailure() << "no " << kInteropDir / "package-lock.json";
  char name[32];
  std::snprintf(name, sizeof name, "%016llx",
                static_cast<unsigned long long>(
                    Fnv1a(ReadFileText(kInteropDir / "package.json"), Fnv1a(lock))));
  fs::path root = fs::read_symlink("/proc/self/exe").parent_path() / "interop-node";
  fs::path target = root / name;
  if (!fs::exists(target / "node_modules" / "mqtt" / "package.json")) {
    fs::create_directories(root);
    if (auto ok = InstallMqttJs(target, *npm); !ok) return ok;
    if (!fs::exists(target / "node_modules" / "mqtt" / "package.json")) {
      return testing::AssertionFailure() << target << " holds no MQTT.js; remove it to reinstall";
    }
  }
  installed = NodeInstall{*node, target / "node_modules"};
  out = *installed;
  return testing::AssertionSuccess();
}

}  // namespace interop

using interop::EnsureMqttJs;
using interop::FindProgram;
using interop::NodeInstall;

}  // namespace hollenby::test
