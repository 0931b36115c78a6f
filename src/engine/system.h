// What the service is and where it runs: the device, the system information
// record of the settings page and the diagnostics block of a feedback report.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "backup/retention.h"
#include "core/json.h"
#include "feedback/feedback.h"

namespace pelora::engine {

struct DeviceInfo {
  std::string Platform;  // the local identification's platform code
  std::string Label;     // its display name
  std::string OSName;
  std::string Arch;
  std::string Install;
  std::string Package;

  // {"platform","label","osName"?,"arch"?,"install"?,"package"?}
  core::OrderedJson ToJson() const;
};

struct SystemInfo {
  std::string Version;
  std::string Commit;
  std::string Build;     // toolchain that made the build
  std::string Platform;  // "linux/amd64"
  std::string Install;
  std::string Timezone;
  std::chrono::system_clock::time_point Now;
  std::chrono::system_clock::time_point StartedAt;
  std::int64_t Uptime = 0;  // whole seconds
  std::uint64_t HeapBytes = 0;
  int Tasks = 1;
  std::string DestRoot;
  DeviceInfo Device;
  backup::Space Disk;
  bool DiskKnown = false;
  feedback::Config Feedback;

  // {"version","commit"?,"build","platform","install","timezone","now",
  //  "startedAt","uptimeSec","heapBytes","tasks","destRoot","device","disk",
  //  "diskKnown","feedback"}
  core::OrderedJson ToJson() const;
};

// The diagnostics a feedback report may carry.
using Diagnostics = feedback::Diagnostics;

// The local device, identified on the first call only (concurrent first
// callers wait for the one identification).
DeviceInfo DetectDevice();
// The label of a platform code; an unknown code is its own label.
std::string DeviceLabel(std::string_view platform);

// "%d 天 %d 小时", "%d 小时 %d 分钟", "%d 分钟" or "不到 1 分钟".
std::string humanDuration(std::chrono::nanoseconds d);

}  // namespace pelora::engine
