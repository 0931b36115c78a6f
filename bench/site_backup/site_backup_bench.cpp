// Driver of bench/site-backup. Two modes:
//
//   site_backup_bench backup --port P --user U --key FILE --site DIR --dest DIR
//     dials sshd, probes the host as the engine does, and backs the folder up
//     through Run with a GenericSource (one object, quick check on).
//   site_backup_bench verify --archive FILE
//     runs the full check of a site archive.
//
// Prints one line: "bytes=N seconds=S rss_mib=M [entries=E]", where seconds
// is the wall time of the whole process so far and M its peak resident set.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "backup/runner.h"
#include "backup/sources.h"
#include "backup/verify.h"
#include "bt/ssh.h"
#include "probe/probe.h"

using namespace pelora;

namespace {

const auto kStart = std::chrono::steady_clock::now();

double secondsSinceStart() { return std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count(); }

double peakRSSMiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

class StderrLogger : public backup::Logger {
 public:
  void Error(const std::string& l) override { std::fprintf(stderr, "error %s\n", l.c_str()); }
  void Info(const std::string&) override {}
  void Warn(const std::string& l) override { std::fprintf(stderr, "warn %s\n", l.c_str()); }
};

int fail(const std::string& what) {
  std::fprintf(stderr, "site_backup_bench: %s\n", what.c_str());
  return 1;
}

int backupMode(std::map<std::string, std::string>& args) {
  std::ifstream keyFile(args["--key"]);
  std::stringstream key;
  key << keyFile.rdbuf();
  bt::SSHTarget target;
  target.Host = "127.0.0.1";
  target.Port = std::stoi(args["--port"]);
  target.User = args["--user"];
  target.PrivateKey = key.str();
  auto ctx = core::Context::Background();
  auto conn = bt::DialSSH(ctx, std::chrono::seconds(20), target);
  if (!conn) return fail(conn.error().Text());
  auto host = probe::Detect(ctx, **conn);
  if (!host) return fail(host.error().Text());

  backup::GenericSource source;
  source.SSH = backup::OverSSH(*conn);
  source.Host = *host;
  StderrLogger log;
  backup::Options opts;
  opts.DestRoot = args["--dest"];
  opts.ServerSlug = "bench";
  opts.JobSlug = "site";
  opts.Verify = true;
  opts.MinFreeBytes = 1;
  opts.Items.push_back({"site", "site", args["--site"], "", 0});
  backup::Result res = backup::Run(ctx, source, log, opts);
  if (!res.status) return fail(res.status.error().Text());
  if (res.Succeeded != 1) return fail(res.Failures.empty() ? "no archive" : res.Failures[0]);
  std::printf("bytes=%lld seconds=%.3f rss_mib=%.1f file=%s\n", static_cast<long long>(res.Bytes), secondsSinceStart(),
              peakRSSMiB(), res.Files[0].c_str());
  return 0;
}

int verifyMode(std::map<std::string, std::string>& args) {
  backup::VerifyReport r = backup::VerifyFull(core::Context::Background(), args["--archive"], "site");
  if (!r.status) return fail(r.status.error().Text());
  std::printf("bytes=%lld seconds=%.3f rss_mib=%.1f entries=%lld\n", static_cast<long long>(r.Bytes),
              secondsSinceStart(), peakRSSMiB(), static_cast<long long>(r.Entries));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: site_backup_bench backup|verify --option value ...");
  std::map<std::string, std::string> args;
  for (int i = 2; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (std::strcmp(argv[1], "backup") == 0) return backupMode(args);
  if (std::strcmp(argv[1], "verify") == 0) return verifyMode(args);
  return fail("unknown mode");
}
