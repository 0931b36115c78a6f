// Reading a BT panel's own files over SSH: its SQLite records and the MySQL root password.
#include "bt/panel_files.h"

#include <fmt/format.h>

#include <limits>

#include "core/fsutil.h"
#include "core/strings.h"

namespace pelora::bt {

namespace {

// Keeps the list's order, because the script tries the files in that order and stops at the first
// one that answers.
std::vector<std::string> prefixed(std::string_view prefix, std::initializer_list<std::string_view> paths) {
  std::vector<std::string> out;
  for (std::string_view p : paths) out.push_back(std::string(prefix) + std::string(p));
  return out;
}

}  // namespace

// ---- Text helpers ----

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& line : core::Split(text, "\n")) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
    // Trimming only decides whether the line is blank. The line itself is kept whole because an
    // edge tab marks an empty column: "7\tshop\t" must still split into three fields.
    if (!core::TrimSpace(line).empty()) out.push_back(std::move(line));
  }
  return out;
}

std::string firstLine(std::string_view text) {
  auto lines = splitLines(text);
  return lines.empty() ? std::string() : std::string(core::TrimSpace(lines.front()));
}

std::int64_t parseInt(std::string_view s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : core::TrimSpace(s)) {
    // Stops at the first character that is not a digit, so "12abc" gives 12 and "-5" gives 0.
    if (c < '0' || c > '9') break;
    const int d = c - '0';
    // The test runs before the multiplication, so nothing overflows. With n = 922337203685477580,
    // a next digit 7 gives exactly kMax, while 8 lowers the bound to 922337203685477579 and
    // saturates. Once at kMax, further digits leave it there.
    n = n > (kMax - d) / 10 ? kMax : n * 10 + d;  // saturate rather than wrap
  }
  return n;
}

// ---- The panel query ----

std::string pyStr(std::string_view s) {
  std::string out = "'";
  for (std::size_t i = 0; i < s.size();) {
    auto [rune, len] = core::DecodeRune(s, i);
    switch (rune) {
      case '\t':
        out += "\\t";
        break;
      // A raw line feed or carriage return would break a single-quoted Python literal, so both are
      // written as escapes.
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      // Left bare, a quote would end the literal early and a backslash would start an escape. The
      // text it's becomes 'it\'s'.
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      // Python rejects source text that is not valid UTF-8, so one bad byte would otherwise stop
      // the whole script.
      case -1:
        core::AppendRune(out, 0xFFFD);
        break;
      default:
        out.append(s.substr(i, len));
    }
    i += len;
  }
  out += "'";
  return out;
}

// Paths and query enter the script only as pyStr literals. The template goes through fmt, so any
// literal brace added to the Python text must be doubled. A file that cannot be opened or queried
// is passed over, but one that answers with no rows still ends the search. The script then exits
// with 0 whether or not a file answered.
std::string buildPythonScript(const std::vector<std::string>& files, std::string_view query) {
  std::vector<std::string> quoted;
  for (const auto& f : files) quoted.push_back(pyStr(f));
  // Every row is fetched before anything is printed, so a file that breaks
  // off half-way leaves no partial listing before the next file's.
  return fmt::format(R"(import sqlite3
import sys

for path in [{}]:
    try:
        con = sqlite3.connect('file:' + path + '?mode=ro', uri=True)
        try:
            rows = con.execute({}).fetchall()
        finally:
            con.close()
    except Exception:
        continue
    for row in rows:
        print('\t'.join('' if v is None else str(v) for v in row))
    break
sys.exit(0)
)",
                     core::Join(quoted, ", "), pyStr(query));
}

core::Result<std::string> panelQuery(const core::Context& ctx, SSH& ssh, const std::vector<std::string>& files,
                                     std::string_view query) {
  auto res = ssh.RunPython(ctx, buildPythonScript(files, query));
  // Because the script swallows database errors, a failed status means the run itself went wrong,
  // for example python3 is not installed. Any output gathered so far is dropped.
  if (!res.status) return core::Fail(res.status.error());
  return std::move(res.Output);
}

// ---- Readers of the panel's records ----

