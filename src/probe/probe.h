// The host probe: learns a Linux server in one exchange.
//
// One fixed POSIX shell script (kScript) prints, in marked sections, the
// release files, the architecture, marker files of appliances and containers,
// the archive and dump tools, the hosting panels, the usual web roots, the
// site folders under them and the database names the local clients list.
// Parse turns that text into a Host. The script is silent about whatever is
// missing and the parser fills defaults, so only a failure to run the script
// is an error. Pure apart from the runner; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"
#include "hostos/hostos.h"

namespace pelora::probe {

// What the probe needs to run its script: an SSH connection serves.
using Runner = core::CommandRunner;

struct Tools {
  bool GNUTar = false;    // the tar on the path is GNU tar
  bool Nice = false;      // nice exists
  std::string MySQLDump;  // "mysqldump" or "mariadb-dump" (preferred); empty when neither
  std::string PGDump;     // "pg_dump" when present
  std::string MongoDump;  // "mongodump" when present
  std::string Python;     // "python3" (preferred) or "python"

  // {"gnuTar","nice","mysqldump","pgDump","mongoDump","python"}; the texts
  // are left out when empty.
  core::OrderedJson ToJson() const;
  bool operator==(const Tools&) const = default;
};

// A hosting control panel found on the host (not the bt::Panel API client).
struct Panel {
  std::string Kind;  // short code: bt, aapanel, 1panel, ...
  std::string Name;  // display name
  std::string Root;  // install folder; may be empty

  core::OrderedJson ToJson() const;  // {"kind","name","root"}, root left out when empty
  bool operator==(const Panel&) const = default;
};

struct Site {
  std::string Name;
  std::string Path;    // absolute
  std::string Source;  // Kind of the first panel found; empty when none

  core::OrderedJson ToJson() const;  // {"name","path","source"}, source left out when empty
  bool operator==(const Site&) const = default;
};

struct Database {
  std::string Engine;  // "mysql", "postgres" or "mongodb"
  std::string Name;

  core::OrderedJson ToJson() const;  // {"engine","name"}
  bool operator==(const Database&) const = default;
};

struct Host {
  hostos::Info OS;
  std::string Container;               // "docker", "lxc" or empty
  std::vector<Panel> Panels;           // sorted by Kind
  std::vector<Site> Sites;             // sorted by Path
  std::vector<Database> Databases;     // sorted by Engine, then Name
  probe::Tools Tools;
  std::vector<std::string> WebRoots;   // existing web-root folders, sorted, unique

  // {"os","container","panels","sites","databases","tools","webRoots"};
  // container and the lists are left out when empty.
  core::OrderedJson ToJson() const;
  bool operator==(const Host&) const = default;
};

// The probe script, sent as one command line so the account's login shell
// runs it. Section markers, in order: ##ZQ:OS, ##ZQ:OPENWRT, ##ZQ:ARCH,
// ##ZQ:MARKER, ##ZQ:TOOL, ##ZQ:PANEL, ##ZQ:ROOT, ##ZQ:SITE, ##ZQ:DB, ##ZQ:END.
extern const std::string_view kScript;

// kScript looking at the tree under `root` instead of "/" (every absolute
// path it tests or reads is prefixed; the paths it prints are not), so that
// tests can run it over a fake tree. ScriptFor("") is kScript. Commands are
// still found through PATH.
std::string ScriptFor(std::string_view root);

// Runs the script through `runner` and parses its output. The caller's
// context bounds the run; the probe sets no limit of its own. A runner error
// is returned unchanged and the output discarded.
core::Result<Host> Detect(const core::Context& ctx, Runner& runner);

// The parser alone; never fails.
Host Parse(std::string_view output);

}  // namespace pelora::probe
