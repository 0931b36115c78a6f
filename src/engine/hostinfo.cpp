// What the host probe tells about a plain Linux host: its listings and the
// summary a run's log shows.
#include "backup/commands.h"
#include "core/strings.h"
#include "engine/remote.h"
#include "hostos/hostos.h"

namespace pelora::engine {

// Turns a probe::Host into listings and short log texts. genericListRemote probes over SSH and
// passes a failure on, otherwise it copies the sites and databases found; the two summaries only
// read a host that was already probed.
std::vector<bt::Database> hostDatabases(const probe::Host& host) {
  std::vector<bt::Database> out;
  for (const auto& db : host.Databases) out.push_back(bt::Database{0, db.Name, backup::DBTypeLabel(db.Engine)});
  return out;
}

core::Result<RemoteLists> genericListRemote(const core::Context& ctx, bt::SSH& ssh) {
  auto host = probe::Detect(ctx, ssh);
  if (!host) return core::Fail(host.error());
  RemoteLists lists;
  for (const auto& site : host->Sites) lists.Sites.push_back(bt::Site{0, site.Name, site.Path});
  lists.Databases = hostDatabases(*host);
  return lists;
}

std::string hostSummary(const probe::Host& host) {
  std::string text = !host.OS.Name.empty() ? host.OS.Name : !host.OS.ID.empty() ? host.OS.ID : "未知系统";
  const std::string& platform = host.OS.Platform;
  // A platform other than the two generic ones replaces the OS name with its short name; with
  // "linux" or "docker" the text chosen above stays.
  if (!platform.empty() && platform != "linux" && platform != "docker") text = hostos::PlatformShortName(platform);
  if (!host.Container.empty()) text += "（容器）";
  if (!host.Panels.empty() && !host.Panels.front().Name.empty()) text += " · " + host.Panels.front().Name;
  return text;
}

std::string hostToolSummary(const probe::Host& host) {
  std::vector<std::string> items{host.Tools.GNUTar ? "GNU tar" : "busybox/其它 tar"};
  if (host.Tools.MySQLDump == "mariadb-dump") items.emplace_back("mariadb-dump");
  // The leading comma lets this follow other text: GNU tar with mariadb-dump gives "，GNU
  // tar、mariadb-dump".
  return "，" + core::Join(items, "、");
}

}  // namespace pelora::engine
