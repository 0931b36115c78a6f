// Lexical path handling for both path forms the backup-folder rules meet.
//
// The service runs on Linux, Windows and NAS systems, and an administrator
// may type a Windows folder into the browser of a Linux host (or the other
// way round). These functions therefore read a path in the form it is
// written in, whatever the host: a drive letter ("C:") or a leading
// backslash marks the Windows form (both "\" and "/" separate, names compare
// without regard to case); everything else is the slash form of Unix
// systems, where a backslash is an ordinary character. They never touch the
// file system. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::safedir {

enum class PathStyle { kSlash, kWindows };

// The form `path` is written in (see above).
PathStyle StyleOf(std::string_view path);

// Length of the Windows volume name that starts `path`: 2 for a drive
// letter and colon ("C:"), the length of "\\host\share" for a UNC prefix
// (either separator), 0 otherwise.
std::size_t WindowsVolumeNameLen(std::string_view path);

// True for a drive letter, a colon and a separator ("C:\", "d:/x").
bool IsDriveAbsolute(std::string_view path);

// A path taken apart after lexical cleaning.
struct CleanedPath {
  std::string volume;              // Windows form only: "C:" or "\\host\share"
  bool rooted = false;             // a separator follows the volume
  std::vector<std::string> names;  // no "." and no empty names; ".." only leading, never when rooted
};
CleanedPath ParseClean(std::string_view path, PathStyle style);

// The shortest lexically equal path: repeated separators collapsed, "."
// dropped, ".." resolved against the preceding name and never above a root;
// "." for an empty result. In the Windows form the volume name is kept and
// every separator becomes a backslash.
std::string CleanPath(std::string_view path, PathStyle style);
inline std::string CleanPath(std::string_view path) { return CleanPath(path, StyleOf(path)); }

}  // namespace pelora::safedir
