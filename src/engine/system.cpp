// What the service is and where it runs.

#include "engine/system.h"

#include <fmt/format.h>
#include <malloc.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/timefmt.h"
#include "engine/engine.h"
#include "hostos/hostos.h"
#include "version/version.h"

namespace pelora::engine {

namespace {

// The toolchain that made this build.
std::string buildToolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

// Heap bytes in use: the allocator's arena allocations plus its mmap'd
// blocks (large allocations bypass the arenas).
std::uint64_t heapBytesInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return static_cast<std::uint64_t>(mi.uordblks) + static_cast<std::uint64_t>(mi.hblkhd);
}

// The process's live threads, at least 1 (this one).
int liveThreads() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n > 0 ? n : 1;
}

// The name of the local time zone: TZ when set (the C library honours it
// first), else the zone /etc/localtime links to, else the abbreviation the C
// library settled on.
std::string timezoneName() {
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    return name.empty() ? "UTC" : std::string(name);
  }
  std::error_code ec;
  const std::string target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (!ec) {
    constexpr std::string_view kZoneinfo = "zoneinfo/";
    if (auto pos = target.find(kZoneinfo); pos != std::string::npos) return target.substr(pos + kZoneinfo.size());
  }
  ::tzset();
  return tzname[0];
}

}  // namespace

core::OrderedJson DeviceInfo::ToJson() const {
  core::OrderedJson j;
  j["platform"] = Platform;
  j["label"] = Label;
  if (!OSName.empty()) j["osName"] = OSName;
  if (!Arch.empty()) j["arch"] = Arch;
  if (!Install.empty()) j["install"] = Install;
  if (!Package.empty()) j["package"] = Package;
  return j;
}

core::OrderedJson SystemInfo::ToJson() const {
  core::OrderedJson j;
  j["version"] = Version;
  if (!Commit.empty()) j["commit"] = Commit;
  j["build"] = Build;
  j["platform"] = Platform;
  j["install"] = Install;
  j["timezone"] = Timezone;
  j["now"] = core::FormatRFC3339Nano(Now);
  j["startedAt"] = core::FormatRFC3339Nano(StartedAt);
  j["uptimeSec"] = Uptime;
  j["heapBytes"] = HeapBytes;
  j["tasks"] = Tasks;
  j["destRoot"] = DestRoot;
  j["device"] = Device.ToJson();
  j["disk"] = Disk.ToJson();
  j["diskKnown"] = DiskKnown;
  j["feedback"] = Feedback.ToJson();
  return j;
}

DeviceInfo DetectDevice() {
  // A function-local static: the first caller identifies the machine, any
  // caller arriving meanwhile waits for that one result.
  static const DeviceInfo device = [] {
    const hostos::Info info = hostos::DetectHost();
    DeviceInfo d;
    d.Platform = info.Platform;
    d.Label = DeviceLabel(info.Platform);
    d.OSName = info.Name;
    d.Arch = info.Arch;
    d.Install = info.Install;
    d.Package = info.PackageKind;
    return d;
  }();
  return device;
}

// The same table names platforms wherever they are shown.
std::string DeviceLabel(std::string_view platform) { return hostos::PlatformName(platform); }

std::string humanDuration(std::chrono::nanoseconds d) {
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(d).count();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  if (hours >= 24) return fmt::format("{} 天 {} 小时", hours / 24, hours % 24);
  if (hours == 0) return minutes == 0 ? "不到 1 分钟" : fmt::format("{} 分钟", minutes);
  return fmt::format("{} 小时 {} 分钟", hours, minutes);
}

SystemInfo Engine::SystemInfo() {
  engine::SystemInfo info;
  info.HeapBytes = heapBytesInUse();
  info.Tasks = liveThreads();
  info.Now = std::chrono::system_clock::now();
  info.Timezone = timezoneName();
  info.StartedAt = startedAt_;
  info.Uptime = std::chrono::duration_cast<std::chrono::seconds>(info.Now - startedAt_).count();
  info.DestRoot = DestRoot();
  info.Device = DetectDevice();
  info.Version = version::kVersion;
  info.Commit = version::Commit();
  info.Build = buildToolchain();
  info.Platform = version::Target();
  info.Install = version::InstallMethod();
  if (auto disk = backup::DiskSpace(info.DestRoot)) {
    info.Disk = *disk;
    info.DiskKnown = true;
  }
  info.Feedback = FeedbackSender().Config();
  return info;
}

Diagnostics Engine::Diagnostics() {
  const engine::SystemInfo info = SystemInfo();
  const store::Settings settings = Settings();
  engine::Diagnostics d;
  d.Version = info.Version + " (" + info.Platform + ")";
  d.Install = info.Install;
  d.Platform = info.Platform + ", " + info.Build;
  d.Uptime = humanDuration(std::chrono::system_clock::now() - startedAt_);
  if (auto servers = db_->ListServers()) d.Servers = static_cast<int>(servers->size());
  if (auto jobs = db_->ListJobs()) d.Jobs = static_cast<int>(jobs->size());
  d.MaxParallel = settings.MaxParallel;
  d.Verify = settings.Verify;
  return d;
}

}  // namespace pelora::engine
