// The host probe: learns a Linux server in one exchange.

#include "probe/probe.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "core/strings.h"

namespace pelora::probe {

namespace {

// Runs one script on a host and turns its text output into a Host. Detect hands the output to
// Parse, where splitSections cuts it at the marker lines and one reader per section picks out its
// rows. Two steps depend on order: the marker paths are read before the system is detected, since
// detection asks for them, and the panels before the sites, which are credited to the first panel.
// Readers skip rows they cannot use, so a missing or damaged section leaves fields empty and is
// not an error. The ToJson methods then write the result, leaving out most empty fields.
constexpr std::string_view kMarkerPrefix = "##ZQ:";

// Section texts by their full marker line; a repeated marker keeps the later text.
std::map<std::string, std::string, std::less<>> splitSections(std::string_view output) {
  // The transparent comparison lets section() look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> sections;
  std::optional<std::string> current;
  std::string text;
  // Files the text gathered so far under its marker. Before the first marker there is no
  // `current`, so anything printed ahead of it, such as a login banner, is dropped. The clear is
  // needed because a moved-from string has no defined content.
  auto store = [&] {
    if (current) sections[*current] = std::move(text);
    text.clear();
  };
  for (std::string_view line : core::Split(output, "\n")) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The complete line becomes the key, which is why carriage returns are stripped first:
    // "##ZQ:OS\r" would not be found as "##ZQ:OS".
    if (core::HasPrefix(line, kMarkerPrefix)) {
      store();
      current = std::string(line);
    } else if (current) {
      text.append(line);
      text.push_back('\n');
    }
  }
  // The last section has no marker after it to trigger the store.
  store();
  return sections;
}

// The view points into the map, so the map must outlive it. A missing section looks the same as an
// empty one.
std::string_view section(const std::map<std::string, std::string, std::less<>>& sections, std::string_view marker) {
  auto it = sections.find(marker);
  return it == sections.end() ? std::string_view() : std::string_view(it->second);
}

// The trimmed, non-empty lines of a section.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& raw : core::Split(text, "\n")) {
    auto line = core::TrimSpace(raw);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

// Cuts at the first `sep`; no value when `sep` is missing.
std::optional<std::pair<std::string_view, std::string_view>> cut(std::string_view s, char sep) {
  auto at = s.find(sep);
  if (at == std::string_view::npos) return std::nullopt;
  // Later separators stay in the second part: "a:b:c" cut at ":" gives "a" and "b:c". Both views
  // point into `s`.
  return std::pair{s.substr(0, at), s.substr(at + 1)};
}

// Folds the spellings of one architecture together, so "aarch64" and "arm64" both give "arm64". An
// unknown or empty name passes through unchanged.
std::string normaliseArch(std::string_view arch) {
  if (arch == "x86_64" || arch == "amd64") return "amd64";
  if (arch == "aarch64" || arch == "arm64") return "arm64";
  if (arch == "armv7l" || arch == "armv6l" || arch == "armv7" || arch == "armhf") return "arm";
  if (arch == "i386" || arch == "i686") return "386";
  return std::string(arch);
}

// Container files decide over cgroup lines; every other line is a marker path.
void readMarkers(const std::vector<std::string>& markerLines, std::string& container, std::set<std::string>& paths) {
  for (const auto& line : markerLines) {
    if (core::HasPrefix(line, "cgroup:")) {
      // 7 is the length of "cgroup:". A cgroup line fills an empty value but does not replace one,
      // while the container files below overwrite it, so a file wins whichever line comes first.
      if (container.empty()) container = line.substr(7);
    } else if (line == "/.dockerenv" || line == "/run/.containerenv") {
      container = "docker";
    } else if (line == "/etc/lxc-release") {
      container = "lxc";
    } else {
      paths.insert(line);
    }
  }
}

Tools readTools(const std::vector<std::string>& toolLines) {
  Tools t;
  for (const auto& line : toolLines) {
    auto kv = cut(line, ':');
    if (!kv) continue;
    auto [key, value] = *kv;
    if (key == "tar") {
      // Anything but the exact word counts as no: "tar:busybox" leaves GNUTar false.
      t.GNUTar = value == "gnu";
    } else if (key == "nice") {
      t.Nice = value == "yes";
    } else if (key == "mysqldump") {
      // "mariadb-dump" wins in either order: it replaces an earlier "mysqldump", and a later
      // "mysqldump" does not replace it. Among other names the first one stays.
      if (t.MySQLDump.empty() || value == "mariadb-dump") t.MySQLDump = value;
    } else if (key == "pgdump") {
      t.PGDump = value;
    } else if (key == "mongodump") {
      t.MongoDump = value;
    } else if (key == "python") {
      // The same preference as for mysqldump, here for "python3".
      if (t.Python.empty() || value == "python3") t.Python = value;
    }
  }
  return t;
}

std::string panelName(std::string_view kind) {
  static const std::map<std::string_view, std::string_view> names = {
      {"bt", "宝塔面板"},       {"aapanel", "aaPanel"},        {"1panel", "1Panel"}, {"amh", "AMH"},
      {"phpstudy", "小皮面板"}, {"cpanel", "cPanel"},          {"cyberpanel", "CyberPanel"},
      {"directadmin", "DirectAdmin"}, {"wdcp", "WDCP"}, {"lnmp", "LNMP"},
  };
  auto it = names.find(kind);
  // A kind missing from the table is shown under its own identifier.
  return std::string(it == names.end() ? kind : it->second);
}

std::vector<Panel> readPanels(const std::vector<std::string>& panelLines) {
  std::vector<Panel> panels;
  for (const auto& line : panelLines) {
    // "panel:bt:/opt/x" gives kind "bt" and root "/opt/x"; the root may be missing and is then
    // empty.
    auto parts = core::Split(line, ":");
    if (parts.size() < 2 || parts[0] != "panel" || parts[1].empty()) continue;
    const std::string& kind = parts[1];
    // The first row of a kind wins, so its root is the one kept.
    if (std::any_of(panels.begin(), panels.end(), [&](const Panel& p) { return p.Kind == kind; })) continue;
    panels.push_back(Panel{kind, panelName(kind), parts.size() > 2 ? parts[2] : ""});
  }
  // aaPanel lives in the BT panel's folder, so the BT test matches it too.
  if (std::any_of(panels.begin(), panels.end(), [](const Panel& p) { return p.Kind == "aapanel"; })) {
    std::erase_if(panels, [](const Panel& p) { return p.Kind == "bt"; });
  }
  // This order decides which panel Parse treats as the first: with "bt" and "1panel" found,
  // "1panel" comes first and names the source of the sites.
  std::sort(panels.begin(), panels.end(), [](const Panel& a, const Panel& b) { return a.Kind < b.Kind; });
  return panels;
}

std::vector<std::string> readWebRoots(const std::vector<std::string>& rootLines) {
  // The set drops repeated roots and returns them sorted.
  std::set<std::string> roots;
  for (const auto& line : rootLines) {
    auto kv = cut(line, '\t');
    if (kv && kv->first == "root" && !kv->second.empty()) roots.emplace(kv->second);
  }
  return {roots.begin(), roots.end()};
}

std::vector<Site> readSites(const std::vector<std::string>& siteLines, const std::string& source) {
  // Folder names that are not taken as sites. The match is exact and case-sensitive, so "www" is
  // dropped but "www2" is kept.
  static const std::set<std::string_view> notSites = {
      "tmp",   "www",     "pma",    "ssl",     "html",     "logs",       "nginx",     "assets",
      "public", "apache2", "cgi-bin", "default", "lighttpd", "lost+found", "phpmyadmin",
  };
  std::vector<Site> sites;
  std::set<std::string> takenPaths;
  std::set<std::string> names;
  for (const auto& line : siteLines) {
    auto kv = cut(line, '\t');
    if (!kv) continue;
    std::string name(core::TrimSpace(kv->first));
    std::string path(core::TrimSpace(kv->second));
    if (name.empty() || path.empty() || path.front() != '/') continue;
    if (notSites.count(name) > 0) continue;
    // The path is recorded before the name is tested. For the rows a /x/a, a /y/a and b /y/a, the
    // second fails on its name but has claimed /y/a, so the third is dropped as well.
    if (!takenPaths.insert(path).second) continue;
    // The first folder of a name wins, in the script's order of roots.
    if (!names.insert(name).second) continue;
    sites.push_back(Site{std::move(name), std::move(path), source});
  }
  // Sorted only now, because the first-wins rules above depend on the script's order.
  std::stable_sort(sites.begin(), sites.end(), [](const Site& a, const Site& b) { return a.Path < b.Path; });
  return sites;
}

std::vector<Database> readDatabases(const std::vector<std::string>& dbLines) {
  std::vector<Database> dbs;
  // Keyed by engine and name together: the same name under two engines is two databases.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& line : dbLines) {
    auto kv = cut(line, '\t');
    if (!kv) continue;
    std::string engine(core::TrimSpace(kv->first));
    std::string name(core::TrimSpace(kv->second));
    if (engine.empty() || name.empty()) continue;
    // The set takes copies here, so the strings can still be moved into the list on the next line.
    if (!seen.emplace(engine, name).second) continue;
    dbs.push_back(Database{std::move(engine), std::move(name)});
  }
  std::sort(dbs.begin(), dbs.end(),
            [](const Database& a, const Database& b) { return std::tie(a.Engine, a.Name) < std::tie(b.Engine, b.Name); });
  return dbs;
}

