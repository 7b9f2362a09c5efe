// A fresh directory of its own for each test, removed with everything in it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace hollenby::test {

class TempDir {
 public:
  // Created under $TMPDIR (or /tmp) with mode 0700; throws std::system_error
  // if no directory can be made.
  TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

  // Writes (replacing) a file below the directory and returns its path.
  std::filesystem::path WriteFile(const std::filesystem::path& name, std::string_view text) const;

 private:
  void Remove() noexcept;
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
std::string ReadFileText(const std::filesystem::path& file);

// Writes (replacing) a file; throws std::system_error on failure.
void WriteFileText(const std::filesystem::path& file, std::string_view text);

}  // namespace hollenby::test
