// The pieces of the backup-folder rules, exposed for tests. Callers outside
// safedir use CheckRoot and Contains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelora::safedir {

// The folder rules applied to one already cleaned path (first decision wins).
core::Status checkComponents(std::string_view path, std::string_view dataDir);

// The names of a path: backslashes read as slashes, one leading slash or a
// drive prefix ("C:" and one slash after it) dropped, empty and "." names
// left out.
std::vector<std::string> splitPath(std::string_view path);

// True for names of whole volumes or disks: volume1, vol2, share3, disk1,
// nvme0n1, md127, sda1 (case-insensitive).
bool isVolumeName(std::string_view name);

}  // namespace pelora::safedir
