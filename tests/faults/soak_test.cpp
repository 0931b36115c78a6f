// Two hundred runs of a small job in a row: the service's memory and open
// file descriptors settle after the first few runs instead of growing with
// every run.

#include <dirent.h>

#include <iostream>

#include "service.h"

namespace pelora::faults {
namespace {

namespace fs = std::filesystem;

// One sample of a process's memory and open descriptors. Both start at 0, so a figure that could
// not be read stays 0.
struct Footprint {
  long rssKiB = 0;
  long fds = 0;
};

Footprint footprintOf(pid_t pid) {
  Footprint f;
  const std::string proc = "/proc/" + std::to_string(pid);
  // The line looks like "VmRSS:   41234 kB": stol skips the blanks after the colon and stops at
  // the unit.
  for (const auto& line : core::Split(testutil::ReadFile(proc + "/status"), "\n")) {
    if (line.starts_with("VmRSS:")) f.rssKiB = std::stol(line.substr(6));
  }
  // Each entry of /proc/<pid>/fd is one open descriptor; "." and ".." are skipped. The descriptor
  // opendir takes belongs to the test process, so it does not raise the service's count.
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++f.fds;
    }
    ::closedir(d);
  }
  return f;
}

TEST_F(ServiceTest, TwoHundredRunsKeepMemoryAndDescriptorsFlat) {
  OwnSshd sshd(home.path() / "sshd");
  ASSERT_TRUE(sshd.ok());
  const fs::path www = home.path() / "www";
  fs::create_directories(www / "css");
  testutil::WriteFile(www / "index.html", std::string(20000, 'x'));
  testutil::WriteFile(www / "css" / "site.css", "body{}");
  ASSERT_TRUE(shell("chmod -R a+rX '" + www.string() + "'"));
  const auto job =
      addJob(addServer(sshd.ServerBody("web")), {{{"kind", "site"}, {"name", "www"}, {"path", www.string()}}});

  Footprint tenth;
  for (int i = 1; i <= 200; ++i) {
    auto view = api.WaitFinished(api.Run(job));
    ASSERT_EQ(view["run"]["status"], "success") << "run " << i << ": " << view.dump();
    // Sampled once the run has finished, so both samples describe an idle service.
    if (i == 10) tenth = footprintOf(svc.Pid());
  }
  const Footprint last = footprintOf(svc.Pid());
  std::cout << "after run 10: " << tenth.rssKiB << " KiB, " << tenth.fds
            << " descriptors; after run 200: " << last.rssKiB << " KiB, " << last.fds << " descriptors\n";
  // A sanitizer holds on to freed memory, so only the memory bound is skipped; the descriptor
  // bound stays.
  if (!testutil::kMemorySanitized) {
    EXPECT_LE(std::abs(last.rssKiB - tenth.rssKiB), tenth.rssKiB / 10)
        << "RSS " << tenth.rssKiB << " KiB after the tenth run, " << last.rssKiB << " KiB after the last";
  }
  // Integer division: 25 descriptors allow a drift of 2, while 8 would allow 0 and are raised to
  // 1.
  EXPECT_LE(std::abs(last.fds - tenth.fds), std::max(1L, tenth.fds / 10))
      << tenth.fds << " descriptors after the tenth run, " << last.fds << " after the last";
  EXPECT_EQ(filesNamed(backups(), "").size(), 3u) << "keepCount 3";
}

}  // namespace
}  // namespace pelora::faults
