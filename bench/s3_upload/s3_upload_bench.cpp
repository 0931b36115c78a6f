// Uploads one file with s3::UploadFile. The target comes from the
// environment the S3 peer exports (PELORA_TEST_S3_*), so the secret key is
// never on a command line. Arguments:
//   --bucket B --key K --file F [--part-mib 16] [--parallel 4] [--create-bucket]
// Prints one line:
//   bytes=B seconds=S parts=N start_rss_mib=R0 peak_rss_mib=R
// where S covers the upload (digest passes, parts, completion, the
// confirming HEAD), R0 is the resident set at start and R its peak.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "s3/upload.h"

namespace {

double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelora;
  const double startRss = residentMiB();
  std::string bucket, key, file;
  int partMiB = 16, parallel = 4;
  bool create = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--bucket") bucket = next();
    else if (a == "--key") key = next();
    else if (a == "--file") file = next();
    else if (a == "--part-mib") partMiB = std::atoi(next().c_str());
    else if (a == "--parallel") parallel = std::atoi(next().c_str());
    else if (a == "--create-bucket") create = true;
  }
  s3::Target target{env("PELORA_TEST_S3_ENDPOINT"), env("PELORA_TEST_S3_REGION"), bucket, "",
                    env("PELORA_TEST_S3_ACCESS_KEY"), env("PELORA_TEST_S3_SECRET_KEY")};
  auto client = s3::Client::Make(target);
  if (!client) {
    std::fprintf(stderr, "s3_upload_bench: %s\n", client.error().what());
    return 2;
  }
  const core::Context ctx = core::Context::Background();
  if (create) {
    if (auto made = client->CreateBucket(ctx); !made) {
      std::fprintf(stderr, "s3_upload_bench: %s\n", made.error().what());
      return 1;
    }
  }
  if (file.empty()) return 0;
  s3::UploadOptions opts;
  opts.partSize = static_cast<std::int64_t>(partMiB) << 20;
  opts.parallel = parallel;
  const auto start = std::chrono::steady_clock::now();
  auto r = s3::UploadFile(ctx, *client, key, file, opts);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "s3_upload_bench: %s\n", r.error().what());
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("bytes=%lld seconds=%.3f parts=%d start_rss_mib=%.1f peak_rss_mib=%.1f\n",
              static_cast<long long>(r->size), seconds, r->plan.parts, startRss,
              static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