template <typename T>
core::OrderedJson listJson(const std::vector<T>& items) {
  core::OrderedJson arr = core::OrderedJson::array();
  for (const auto& item : items) arr.push_back(item.ToJson());
  return arr;
}

}  // namespace

// Has no failure result: output without any known marker gives a Host with little more than the
// fallbacks below. The section views stay valid because `sections` lives until the return.
Host Parse(std::string_view output) {
  auto sections = splitSections(output);
  std::string_view osRelease = section(sections, "##ZQ:OS");
  std::string_view openwrtRelease = section(sections, "##ZQ:OPENWRT");
  std::string arch = normaliseArch(core::TrimSpace(section(sections, "##ZQ:ARCH")));

  Host host;
  std::set<std::string> markers;
  readMarkers(lines(section(sections, "##ZQ:MARKER")), host.Container, markers);

  // Path questions are answered from the probed host's marker rows, not from the local file
  // system. readMarkers keeps the container files out of that set, so asking for "/.dockerenv"
  // here gives false.
  host.OS = hostos::Detect("linux", arch, osRelease, openwrtRelease,
                           [&markers](const std::string& path) { return markers.count(path) > 0; });
  // Fallbacks for what detection left empty: the presence of an OpenWrt release text is enough to
  // name the system, and "tar.gz" stands in for an unknown package kind.
  if (host.OS.ID.empty() && !openwrtRelease.empty()) host.OS.ID = "openwrt";
  if (host.OS.PackageKind.empty()) host.OS.PackageKind = "tar.gz";

  host.Tools = readTools(lines(section(sections, "##ZQ:TOOL")));
  host.Panels = readPanels(lines(section(sections, "##ZQ:PANEL")));
  host.WebRoots = readWebRoots(lines(section(sections, "##ZQ:ROOT")));
  // Sites found on a panel host belong to the first panel.
  host.Sites = readSites(lines(section(sections, "##ZQ:SITE")), host.Panels.empty() ? "" : host.Panels[0].Kind);
  host.Databases = readDatabases(lines(section(sections, "##ZQ:DB")));
  return host;
}

