// Where the files that config.xml names are found.
#pragma once

#include <filesystem>
#include <string>

namespace hollenby {

// A file named in config.xml, as the broker opens it.
struct ConfigFile {
  // The name to open (UTF-8): as written, or the path beside the executable.
  std::string path;
  // Set when the file is in neither place: the path also looked at, which a
  // failure to open `path` names.
  std::string alsoLookedIn;

  // " (also looked in <path>)", or nothing.
  std::string Note() const;
};

// A relative name is taken against the working directory when the file is
// there, and otherwise against `directory` (the executable's folder, where
// config.xml is): under a service manager the working directory is / or
// System32. Empty and absolute names, and on Windows names relative to a
// drive or to the current drive's root, stay as written.
ConfigFile ResolveConfigFile(const std::string& name, const std::filesystem::path& directory);

// A file the broker makes itself (UTF-8): a relative name is taken against
// `directory`, whatever the working directory, as the log is.
std::string OwnFile(const std::string& name, const std::filesystem::path& directory);

}  // namespace hollenby
