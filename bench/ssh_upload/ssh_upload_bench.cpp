// Uploads a local file through Upload into a remote command, on one
// connection, `--streams N` at once (each sends the whole file). Prints one
// line:
//   bytes=B seconds=S mbps=M start_rss_mib=R0 peak_rss_mib=R
// where S covers the uploads only (not the dial), R0 is this process's
// resident set when it starts and R its peak.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bt/ssh.h"

namespace {

class FileReader : public pelora::core::Reader {
 public:
  explicit FileReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileReader() override {
    if (fd_ >= 0) close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  pelora::core::Result<std::size_t> Read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = read(fd_, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return pelora::core::Fail(pelora::core::FromErrno(errno));
    }
  }

 private:
  int fd_;
};

std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// VmRSS of this process in MiB.
double residentMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double startRss = residentMiB();
  pelora::bt::SSHTarget target;
  target.Host = "127.0.0.1";
  std::string command = "cat >/dev/null";
  std::string file;
  int streams = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") target.Port = std::atoi(argv[i + 1]);
    if (k == "--user") target.User = argv[i + 1];
    if (k == "--key") target.PrivateKey = readAll(argv[i + 1]);
    if (k == "--cmd") command = argv[i + 1];
    if (k == "--file") file = argv[i + 1];
    if (k == "--streams") streams = std::atoi(argv[i + 1]);
  }
  auto ctx = pelora::core::Context::Background();
  auto conn = pelora::bt::DialSSH(ctx, std::chrono::seconds(20), target);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return 1;
  }
  std::vector<pelora::bt::UploadResult> results(static_cast<std::size_t>(streams));
  auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < streams; i++) {
      threads.emplace_back([&, i] {
        FileReader in(file);
        // A progress callback as a run would set one, so that its cost shows.
        results[static_cast<std::size_t>(i)] = (*conn)->Upload(ctx, command, "", in, [](std::int64_t) {});
      });
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t bytes = 0;
  for (auto& r : results) {
    if (!r.status) {
      std::fprintf(stderr, "upload: %s\n", r.status.error().Text().c_str());
      return 1;
    }
    bytes += r.Sent;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("bytes=%lld seconds=%.3f mbps=%.1f start_rss_mib=%.1f peak_rss_mib=%.1f\n", static_cast<long long>(bytes),
              seconds, static_cast<double>(bytes) / seconds / 1e6, startRss,
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
