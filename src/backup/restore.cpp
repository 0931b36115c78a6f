// Restore: remote command lines, their checks, and the listing of a site archive.
#include "backup/restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "backup/names.h"
#include "backup/retention.h"
#include "backup/verify.h"
#include "bt/ssh.h"
#include "core/strings.h"

namespace pelora::backup {

// Command lines are built with fmt::format or by appending: g++ 12 at -O3
// warns (-Wrestrict, a false positive) on "literal" + std::string&&.

namespace {

// PostgreSQL's identifier limit (NAMEDATALEN - 1); MySQL's is 64.
constexpr std::size_t kMaxIdentifier = 63;
constexpr std::string_view kDrillPrefix = "pelora_drill_";
constexpr std::string_view kRestoreInfix = "_restore_";

std::string quote(std::string_view s) { return bt::ShellQuote(s); }

// True when the path named by the quoted `q` exists, a dangling symbolic
// link included.
std::string exists(const std::string& q) { return fmt::format("{{ [ -e {0} ] || [ -L {0} ]; }}", q); }

// Prints `message` on standard error and ends the command with status 1.
std::string failWith(std::string_view message) {
  return fmt::format("{{ printf '%s\\n' {} >&2; exit 1; }}", quote(message));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// 20261218-101010, or with `sep` for the "-".
bool isStamp(std::string_view s, char sep = '-') {
  return s.size() == 15 && s[8] == sep && std::all_of(s.begin(), s.begin() + 8, isDigit) &&
         std::all_of(s.begin() + 9, s.end(), isDigit);
}

std::string underscoreStamp(std::string_view stamp) {
  std::string s(stamp);
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// Sites live in /var/www, /www/wwwroot/<site>, /home/<user>/…, /srv/…,
// /usr/share/nginx/html or /data/…, so none of those is refused. Refused are
// the folders that hold the system, the panel, or many other folders that a
// "replace" would move aside together…
constexpr std::array<std::string_view, 27> kRefusedFolders = {
    "/bin",   "/boot", "/dev",       "/etc",       "/home", "/lib",     "/lib32",   "/lib64", "/libx32",
    "/media", "/mnt",  "/opt",       "/proc",      "/root", "/run",     "/sbin",    "/srv",   "/sys",
    "/tmp",   "/usr",  "/usr/local", "/usr/share", "/var",  "/var/lib", "/var/log", "/www",   "/www/wwwroot",
};
// …and these with everything inside them: the kernel's and the boot
// loader's file systems, the system's programs and settings, the panel's
// own programs.
constexpr std::array<std::string_view, 18> kRefusedTrees = {
    "/proc",  "/sys",   "/dev",    "/boot",    "/run",      "/etc",     "/bin",       "/sbin",      "/lib",
    "/lib32", "/lib64", "/libx32", "/usr/bin", "/usr/sbin", "/usr/lib", "/usr/lib32", "/usr/lib64", "/www/server",
};

core::Error invalid(std::string text) { return core::Invalid(std::move(text)); }

// ASCII letters, digits, "_" and "-" of `s`, every run of other bytes one
// "_", a leading "-" (an option to the client programs) as "_", cut to
// `max` bytes; "db" when nothing is left.
std::string identifierPart(std::string_view s, std::size_t max) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    const bool keep = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (keep) {
      out += c;
      gap = false;
    } else if (!gap) {
      out += '_';
      gap = true;
    }
  }
  if (!out.empty() && out.front() == '-') out.front() = '_';
  if (out.size() > max) out.resize(max);
  return out.empty() ? "db" : out;
}

// Whether `name` is one that restoreDatabaseName or drillDatabaseName made.
bool isScratchDatabase(std::string_view name) {
  constexpr std::size_t kStampLen = 15;
  if (name.size() <= kStampLen || !isStamp(name.substr(name.size() - kStampLen), '_')) return false;
  std::string_view head = name.substr(0, name.size() - kStampLen);
  return core::HasSuffix(head, kRestoreInfix) || (core::HasPrefix(head, kDrillPrefix) && core::HasSuffix(head, "_"));
}

// A client program next to the dump program the probe found:
// "mariadb-dump" → "mariadb", "/opt/x/bin/mysqldump" → "/opt/x/bin/mysql".
std::string clientFor(std::string_view dumpProgram, std::string_view dumpName, std::string_view client) {
  if (!core::HasSuffix(dumpProgram, dumpName)) return std::string(client);
  std::string out(dumpProgram.substr(0, dumpProgram.size() - dumpName.size()));
  out += client;
  return out;
}

std::string mysqlClient(const std::optional<DumpTools>& tools) {
  if (!tools) return "mysql";
  if (core::HasSuffix(tools->MySQLDump, "mariadb-dump")) return clientFor(tools->MySQLDump, "mariadb-dump", "mariadb");
  return clientFor(tools->MySQLDump, "mysqldump", "mysql");
}

std::string psqlClient(const std::optional<DumpTools>& tools) {
  return tools ? clientFor(tools->PGDump, "pg_dump", "psql") : "psql";
}

std::string mongoRestore(const std::optional<DumpTools>& tools) {
  return tools ? clientFor(tools->MongoDump, "mongodump", "mongorestore") : "mongorestore";
}

// psql as every command here runs it: no ~/.psqlrc, no password prompt, the
// first error ends the script with a non-zero status.
std::string psqlOn(const std::optional<DumpTools>& tools, std::string_view database) {
  return fmt::format("{} -X -q -v ON_ERROR_STOP=1 --no-password -d {}", psqlClient(tools), quote(database));
}

// mongosh, or the older mongo shell where there is no mongosh.
constexpr std::string_view kMongoShell =
    "if command -v mongosh >/dev/null 2>&1; then m=mongosh; else m=mongo; fi; \"$m\" --quiet --eval ";

// How a command gets its password: the first input line, read into `var`
// and exported; nothing when there is no password.
struct Login {
  std::string Prefix;
  std::string Head;
};

core::Result<Login> loginFor(std::string_view dbType, std::string_view password) {
  if (password.empty() || dbType == "mongodb" || dbType == "sqlite") return Login{};
  if (hasLineBreakOrNul(password)) return core::Fail(core::Error("数据库密码含有不支持的字符"));
  std::string_view var = dbType == "postgres" ? "PGPASSWORD" : "MYSQL_PWD";
  return Login{fmt::format("IFS= read -r {0} || exit 1; export {0}; ", var), std::string(password) + "\n"};
}

core::Status checkName(std::string_view dbType, std::string_view name) {
  if (auto st = checkDBName(name); !st) return st;
  if (dbType == "postgres" && name.size() > kMaxIdentifier) {
    return core::Fail(core::Errorf("PostgreSQL 数据库名最长 {} 字节: {}", kMaxIdentifier, core::Quote(name)));
  }
  return {};
}

core::Error unsupported(std::string_view dbType) { return core::Errorf("不支持的数据库类型：{}", core::Quote(dbType)); }

// The checks every database command shares: the type, the name, the login.
core::Result<Login> prepare(std::string_view dbType, std::string_view name, std::string_view password) {
  if (!isMySQLType(dbType) && dbType != "postgres" && dbType != "mongodb" && dbType != "sqlite") {
    return core::Fail(unsupported(dbType));
  }
  if (dbType != "sqlite") {
    if (auto st = checkName(dbType, name); !st) return core::Fail(st.error());
  }
  return loginFor(dbType, password);
}

// A basic regular expression that matches `name` (checkDBName's characters)
// literally.
std::string regexLiteral(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// Creates the folder quoted `intoQ` with mkdir (never -p, so that an
// existing folder is never written into) and extracts the tar.gz on standard
// input into it, `strip` leading elements dropped. Root's tar keeps owners
// and modes by default; saying so guards against a TAR_OPTIONS in the
// environment. Anyone else cannot give files away.
std::string extractCommand(const std::string& intoQ, int strip, bool asRoot) {
  std::string tar = "tar -xzf -";
  if (strip > 0) tar += fmt::format(" --strip-components={}", strip);
  tar += asRoot ? " --same-owner --same-permissions" : " --no-same-owner";
  return fmt::format("mkdir {0} && cd {0} && {1}", intoQ, tar);
}

// The start of an archive name's extension: ".gz" with the short suffix
// before it (".tar.gz", ".sql.gz"), else the last suffix; the name's size
// when it has none. A leading dot is no extension.
std::size_t extensionStart(std::string_view name) {
  const auto last = name.rfind('.');
  if (last == std::string_view::npos || last == 0) return name.size();
  if (name.substr(last) != ".gz") return last;
  const auto prev = name.rfind('.', last - 1);
  if (prev == std::string_view::npos || prev == 0) return last;
  std::string_view mid = name.substr(prev + 1, last - prev - 1);
  const bool shortSuffix = !mid.empty() && mid.size() <= 10 && std::all_of(mid.begin(), mid.end(), [](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return shortSuffix ? prev : last;
}

}  // namespace

core::Status checkRestoreFolder(std::string_view dir) {
  if (core::TrimSpace(dir).empty()) return core::Fail(invalid("请填写恢复目录"));
  if (hasControl(dir)) return core::Fail(invalid("恢复目录不能包含换行或控制字符"));
  if (!core::HasPrefix(dir, "/")) {
    return core::Fail(invalid(fmt::format("恢复目录必须是绝对路径: {}", core::Quote(dir))));
  }
  const std::string clean = cleanPath(dir);
  if (clean == "/") return core::Fail(invalid("不能恢复到根目录 /"));
  const bool refused = std::find(kRefusedFolders.begin(), kRefusedFolders.end(), clean) != kRefusedFolders.end() ||
                       std::find(kRefusedTrees.begin(), kRefusedTrees.end(), clean) != kRefusedTrees.end();
  if (refused) return core::Fail(invalid(fmt::format("不能恢复到系统目录 {}", clean)));
  for (std::string_view tree : kRefusedTrees) {
    if (clean.size() > tree.size() && core::HasPrefix(clean, tree) && clean[tree.size()] == '/') {
      return core::Fail(invalid(fmt::format("不能恢复到系统目录 {} 之下: {}", tree, clean)));
    }
  }
  return {};
}

std::string restoreStamp(std::int64_t unixSeconds) {
  // An archive's time stamp with "-" in the middle, as in "shop.restore-…".
  std::string stamp = archiveTimestamp(unixSeconds);
  stamp[8] = '-';
  return stamp;
}

bool isRestoreStamp(std::string_view s) { return isStamp(s); }

SiteListing ListSiteArchive(const core::Context& ctx, const std::string& path) {
  SiteListing l;
  struct Top {
    bool Dir = false;    // a folder entry of that name, or an entry below it
    bool Other = false;  // an entry of that name that is no folder
  };
  std::unordered_map<std::string, Top> tops;
  std::vector<int> depths;  // the distinct numbers of "./" before the first element
  VerifyReport r = WalkSiteArchive(ctx, path, [&](const TarEntry& e) {
    if (e.Type == 'g' || e.Type == 'V') return;  // a global PAX header, a volume label: no files
    // tar extracts "/a" as "a" and counts each "." element toward
    // --strip-components, so "./site/a" needs two to lose "site".
    std::string_view rest = e.Name;
    int dots = 0;
    for (;;) {
      while (core::HasPrefix(rest, "/")) rest.remove_prefix(1);
      if (rest == ".") rest = {};
      if (!core::HasPrefix(rest, "./")) break;
      rest.remove_prefix(2);
      ++dots;
    }
    if (rest.empty()) return;  // "." itself
    const auto slash = rest.find('/');
    const std::string first(rest.substr(0, slash));
    const bool below = slash != std::string_view::npos && rest.find_first_not_of('/', slash) != std::string_view::npos;
    auto [it, added] = tops.try_emplace(first);
    if (added) l.TopLevel.push_back(first);
    if (below || e.Type == '5' || e.Type == 'D') {
      it->second.Dir = true;
    } else {
      it->second.Other = true;
    }
    if (std::find(depths.begin(), depths.end(), dots) == depths.end()) depths.push_back(dots);
    const bool file = e.Type == '0' || e.Type == '\0' || e.Type == '7' || e.Type == 'S';
    if (file || e.Type == '1') ++l.Files;
    if (file) l.Bytes += e.Size;
  });
  l.status = std::move(r.status);
  if (!l.status) return l;
  if (l.TopLevel.size() == 1 && depths.size() == 1) {
    const Top& top = tops.begin()->second;
    l.SingleDir = top.Dir && !top.Other;
    if (l.SingleDir) l.Strip = depths.front() + 1;
  }
  return l;
}

core::Result<SiteRestorePlan> siteRestorePlan(std::string_view dir, std::string_view mode, std::string_view stamp,
                                              int strip, bool asRoot) {
  if (auto st = checkRestoreFolder(dir); !st) return core::Fail(st.error());
  if (mode != kRestoreCopy && mode != kRestoreReplace) {
    return core::Fail(invalid(fmt::format("不支持的恢复方式: {}", core::Quote(mode))));
  }
  if (!isStamp(stamp)) return core::Fail(invalid(fmt::format("恢复时间戳不合法: {}", core::Quote(stamp))));
  if (strip < 0) return core::Fail(invalid(fmt::format("要去掉的目录层数不合法: {}", strip)));

  const bool replace = mode == kRestoreReplace;
  SiteRestorePlan p;
  p.Dir = cleanPath(dir);
  p.Into = replace ? p.Dir : fmt::format("{}.restore-{}", p.Dir, stamp);
  if (replace) p.Aside = fmt::format("{}.before-restore-{}", p.Dir, stamp);
  const std::string dirQ = quote(p.Dir), intoQ = quote(p.Into), parentQ = quote(parentDir(p.Dir));

  if (replace) {
    const std::string asideQ = quote(p.Aside);
    p.Prepare = fmt::format(
        "if {0}; then {1}; fi; if {2}; then if [ ! -d {3} ]; then {4}; fi; mv {3} {5} && echo moved; "
        "else mkdir -p {6} && echo fresh; fi",
        exists(asideQ), failWith("用来移走原目录的名字已被占用: " + p.Aside), exists(dirQ), dirQ,
        failWith("恢复目标不是目录: " + p.Dir), asideQ, parentQ);
  } else {
    p.Prepare =
        fmt::format("if {}; then {}; fi; mkdir -p {}", exists(intoQ), failWith("恢复目标已存在: " + p.Into), parentQ);
  }

  p.Extract = extractCommand(intoQ, strip, asRoot);
  if (strip > 0) {
    // The stripped directory's own owner and mode are lost with it; the site
    // folder it stands for has them (GNU coreutils; elsewhere Into keeps the
    // user's defaults).
    p.Extract += fmt::format(
        " && {{ if [ -d {0} ]; then chown --reference={0} . 2>/dev/null; chmod --reference={0} . 2>/dev/null; fi; "
        "true; }}",
        quote(replace ? p.Aside : p.Dir));
  }
  p.Space =
      fmt::format("d={}; while [ ! -e \"$d\" ]; do d=\"${{d%/*}}\"; [ -n \"$d\" ] || d=/; done; df -Pk \"$d\"", intoQ);
  return p;
}

core::Result<bool> parsePrepared(std::string_view output) {
  std::string_view word = core::TrimSpace(output);
  if (word == "moved") return true;
  if (word == "fresh") return false;
  return core::Fail(core::Errorf("无法识别恢复准备命令的输出: {}", core::Quote(core::TruncateRunes(word, 200))));
}

std::string siteRollbackCommand(const SiteRestorePlan& plan, bool moved) {
  // Only a plan from siteRestorePlan is undone: a hand-made one with an
  // empty or refused folder would point rm at the wrong place.
  const bool replace = !plan.Aside.empty();
  if (!checkRestoreFolder(plan.Dir) || plan.Into.empty() || (replace && plan.Into != plan.Dir)) {
    return failWith("恢复计划不完整，没有做任何改动");
  }
  const std::string dirQ = quote(plan.Dir);
  if (!replace) return fmt::format("rm -rf {}", quote(plan.Into));
  const std::string asideQ = quote(plan.Aside);
  if (moved) {
    return fmt::format("if ! {0}; then {1}; fi; rm -rf {2} && mv {3} {2}", exists(asideQ),
                       failWith("找不到恢复前移走的原目录 " + plan.Aside + "，没有做任何改动"), dirQ, asideQ);
  }
  return fmt::format("if {0}; then {1}; fi; rm -rf {2}", exists(asideQ),
                     failWith("原目录已被移到 " + plan.Aside + "，不能按新建目录撤销，没有做任何改动"), dirQ);
}

core::Result<SiteDrillPlan> siteDrillPlan(std::string_view home, std::string_view stamp, int n, int strip) {
  if (!isRemoteAbsolutePath(home)) return core::Fail(invalid(fmt::format("演练用户的主目录不合法: {}", core::Quote(home))));
  if (!isStamp(stamp)) return core::Fail(invalid(fmt::format("演练时间戳不合法: {}", core::Quote(stamp))));
  if (strip < 0) return core::Fail(invalid(fmt::format("要去掉的目录层数不合法: {}", strip)));
  SiteDrillPlan p;
  const std::string base = cleanPath(home);
  p.Dir = fmt::format("{}/.pelora-drill-{}-{}", base == "/" ? "" : base, stamp, n);
  const std::string dirQ = quote(p.Dir);
  // Owners do not matter to a count, and the drill user may not be root.
  p.Extract = extractCommand(dirQ, strip, false);
  p.Count = fmt::format("find {} -type f -printf '%s\n' | awk '{{ n++; s += $1 }} END {{ printf \"%d %.0f\\n\", n, s }}'",
                        dirQ);
  p.Remove = fmt::format("rm -rf {}", dirQ);
  return p;
}

core::Result<std::pair<std::int64_t, std::int64_t>> parseDrillCount(std::string_view output) {
  auto parts = core::Split(core::TrimSpace(output), " ");
  if (parts.size() == 2) {
    auto files = core::ParseInt(parts[0]);
    auto bytes = core::ParseInt(parts[1]);
    if (files && bytes && *files >= 0 && *bytes >= 0) return std::pair{*files, *bytes};
  }
  return core::Fail(core::Errorf("无法读取演练目录的统计: {}", core::Quote(core::TruncateRunes(output, 200))));
}

core::Result<std::int64_t> parseFreeSpace(std::string_view dfOutput) {
  auto fail = [&] {
    return core::Fail(core::Errorf("无法读取剩余空间: {}", core::Quote(core::TruncateRunes(dfOutput, 200))));
  };
  std::string_view line;
  for (std::string_view rest = dfOutput; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view l = core::TrimSpace(rest.substr(0, nl));
    if (!l.empty()) line = l;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Filesystem 1024-blocks Used Available Capacity Mounted-on; the file
  // system's name and the mount point may hold spaces, so the capacity
  // ("37%") after three numbers marks the place.
  std::vector<std::string_view> f;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = line.find_first_not_of(" \t", i);
    if (b == std::string_view::npos) break;
    const auto e = std::min(line.find_first_of(" \t", b), line.size());
    f.push_back(line.substr(b, e - b));
    i = e;
  }
  for (std::size_t i = 4; i < f.size(); ++i) {
    if (!core::HasSuffix(f[i], "%")) continue;
    auto blocks = core::ParseInt(f[i - 3]), used = core::ParseInt(f[i - 2]), avail = core::ParseInt(f[i - 1]);
    if (!blocks || !used || !avail) continue;
    if (*avail < 0 || *avail > INT64_MAX / 1024) return fail();
    return *avail * 1024;
  }
  return fail();
}

// ---- Databases ----

std::string restoreDatabaseName(std::string_view name, std::string_view stamp) {
  const std::string suffix = fmt::format("{}{}", kRestoreInfix, underscoreStamp(stamp));
  return identifierPart(name, kMaxIdentifier - suffix.size()) + suffix;
}

std::string drillDatabaseName(std::string_view object, std::string_view stamp) {
  const std::string suffix = fmt::format("_{}", underscoreStamp(stamp));
  return fmt::format("{}{}{}", kDrillPrefix,
                     identifierPart(object, kMaxIdentifier - kDrillPrefix.size() - suffix.size()), suffix);
}

std::string sqliteRestorePath(std::string_view path, std::string_view stamp) {
  return fmt::format("{}.restore-{}", path, stamp);
}

std::string beforeRestoreName(std::string_view archiveName) {
  const std::size_t at = extensionStart(archiveName);
  return sanitizeArchiveName(
      fmt::format("{}{}{}", archiveName.substr(0, at), kBeforeRestoreMarker, archiveName.substr(at)));
}

core::Result<RemoteCommand> createDatabaseCommand(std::string_view dbType, std::string_view name,
                                                  std::string_view password, const std::optional<DumpTools>& tools) {
  auto login = prepare(dbType, name, password);
  if (!login) return core::Fail(login.error());
  RemoteCommand out{login->Prefix, login->Head};
  if (isMySQLType(dbType)) {
    out.Command += fmt::format("{} -e {}", mysqlClient(tools),
                               quote(fmt::format("CREATE DATABASE `{}` CHARACTER SET utf8mb4", name)));
  } else if (dbType == "postgres") {
    // template0: an empty database, as pg_dump's plain output expects.
    out.Command += fmt::format("{} -c {}", psqlOn(tools, "postgres"),
                               quote(fmt::format("CREATE DATABASE \"{}\" TEMPLATE template0", name)));
  } else if (dbType == "mongodb") {
    return RemoteCommand{};  // a MongoDB database comes into being with its first collection
  } else {
    return core::Fail(core::Error("SQLite 数据库是单个文件，不需要创建"));
  }
  return out;
}

core::Result<RemoteCommand> dropDatabaseCommand(std::string_view dbType, std::string_view name,
                                                std::string_view password, const std::optional<DumpTools>& tools) {
  auto login = prepare(dbType, name, password);
  if (!login) return core::Fail(login.error());
  if (dbType == "sqlite") return core::Fail(core::Error("SQLite 数据库是单个文件，不能按数据库删除"));
  if (!isScratchDatabase(name)) {
    return core::Fail(core::Errorf("只能删除恢复或演练时创建的数据库: {}", core::Quote(name)));
  }
  RemoteCommand out{login->Prefix, login->Head};
  if (isMySQLType(dbType)) {
    out.Command +=
        fmt::format("{} -e {}", mysqlClient(tools), quote(fmt::format("DROP DATABASE IF EXISTS `{}`", name)));
  } else if (dbType == "postgres") {
    out.Command +=
        fmt::format("{} -c {}", psqlOn(tools, "postgres"), quote(fmt::format("DROP DATABASE IF EXISTS \"{}\"", name)));
  } else {
    out.Command = std::string(kMongoShell) + quote(fmt::format("db.getSiblingDB(\"{}\").dropDatabase()", name));
  }
  return out;
}

core::Result<RemoteCommand> importCommand(std::string_view dbType, std::string_view source, std::string_view target,
                                          std::string_view targetPath, std::string_view password,
                                          bool rewriteCollations, const std::optional<DumpTools>& tools) {
  auto login = prepare(dbType, target, password);
  if (!login) return core::Fail(login.error());
  if (dbType != "sqlite") {
    if (auto st = checkDBName(source); !st) return core::Fail(st.error());
  }
  RemoteCommand out{std::string(kPipefail) + login->Prefix, login->Head};

  if (isMySQLType(dbType)) {
    std::vector<std::string> edits;
    if (source != target) {
      const std::string name = regexLiteral(source);
      edits.push_back(fmt::format("/^CREATE DATABASE .*`{}`/d", name));
      edits.push_back(fmt::format("/^USE `{}`;$/d", name));
    }
    if (rewriteCollations) edits.emplace_back("/^INSERT /!s/utf8mb4_0900_[A-Za-z0-9_]*/utf8mb4_unicode_ci/g");
    out.Command += "gzip -dc";
    if (!edits.empty()) {
      // Bytes, not characters: a dump may hold any bytes in its data lines.
      out.Command += " | LC_ALL=C sed";
      for (const auto& e : edits) {
        out.Command += " -e ";
        out.Command += quote(e);
      }
    }
    out.Command += fmt::format(" | {} --default-character-set=utf8mb4 {}", mysqlClient(tools), quote(target));
    return out;
  }
  if (dbType == "postgres") {
    // psql prints the results of the dump's set_config calls; errors go to
    // standard error.
    out.Command += fmt::format("gzip -dc | {} >/dev/null", psqlOn(tools, target));
    return out;
  }
  if (dbType == "mongodb") {
    // --drop: collections in the archive replace those of the same name, as
    // the SQL dumps' DROP … IF EXISTS do.
    out.Command = mongoRestore(tools) + " --archive --gzip --drop";
    if (source != target) {
      out.Command +=
          fmt::format(" --nsFrom={} --nsTo={}", quote(fmt::format("{}.*", source)), quote(fmt::format("{}.*", target)));
    }
    return out;
  }

  if (!isRemoteAbsolutePath(targetPath)) {
    return core::Fail(core::Errorf("SQLite 数据库需要填写数据库文件的绝对路径: {}", core::Quote(targetPath)));
  }
  // A "-wal" or a hot "-journal" beside the file belongs to the database in
  // use: SQLite would apply it to the restored file and corrupt it.
  out.Command = fmt::format(
      "f={}; t=\"$f.pelora-tmp-$$\"; if [ -s \"$f-wal\" ] || [ -s \"$f-journal\" ]; then {}; fi; umask 077; "
      "if ! gzip -dc > \"$t\"; then rm -f \"$t\"; exit 1; fi; "
      "if [ -e \"$f\" ]; then m=$(stat -c %a \"$f\") && chmod \"$m\" \"$t\"; "
      "o=$(stat -c %u:%g \"$f\") && chown \"$o\" \"$t\" 2>/dev/null; fi; "
      "mv -f \"$t\" \"$f\" || {{ rm -f \"$t\"; exit 1; }}",
      quote(targetPath), failWith("SQLite 数据库正在被使用（有 -wal 或 -journal 文件），请先停止使用它的程序"));
  return out;
}

std::string importErrorLine(std::string_view stderrText) {
  constexpr std::size_t kMax = 300;
  for (const auto& raw : core::Split(stderrText, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.find("ERROR") != std::string_view::npos || line.starts_with("Failed:") ||
        line.find("FATAL:") != std::string_view::npos) {
      return ErrorLine(line.substr(0, kMax));
    }
  }
  return ErrorLine(stderrText);
}

core::Result<RemoteCommand> countRowsCommand(std::string_view dbType, std::string_view name, std::string_view password,
                                             const std::optional<DumpTools>& tools) {
  auto login = prepare(dbType, name, password);
  if (!login) return core::Fail(login.error());
  RemoteCommand out{login->Prefix, login->Head};
  if (isMySQLType(dbType)) {
    // information_schema's TABLE_ROWS is an estimate for InnoDB: one
    // statement counts every table, built and run on the server.
    const std::string sql = fmt::format(
        "SET SESSION group_concat_max_len = 16777216; "
        "SET @pelora_q = (SELECT GROUP_CONCAT(CONCAT('SELECT ', QUOTE(table_name), ', COUNT(*) FROM `{0}`.`', "
        "REPLACE(table_name, '`', '``'), '`') ORDER BY table_name SEPARATOR ' UNION ALL ') "
        "FROM information_schema.tables WHERE table_schema = '{0}' AND table_type = 'BASE TABLE'); "
        "SET @pelora_q = IFNULL(@pelora_q, 'SELECT 1 FROM DUAL WHERE FALSE'); "
        "PREPARE pelora_count FROM @pelora_q; EXECUTE pelora_count; DEALLOCATE PREPARE pelora_count",
        name);
    out.Command += mysqlClient(tools) + " -N -B -e " + quote(sql);
  } else if (dbType == "postgres") {
    const std::string sql =
        "SELECT CASE WHEN table_schema = 'public' THEN table_name ELSE table_schema || '.' || table_name END, "
        "(xpath('/row/c/text()', query_to_xml(format('SELECT count(*) AS c FROM %I.%I', table_schema, table_name), "
        "false, true, '')))[1]::text::bigint "
        "FROM information_schema.tables WHERE table_type = 'BASE TABLE' "
        "AND table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY 1";
    out.Command += psqlOn(tools, name) + " -A -t -F \"$(printf '\\t')\" -c " + quote(sql);
  } else if (dbType == "mongodb") {
    out.Command =
        std::string(kMongoShell) +
        quote(fmt::format("var d = db.getSiblingDB(\"{}\"); d.getCollectionNames().sort().forEach("
                          "function (c) {{ print(c + \"\\t\" + d.getCollection(c).countDocuments({{}})); }});",
                          name));
  } else {
    return core::Fail(core::Error("SQLite 数据库不支持统计行数"));
  }
  return out;
}

core::Result<std::vector<std::pair<std::string, std::int64_t>>> parseRowCounts(std::string_view output) {
  std::vector<std::pair<std::string, std::int64_t>> counts;
  for (std::string_view rest = output; !rest.empty();) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (core::HasSuffix(line, "\r")) line.remove_suffix(1);
    if (core::TrimSpace(line).empty()) continue;
    const auto tab = line.rfind('\t');
    std::optional<std::int64_t> n;
    if (tab != std::string_view::npos && tab > 0) n = core::ParseInt(line.substr(tab + 1));
    if (!n || *n < 0) {
      return core::Fail(core::Errorf("无法识别的行数输出: {}", core::Quote(core::TruncateRunes(line, 200))));
    }
    counts.emplace_back(std::string(line.substr(0, tab)), *n);
  }
  std::sort(counts.begin(), counts.end());
  return counts;
}

}  // namespace pelora::backup
