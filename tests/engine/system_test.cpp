// System information, diagnostics, device labels and the uptime text.
#include "engine/system.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/timefmt.h"
#include "engine_fixture.h"
#include "version/version.h"

namespace pelora::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineHome;

// Durations are cut down to whole units, never rounded up: 45min + 59s reads as 45 minutes. From
// one hour on, two units are shown even when the second is 0, and from one day on the minutes are
// dropped, so 400 days, 5 hours and 59 minutes ends at the 5 hours.
TEST(HumanDuration, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  const Case cases[] = {
      {0s, "不到 1 分钟"},
      {59s, "不到 1 分钟"},
      {60s, "1 分钟"},
      {45min + 59s, "45 分钟"},
      {1h, "1 小时 0 分钟"},
      {61min, "1 小时 1 分钟"},
      {23h + 59min + 59s, "23 小时 59 分钟"},
      {24h, "1 天 0 小时"},
      {25h + 30min, "1 天 1 小时"},
      {24h * 400 + 5h + 59min, "400 天 5 小时"},
  };
  for (const Case& c : cases) {
    // The failure message gives the input in seconds, since the expected text alone does not tell
    // 0s from 59s.
    EXPECT_EQ(humanDuration(c.d), c.want) << std::chrono::duration_cast<std::chrono::seconds>(c.d).count() << " s";
  }
}

// A code without a label comes back unchanged, so a new platform still shows something readable,
// and an empty code stays empty.
TEST(DeviceLabel, KnownCodesAndUnknownOnes) {
  EXPECT_EQ(DeviceLabel("raspberry"), "树莓派");
  EXPECT_EQ(DeviceLabel("synology"), "群晖 DSM");
  EXPECT_EQ(DeviceLabel("fnos"), "飞牛 fnOS");
  EXPECT_EQ(DeviceLabel("future-nas"), "future-nas");
  EXPECT_EQ(DeviceLabel(""), "");
}

// The expected label is derived from the detected platform, so the test holds on whatever machine
// runs it. The two results are compared through their JSON form.
TEST(DetectDevice, IdentifiesTheMachineOnceAndLabelsIt) {
  const DeviceInfo first = DetectDevice();
  EXPECT_FALSE(first.Platform.empty());
  EXPECT_EQ(first.Label, DeviceLabel(first.Platform));
  EXPECT_EQ(first.Arch, version::Arch());
  const DeviceInfo again = DetectDevice();
  EXPECT_EQ(again.ToJson(), first.ToJson());
}

// The comparison is on the dumped text, so it fixes the order of the keys as well as which ones
// appear.
TEST(DeviceInfo, EmptyFieldsAreLeftOutOfTheJson) {
  DeviceInfo d;
  d.Platform = "linux";
  d.Label = "Linux";
  EXPECT_EQ(core::DumpJson(d.ToJson()), R"({"platform":"linux","label":"Linux"})");
  d.OSName = "Debian GNU/Linux 12 (bookworm)";
  d.Arch = "amd64";
  d.Install = "deb";
  d.Package = "deb";
  EXPECT_EQ(core::DumpJson(d.ToJson()),
            R"j({"platform":"linux","label":"Linux","osName":"Debian GNU/Linux 12 (bookworm)","arch":"amd64",)j"
            R"j("install":"deb","package":"deb"})j");
}

TEST(SystemInfo, DescribesTheRunningService) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  const SystemInfo info = e->SystemInfo();

  EXPECT_EQ(info.Version, version::kVersion);
  EXPECT_EQ(info.Platform, version::Target());
  EXPECT_EQ(info.Install, version::InstallMethod());
  EXPECT_FALSE(info.Build.empty());
  EXPECT_FALSE(info.Timezone.empty());
  EXPECT_EQ(info.StartedAt, e->StartedAt());
  // The upper bound leaves a few seconds of slack for a slow machine between opening the engine
  // and asking for the information.
  EXPECT_GE(info.Uptime, 0);
  EXPECT_LE(info.Uptime, 5);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer replaces the C library's allocator, whose figures then stay 0.
  EXPECT_GT(info.HeapBytes, 0u);
