// The /metrics text: accepted by Prometheus's own checker (promtool, from
// Debian's prometheus package) for a snapshot with awkward names, and the
// exact lines that matter.
#include "web/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "testutil.h"

namespace pelora::web {
namespace {

// Three jobs cover the combinations: site has every value, twin has run but has no success time,
// and broken has no run values at all. The tests below rely on which fields are left unset.
MetricsSnapshot fixture() {
  MetricsSnapshot s;
  s.Version = "1.4.0 \"dev\"";
  MetricsJob site;
  site.ID = 1;
  // Holds the three characters that must be escaped in a label value: the double quote, the
  // backslash and the line feed.
  site.Name = "网站 \"主站\"\\备份\n第二行";
  site.Server = "华东-1";
  site.LastSuccessAt = 1741547130;
  site.LastRunDurationSeconds = 12.5;
  site.LastRunBytes = 1536;
  MetricsJob twin;  // same name, same server: only job_id tells them apart
  twin.ID = 2;
  twin.Name = site.Name;
  twin.Server = site.Server;
  twin.LastRunDurationSeconds = 3;
  // A set value of 0 differs from an unset one: twin has a byte count of zero, broken has none.
  twin.LastRunBytes = 0;
  twin.Overdue = true;
  MetricsJob broken;
  broken.ID = 3;
  // Two bytes that are not valid UTF-8. Each becomes its own replacement character, so the
  // expected line has EF BF BD twice.
  broken.Name = std::string("bad\xff\xfe utf8");
  broken.Server = "";
  s.Jobs = {site, twin, broken};
  s.RunsByStatus = {{"success", 40}, {"failed", 2}, {"partial", 1}, {"canceled", 0}};
  // The first and third entries share job name, server, kind and object name, so job_id alone
  // keeps them from being the same series twice.
  s.Objects = {{1, site.Name, site.Server, "site", "图片站", 216000},
               {1, site.Name, site.Server, "database", "shop_db", 4096},
               {2, twin.Name, twin.Server, "site", "图片站", 100}};
  s.BackupFolderFreeBytes = 52428800;
  s.OffsitePending = 3;
  return s;
}

// A raw string, so the backslashes are real characters: this is the name of site after escaping,
// with the line feed written as a backslash and an n. It has to change together with the fixture.
const std::string kSiteLabels = R"(job_id="1",job="网站 \"主站\"\\备份\n第二行",server="华东-1")";

TEST(Metrics, ExactLines) {
  const std::string text = RenderMetrics(fixture());
  // Each entry must already be a std::string, or the braced list has no single type to deduce;
  // hence the explicit wrapping where nothing is concatenated. The closing line feed pins the end
  // of the value, so 1536 could not pass as the start of 15360.
  for (const std::string& line : {
           std::string("# HELP pelora_build_info Build of the running service; always 1.\n"
                       "# TYPE pelora_build_info gauge\n"
                       "pelora_build_info{version=\"1.4.0 \\\"dev\\\"\"} 1\n"),
           "pelora_job_last_success_timestamp_seconds{" + kSiteLabels + "} 1741547130\n",
           "pelora_job_last_run_duration_seconds{" + kSiteLabels + "} 12.5\n",
           "pelora_job_last_run_bytes{" + kSiteLabels + "} 1536\n",
           "pelora_job_overdue{" + kSiteLabels + "} 0\n",
           std::string("pelora_job_overdue{job_id=\"2\",") + R"(job="网站 \"主站\"\\备份\n第二行",server="华东-1"} 1)" +
               "\n",
           std::string("pelora_job_overdue{job_id=\"3\",job=\"bad\xEF\xBF\xBD\xEF\xBF\xBD utf8\",server=\"\"} 0\n"),
           std::string("# TYPE pelora_runs_total counter\n"),
           std::string("pelora_runs_total{status=\"failed\"} 2\n"),
           "pelora_object_last_archive_bytes{" + kSiteLabels + ",kind=\"site\",name=\"图片站\"} 216000\n",
           std::string("pelora_backup_folder_free_bytes 52428800\n"),
           std::string("# TYPE pelora_offsite_pending gauge\npelora_offsite_pending 3\n"),
       }) {
    // Searches the whole text, so the order of the metrics is left open. Only the entries with
    // several lines fix what follows what.
    EXPECT_NE(text.find(line), std::string::npos) << "missing:\n" << line << "\nin:\n" << text;
  }
  // A job that never succeeded or never ran has no sample, rather than a 0
  // that would read as 1970 or as an empty run.
  EXPECT_EQ(text.find("pelora_job_last_success_timestamp_seconds{job_id=\"2\""), std::string::npos);
  EXPECT_EQ(text.find("pelora_job_last_run_bytes{job_id=\"3\""), std::string::npos);

  // Without a pending count the bare name must be gone, which covers the HELP and TYPE lines as
  // well as the sample.
  MetricsSnapshot without = fixture();
  without.OffsitePending.reset();
  EXPECT_EQ(RenderMetrics(without).find("pelora_offsite_pending"), std::string::npos);
}

// The text format spells these NaN and +Inf, whereas ordinary C++ number formatting gives nan and
// inf. The first check also shows that an empty job name and server still appear as labels.
TEST(Metrics, ValuesThatAreNotNumbers) {
  MetricsSnapshot s;
  MetricsJob j;
  j.ID = 1;
  j.LastRunDurationSeconds = std::numeric_limits<double>::quiet_NaN();
  s.Jobs = {j};
  EXPECT_NE(RenderMetrics(s).find("pelora_job_last_run_duration_seconds{job_id=\"1\",job=\"\",server=\"\"} NaN\n"),
            std::string::npos);
  s.Jobs[0].LastRunDurationSeconds = std::numeric_limits<double>::infinity();
  EXPECT_NE(RenderMetrics(s).find("} +Inf\n"), std::string::npos);
}

TEST(Metrics, PromtoolAcceptsIt) {
  // Where peer tools are required a missing promtool fails the test, elsewhere it skips. FAIL
  // returns from the test, so the skip is not reached after it.
  if (testutil::RunShell("command -v promtool").status != 0) {
    if (testutil::PeersRequired()) FAIL() << "promtool missing (Debian package prometheus)";
    GTEST_SKIP() << "promtool not installed";
  }
  testutil::TempDir dir;
  // Checks the text with and without the optional metric, since leaving it out must not break the
  // rest.
  for (const bool offsite : {true, false}) {
    MetricsSnapshot s = fixture();
    if (!offsite) s.OffsitePending.reset();
    testutil::WriteFile(dir / "metrics.txt", RenderMetrics(s));
    // promtool reads the metrics from standard input. Its complaints are merged into standard
    // output so that r.out can show them when the check fails.
    auto r = testutil::RunShell("promtool check metrics < " + (dir / "metrics.txt").string() + " 2>&1");
    EXPECT_EQ(r.status, 0) << "offsite " << offsite << ": " << r.out;
  }
  // An empty service (no jobs, no runs) is valid too.
  testutil::WriteFile(dir / "empty.txt", RenderMetrics(MetricsSnapshot{}));
  auto r = testutil::RunShell("promtool check metrics < " + (dir / "empty.txt").string() + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
}

}  // namespace
}  // namespace pelora::web
