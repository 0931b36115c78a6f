// Streams a remote command's output through StreamDetail into a discarding
// writer, on one connection, `--streams N` at once. Prints one line:
//   bytes=B seconds=S mbps=M peak_rss_mib=R
// where S covers the streams only (not the dial) and R is this process's
// peak resident set.
#include <sys/resource.h>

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

// Dials one SSH connection to the local host, then starts one thread per stream, each running the
// same command over that shared connection and dropping its output. The threads put their results
// into a vector sized beforehand, and the byte counts are added up once all have ended. A single
// failed stream ends the program with code 1 and no figures.
class Discard : public pelora::core::Writer {
 public:
  pelora::core::Status Write(std::string_view) override { return {}; }
};

std::string readAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  pelora::bt::SSHTarget target;
  target.Host = "127.0.0.1";
  std::string command;
  int streams = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--port") target.Port = std::atoi(argv[i + 1]);
    if (k == "--user") target.User = argv[i + 1];
    if (k == "--key") target.PrivateKey = readAll(argv[i + 1]);
    if (k == "--cmd") command = argv[i + 1];
    if (k == "--streams") streams = std::atoi(argv[i + 1]);
  }
  auto ctx = pelora::core::Context::Background();
  auto conn = pelora::bt::DialSSH(ctx, std::chrono::seconds(20), target);
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().Text().c_str());
    return 1;
  }
  // Each thread writes only the element of its own index and the vector is not resized, so no lock
  // is needed.
  std::vector<pelora::bt::StreamResult> results(static_cast<std::size_t>(streams));
  auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block closes, so the clock below stops after the slowest stream.
    std::vector<std::jthread> threads;
    for (int i = 0; i < streams; i++) {
      threads.emplace_back([&, i] {
        Discard d;
        results[static_cast<std::size_t>(i)] = (*conn)->StreamDetail(ctx, command, d, std::nullopt);
      });
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::int64_t bytes = 0;
  for (auto& r : results) {
    if (!r.status) {
      std::fprintf(stderr, "stream: %s\n", r.status.error().Text().c_str());
      return 1;
    }
    bytes += r.Bytes;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Here mbps means millions of bytes per second over all streams together: 500,000,000 bytes in 2
  // s print 250.0. Linux gives ru_maxrss in KiB, hence the division by 1024.
  std::printf("bytes=%lld seconds=%.3f mbps=%.1f peak_rss_mib=%.1f\n", static_cast<long long>(bytes), seconds,
              static_cast<double>(bytes) / seconds / 1e6, static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
