// Small file-system helpers shared by the modules that create folders and files.

#include "core/fsutil.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>

namespace pelora::core {

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    if (auto parent = MkdirAll(path.substr(0, start - 1), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int e = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, e));
  }
  return {};
}

bool IsAbsDir(std::string_view path) {
  return !path.empty() && (path.front() == '/' || std::filesystem::path(path).is_absolute());
}

}  // namespace pelora::core
