// The usage walk of the backup folder against `du -s` on the same tree.
//
//   usage_bench --dir DIR [--files N] [--folders N] [--rounds N]
//
// Builds DIR/tree: N files (default 100,000) spread over about --folders
// folders laid out as the backup folder is (server/job/kind/object), with
// sizes between 0 and 64 KiB set by truncation (sparse, so the tree costs no
// space). After one warm-up of each, alternates --rounds timings of
// Browser::Usage (in this process) and of `du -s` (a child process; its
// start-up cost, measured on an empty folder, is printed beside it).
// Last line: usage_ratio=R files=N, R being our median over du's median.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/files.h"

using namespace pelora;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "usage_bench: %s\n", what.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void buildTree(const std::filesystem::path& tree, int files, int folders) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<off_t> size(0, 64 * 1024);
  int perFolder = (files + folders - 1) / folders;
  int made = 0;
  for (int f = 0; made < files; ++f) {
    // server/job/kind/object, ten jobs per server.
    auto dir = tree / ("server-" + std::to_string(f / 10)) / ("job-" + std::to_string(f % 10)) /
               (f % 2 ? "site" : "database") / ("object-" + std::to_string(f));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < perFolder && made < files; ++i, ++made) {
      auto p = dir / ("item_20240131_" + std::to_string(100000 + i) + (f % 2 ? ".tar.gz" : ".sql.gz"));
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::ftruncate(fd, size(rng)) != 0) die("create " + p.string());
      ::close(fd);
    }
  }
}

double timeDu(const std::string& dir) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char du[] = "du", s[] = "-s";
  std::string d = dir;
  char* argv[] = {du, s, d.data(), nullptr};
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "du", &actions, nullptr, argv, environ) != 0) die("cannot start du");
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ms = msSince(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("du failed");
  return ms;
}

double timeUsage(const files::Browser& b, int wantFiles) {
  auto t0 = Clock::now();
  auto u = b.Usage();
  double ms = msSince(t0);
  if (!u) die("Usage: " + u.error().Text());
  if (u->Files != wantFiles) die("Usage counted " + std::to_string(u->Files) + " files");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--files", "100000"}, {"--folders", "100"}, {"--rounds", "7"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (args["--dir"].empty()) die("--dir is required");
  const int files = std::stoi(args["--files"]);
  const int rounds = std::stoi(args["--rounds"]);
  const std::filesystem::path tree = std::filesystem::path(args["--dir"]) / "tree";
  const std::filesystem::path empty = std::filesystem::path(args["--dir"]) / "empty";

  auto t0 = Clock::now();
  buildTree(tree, files, std::stoi(args["--folders"]));
  std::filesystem::create_directories(empty);
  std::fprintf(stderr, "built %d files in %.1f s\n", files, msSince(t0) / 1000);

  files::Browser b = files::NewWithData(tree.string(), "");
  if (b.Unusable()) die("the tree is refused as a backup folder: " + b.Root());
  timeUsage(b, files);  // warm the caches for both
  timeDu(tree.string());

  std::vector<double> ours, anchor, startup;
  for (int r = 1; r <= rounds; ++r) {
    ours.push_back(timeUsage(b, files));
    anchor.push_back(timeDu(tree.string()));
    startup.push_back(timeDu(empty.string()));
    std::fprintf(stderr, "round %d: usage %.1f ms, du -s %.1f ms (du start-up %.1f ms)\n", r, ours.back(),
                 anchor.back(), startup.back());
  }
  double o = median(ours), a = median(anchor);
  std::printf("median: usage %.1f ms, du -s %.1f ms, du start-up %.1f ms\n", o, a, median(startup));
  std::printf("usage_ratio=%.2f files=%d\n", o / a, files);
  return 0;
}