#endif
  EXPECT_GE(info.Tasks, 1);
  EXPECT_EQ(info.DestRoot, e->DestRoot());
  EXPECT_EQ(info.Device.ToJson(), DetectDevice().ToJson());
  // The backup folder does not exist yet: its nearest existing parent's
  // volume is reported.
  EXPECT_TRUE(info.DiskKnown);
  EXPECT_GT(info.Disk.Total, 0);

  const core::OrderedJson j = info.ToJson();
  std::vector<std::string> keys;
  // OrderedJson iterates in insertion order, so comparing the collected keys also checks their
  // sequence.
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  std::vector<std::string> want = {"version", "commit",    "build",     "platform",  "install", "timezone",
                                   "now",     "startedAt", "uptimeSec", "heapBytes", "tasks",   "destRoot",
                                   "device",  "disk",      "diskKnown", "feedback"};
  // The commit key is left out of the JSON when the build has none; it is the second expected key,
  // hence begin() + 1.
  if (info.Commit.empty()) want.erase(want.begin() + 1);
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(core::ParseRFC3339(j["now"].get<std::string>()));
  EXPECT_EQ(j["disk"].size(), 2u);
}

TEST(SystemInfo, TimezoneComesFromTZ) {
  const char* old = std::getenv("TZ");
  // The value is copied before TZ is changed, because setenv may invalidate the pointer getenv
  // returned. After that, the old pointer only tells whether the variable was set at all, so an
  // empty TZ is restored as empty and not removed.
  const std::string saved = old ? old : "";
  ::setenv("TZ", ":Asia/Shanghai", 1);
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  // The leading colon that POSIX allows in TZ is not part of the reported zone name.
  EXPECT_EQ(e->SystemInfo().Timezone, "Asia/Shanghai");
  // The engine is destroyed before TZ is put back, as changing the environment is not safe while
  // another thread may read it.
  e.reset();
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

TEST(SystemInfo, UnreadableVolumeLeavesDiskUnknown) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  // Accepted while it is a folder, then turned into a file: the backup
  // folder's path now runs through a file, which no volume query survives.
  const fs::path parent = home.dir / "volume";
  fs::create_directories(parent);
  store::Settings s = e->Settings();
  s.DestRoot = (parent / "backups").string();
  ASSERT_TRUE(e->SaveSettings(s));
  // This remove deletes a directory only when it is empty and throws otherwise, so it relies on
  // saving the settings not having created the backups folder inside.
  fs::remove(parent);
  testutil::WriteFile(parent, "not a folder");

  const SystemInfo info = e->SystemInfo();
  EXPECT_FALSE(info.DiskKnown);
  EXPECT_EQ(info.Disk.Free, 0);
  EXPECT_EQ(info.Disk.Total, 0);
  // The configured folder is still reported when its volume cannot be queried.
  EXPECT_EQ(info.DestRoot, s.DestRoot);
}

TEST(Diagnostics, SummarisesSettingsAndRecords) {
  EngineHome home;
  auto e = home.open();
  ASSERT_TRUE(e);
  const std::int64_t serverID = testing::addPlainServer(*e);
  // The jobs have no targets and are not triggered; only their records matter for the count.
  testing::addJob(*e, serverID, "a", {});
  testing::addJob(*e, serverID, "b", {});
  store::Settings s = e->Settings();
  s.MaxParallel = 5;
  s.Verify = false;
  ASSERT_TRUE(e->SaveSettings(s));

  const Diagnostics d = e->Diagnostics();
  const SystemInfo info = e->SystemInfo();
  // Expected texts are built from SystemInfo instead of literals, so they hold for any build and
  // platform.
  EXPECT_EQ(d.Version, info.Version + " (" + info.Platform + ")");
  EXPECT_EQ(d.Install, info.Install);
  EXPECT_EQ(d.Platform, info.Platform + ", " + info.Build);
  EXPECT_EQ(d.Uptime, "不到 1 分钟");
  EXPECT_EQ(d.Servers, 1);
  EXPECT_EQ(d.Jobs, 2);
  EXPECT_EQ(d.MaxParallel, 5);
  EXPECT_FALSE(d.Verify);

  const core::OrderedJson j = d.ToJson();
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "install", "platform", "uptime", "servers", "jobs",
                                            "maxParallel", "verify"}));
}

}  // namespace
}  // namespace pelora::engine