std::string parseMyCnf(std::string_view text) {
  for (const std::string& raw : splitLines(text)) {
    std::string_view line = core::TrimSpace(raw);
    if (line.starts_with('#') || line.starts_with(';')) continue;
    // Only the first equals sign separates key from value, so password=a=b yields "a=b". Section
    // headers such as [client] have none and are skipped.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    if (key != "password" && key != "pass") continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    // The length check keeps a lone quote character, which is both front and back, from counting
    // as a pair; size() - 2 would wrap around for it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Copied out because value is a view into a line that dies with the loop.
    return std::string(value);
  }
  return {};
}

std::string mysqlPasswordFromMyCnf(const core::Context& ctx, SSH& ssh, std::string_view prefix) {
  auto content = ssh.ReadFile(ctx, std::string(prefix) + "/root/.my.cnf");
  // An unreadable file looks the same as one without a password, so the caller picks the error to
  // report.
  if (!content) return {};
  return parseMyCnf(*content);
}

core::Result<std::string> readMySQLRootViaSSH(const core::Context& ctx, SSH& ssh, std::string_view prefix) {
  // The first file that answers settles the query: if it returns "admin" or no row, the second is
  // not consulted.
  auto out =
      panelQuery(ctx, ssh, prefixed(prefix, {kPanelDefaultDB, kPanelDefaultDBNew}), "select mysql_root from config");
  if (out) {
    // A fresh panel stores the placeholder "admin" until a password is set.
    std::string pw = firstLine(*out);
    if (!pw.empty() && pw != "admin") return pw;
  }
  // Reached when the query failed, gave no row, or gave an unusable password.
  if (std::string pw = mysqlPasswordFromMyCnf(ctx, ssh, prefix); !pw.empty()) return pw;
  // The query's own error comes first since it names a cause; the sentinel is for a query that ran
  // but found nothing usable.
  if (!out) return core::Fail(out.error());
  return core::Fail(ErrNoMySQLRoot);
}

core::Result<std::vector<Site>> listSitesViaSSH(const core::Context& ctx, SSH& ssh, std::string_view prefix) {
  auto out = panelQuery(ctx, ssh, prefixed(prefix, {kPanelSiteDB, kPanelDefaultDB}),
                        "select id,name,path from sites order by id");
  if (!out) return core::Fail(out.error());
  std::vector<Site> sites;
  for (const std::string& line : splitLines(*out)) {
    auto f = core::Split(line, "\t");
    // A row needs a name and a path column, though the path may be empty here; sitePathsOnPanel
    // does its own filtering.
    if (f.size() < 3 || f[1].empty()) continue;
    sites.push_back(Site{parseInt(f[0]), f[1], f[2]});
  }
  return sites;
}

std::optional<std::map<std::string, std::string>> sitePathsOnPanel(const core::Context& ctx, SSH& ssh,
                                                                   std::string_view prefix) {
  auto sites = listSitesViaSSH(ctx, ssh, prefix);
  if (!sites) return std::nullopt;
  std::map<std::string, std::string> paths;
  for (const auto& s : *sites) {
    // Rows come in ascending id, so assignment lets the highest id win. If sites 3 and 8 share a
    // name, 8's path stays, unless IsAbsDir rejects it and 3's remains.
    if (core::IsAbsDir(s.Path)) paths[s.Name] = s.Path;
  }
  return paths;
}

core::Result<std::vector<Database>> listDatabasesViaSSH(const core::Context& ctx, SSH& ssh, std::string_view prefix) {
  auto out = panelQuery(ctx, ssh, prefixed(prefix, {kPanelDatabaseDB, kPanelDefaultDB}),
                        "select id,name,type from databases order by id");
  if (!out) return core::Fail(out.error());
  std::vector<Database> dbs;
  for (const std::string& line : splitLines(*out)) {
    auto f = core::Split(line, "\t");
    // Unlike a site's path, the type is optional: a row with only id and name is kept with an
    // empty type.
    if (f.size() < 2 || f[1].empty()) continue;
    dbs.push_back(Database{parseInt(f[0]), f[1], f.size() >= 3 ? f[2] : std::string()});
  }
  return dbs;
}

}  // namespace pelora::bt
