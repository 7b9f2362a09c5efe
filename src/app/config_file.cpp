#include "app/config_file.h"

#include <system_error>

namespace hollenby {

namespace {

namespace fs = std::filesystem;

// Names in config.xml are UTF-8, also where the narrow encoding is not.
fs::path FromUtf8(const std::string& name) {
  return fs::path(std::u8string(name.begin(), name.end()));
}

std::string ToUtf8(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Only a file that is certainly absent sends the search on: one that cannot
// be checked is opened there, so that its own failure is the one reported.
bool MayBeThere(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) || ec;
}

}  // namespace

std::string ConfigFile::Note() const {
  return alsoLookedIn.empty() ? std::string() : " (also looked in " + alsoLookedIn + ")";
}

ConfigFile ResolveConfigFile(const std::string& name, const fs::path& directory) {
  const fs::path written = FromUtf8(name);
  if (name.empty() || written.has_root_path() || MayBeThere(written)) return {name, {}};
  const fs::path beside = (directory / written).make_preferred();
  std::error_code ec;
  const fs::path here = fs::absolute(written, ec);
  // Started in the executable's folder, both places are one.
  if (!ec && here.lexically_normal() == beside.lexically_normal()) return {name, {}};
  if (MayBeThere(beside)) return {ToUtf8(beside), {}};
  return {name, ToUtf8(beside)};
}

std::string OwnFile(const std::string& name, const fs::path& directory) {
  const fs::path written = FromUtf8(name);
  if (written.has_root_path()) return name;
  return ToUtf8((directory / written).make_preferred());
}

}  // namespace hollenby
