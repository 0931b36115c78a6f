// Small file-system helpers shared by the modules that create folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::core {

// Creates `path` and its missing parents with `mode` (before the umask). An
// existing folder is fine, also one another thread made meanwhile; anything
// else in the way is "not a directory". Errors: "mkdir <path>: <reason>".
Status MkdirAll(const std::string& path, mode_t mode);

// A folder path the service accepts as absolute: absolute by this host's
// rules, or beginning with "/" (a Linux path typed on any host, since the
// folders named in settings and jobs often lie on a managed Linux server).
bool IsAbsDir(std::string_view path);

}  // namespace pelora::core