core::Result<Host> Detect(const core::Context& ctx, Runner& runner) {
  auto result = runner.Run(ctx, std::string(kScript));
  // A failed run is reported as it is; output that arrived before the failure is not parsed.
  if (!result.status) return core::Fail(result.status.error());
  return Parse(result.Output);
}

core::OrderedJson Tools::ToJson() const {
  core::OrderedJson j;
  // The two flags are written even when false, while a tool without a name is left out.
  j["gnuTar"] = GNUTar;
  j["nice"] = Nice;
  if (!MySQLDump.empty()) j["mysqldump"] = MySQLDump;
  if (!PGDump.empty()) j["pgDump"] = PGDump;
  if (!MongoDump.empty()) j["mongoDump"] = MongoDump;
  if (!Python.empty()) j["python"] = Python;
  return j;
}

core::OrderedJson Panel::ToJson() const {
  core::OrderedJson j{{"kind", Kind}, {"name", Name}};
  if (!Root.empty()) j["root"] = Root;
  return j;
}

core::OrderedJson Site::ToJson() const {
  core::OrderedJson j{{"name", Name}, {"path", Path}};
  if (!Source.empty()) j["source"] = Source;
  return j;
}

// Neither value is empty for rows from readDatabases, which skips those, so nothing is left out
// here.
core::OrderedJson Database::ToJson() const { return {{"engine", Engine}, {"name", Name}}; }

// "os" and "tools" are present in every result. The lists and the container are left out when
// empty, so a reader must take a missing key as none found.
core::OrderedJson Host::ToJson() const {
  core::OrderedJson j;
  j["os"] = OS.ToJson();
  if (!Container.empty()) j["container"] = Container;
  if (!Panels.empty()) j["panels"] = listJson(Panels);
  if (!Sites.empty()) j["sites"] = listJson(Sites);
  if (!Databases.empty()) j["databases"] = listJson(Databases);
  j["tools"] = Tools.ToJson();
  if (!WebRoots.empty()) j["webRoots"] = WebRoots;
  return j;
}

}  // namespace pelora::probe
