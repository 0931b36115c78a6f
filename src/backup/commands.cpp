// Remote command lines of the SSH sources, and the rules for what a job may ask.
#include "backup/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "backup/names.h"
#include "bt/ssh.h"
#include "core/strings.h"

namespace pelora::backup {

// Builds the shell commands that dump a database or pack a folder to standard output, and screens
// the values that go into them. A database type has to pass NormalizeDBType first, because
// dumpCommand compares against its exact lower-case results. Names and exclude rules are quoted by
// the builders but not checked there; checkDBName and NormalizeExcludes do that beforehand. Since
// standard output carries the archive, messages travel on standard error, and summarize and
// ErrorLine reduce such text to one line.
bool hasLineBreakOrNul(std::string_view s) {
  // The length 3 is given because a view made from the bare literal would end at its NUL and
  // search for line breaks alone.
  return s.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

bool isMySQLType(std::string_view dbType) { return dbType == "mysql" || dbType == "mariadb"; }

std::string nicePrefix(const std::optional<DumpTools>& tools) { return !tools || tools->Nice ? "nice -n 10 " : ""; }

bool isRemoteAbsolutePath(std::string_view path) { return core::HasPrefix(path, "/") && !hasLineBreakOrNul(path); }

std::string tarCommandFor(std::string_view dir, const std::vector<std::string>& excludes, bool gnuTar, bool nice) {
  // "/srv/www/site/" loses its last slash and splits into parent "/srv/www" and name "site". "/"
  // and "" both become "/", whose parent and base name are "/" again.
  std::string_view d = dir;
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  std::string trimmed = d.empty() ? "/" : std::string(d);
  std::string cmd = "cd " + bt::ShellQuote(parentDir(trimmed)) + " && ( ";
  if (nice) cmd += "nice -n 10 ";
  cmd += "tar -czf -";
  if (gnuTar) cmd += " --one-file-system";
  for (const auto& rule : excludes) cmd += " --exclude=" + bt::ShellQuote(rule);
  // A folder named like an option ("-x", "--checkpoint-action=…") would be
  // read as one by every tar flavour; "./" makes it a name to all of them.
  std::string name = baseName(trimmed);
  if (name.starts_with('-')) {
    // Built by appending, here and below: g++ 12 -O2 warns (-Wrestrict, a
    // false positive) on "literal" + std::string&&.
    std::string dotted = "./";
    dotted += name;
    name = std::move(dotted);
  }
  cmd += ' ';
  cmd += bt::ShellQuote(name);
  // The parentheses open a subshell, so exit ends just that. Status 1 becomes 0 plus the marker,
  // while 2 stays 2; a failed cd skips the subshell and its own status is the result.
  cmd +=
      fmt::format("; rc=$?; if [ \"$rc\" -eq 1 ]; then echo '{}' >&2; exit 0; fi; exit \"$rc\" )", kFilesChangedMarker);
  return cmd;
}

core::Result<DumpCommand> dumpCommand(std::string_view dbType, std::string_view name, std::string_view path,
                                      std::string_view password, const std::optional<DumpTools>& tools) {
  const DumpTools defaults;
  const DumpTools& t = tools ? *tools : defaults;
  DumpCommand out;
  // MySQL and PostgreSQL read the password from the environment variable
  // that "$(cat)" fills from standard input, so it is never on a command line.
  auto withPassword = [&](std::string_view var, const std::string& program, std::string_view options) {
    out.Command = std::string(kPipefail);
    // Without a password Stdin stays unset and no "$(cat)" is written, as cat would have nothing
    // to read. With one, "$(cat)" strips the "\n" added here.
    if (!password.empty()) {
      out.Command += std::string(var) + "=\"$(cat)\" ";
      out.Stdin = std::string(password) + "\n";
    }
    // nicePrefix gets `tools`, not `t`: the defaults have Nice false, which would lose the prefix
    // when the tools are unknown. Pipefail matters because the pipeline would otherwise report
    // gzip's status and hide a failed dump.
    out.Command += nicePrefix(tools) + program + std::string(options) + bt::ShellQuote(name) + " | gzip -c";
  };
  if (dbType == "mysql" || dbType == "mariadb" || dbType == "postgres") {
    // A shell variable cannot hold a NUL and "$(cat)" drops trailing line breaks, so such a
    // password would arrive altered.
    if (hasLineBreakOrNul(password)) return core::Fail(core::Error("数据库密码含有不支持的字符"));
    if (dbType == "postgres") {
      withPassword("PGPASSWORD", t.pgDumpBinary(), " --clean --if-exists --no-owner --no-password ");
    } else {
      withPassword("MYSQL_PWD", t.mysqlDumpBinary(),
                   " --single-transaction --quick --routines --triggers --events "
                   "--default-character-set=utf8mb4 --databases ");
    }
    return out;
  }
  // mongodump compresses its own archive, so no gzip follows.
  if (dbType == "mongodb") {
    out.Command = std::string(kPipefail) + nicePrefix(tools) + t.mongoDumpBinary() + " --archive --gzip --db " +
                  bt::ShellQuote(name);
    return out;
  }
  if (dbType == "sqlite") {
    if (!isRemoteAbsolutePath(path)) {
      return core::Fail(core::Errorf("SQLite 数据库需要填写数据库文件的绝对路径: {}", core::Quote(path)));
    }
    // The leading "/" that the check requires also keeps gzip from reading the path as an option.
    out.Command = "gzip -c " + bt::ShellQuote(path);
    return out;
  }
  return core::Fail(core::Errorf("不支持的数据库类型：{}", core::Quote(dbType)));
}

core::Status checkDBName(std::string_view name) {
  // A leading "-" would turn the name into an option of the dump program
  // ("-Ar.bashrc" makes mysqldump write every database into ~/.bashrc).
  bool ok = !name.empty() && name.size() <= 64 && name != "." && name != ".." && name.front() != '-' &&
            std::all_of(name.begin(), name.end(), [](char c) {
              // A byte of a multi-byte character lies in none of these ranges, so non-ASCII names
              // are refused.
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
            });
  if (!ok) return core::Fail(core::Errorf("数据库名不合法: {}", core::Quote(name)));
  return {};
}

// Just one branch runs, so standard input is read once, and the chosen client's exit status
// becomes that of the whole command.
const std::string kMySQLPasswordProbe =
    std::string(kPipefail) +
    "if command -v mysql >/dev/null 2>&1; then MYSQL_PWD=\"$(cat)\" mysql -N -B -e 'SELECT 1'; "
    "else MYSQL_PWD=\"$(cat)\" mariadb -N -B -e 'SELECT 1'; fi";

core::Result<std::vector<std::string>> NormalizeExcludes(const std::vector<std::string>& rules) {
  constexpr std::size_t kMaxRuleBytes = 200;
  constexpr std::size_t kMaxRules = 50;
  std::vector<std::string> kept;
  for (const auto& raw : rules) {
    std::string_view rule = core::TrimSpace(raw);
    // Must come before the front() call below, which is undefined on an empty view.
    if (rule.empty()) continue;
    if (rule.size() > kMaxRuleBytes) return core::Fail(core::Errorf("排除规则最长 {} 字节", kMaxRuleBytes));
    if (rule.front() == '-') return core::Fail(core::Errorf("排除规则不能以 - 开头：{}", rule));
    if (hasLineBreakOrNul(rule)) return core::Fail(core::Error("排除规则不能包含换行或控制字符"));
    if (std::find(kept.begin(), kept.end(), rule) == kept.end()) kept.emplace_back(rule);
  }
  // Counted after blanks and repeats are gone: 60 rules with 15 repeats leave 45 and pass.
  if (kept.size() > kMaxRules) return core::Fail(core::Errorf("排除规则最多 {} 条", kMaxRules));
  return kept;
}

core::Result<std::string> NormalizeDBType(std::string_view t) {
  std::string v = core::ToLower(core::TrimSpace(t));
  if (v == "pg" || v == "pgsql" || v == "postgres" || v == "postgresql") return std::string("postgres");
  // These two stay distinct, while the other aliases collapse to one spelling each.
  if (v == "mysql" || v == "mariadb") return v;
  if (v == "mongo" || v == "mongodb") return std::string("mongodb");
  if (v == "sqlite" || v == "sqlite3") return std::string("sqlite");
  return core::Fail(core::Errorf("不支持的数据库类型：{}", core::Quote(t)));
}

std::string DBTypeLabel(std::string_view t) {
  std::string v = core::ToLower(core::TrimSpace(t));
  if (v == "mysql" || v == "mariadb") return "MySQL / MariaDB";
  if (v == "postgres" || v == "postgresql" || v == "pgsql") return "PostgreSQL";
  if (v == "mongo" || v == "mongodb") return "MongoDB";
  if (v == "sqlite" || v == "sqlite3") return "SQLite";
  return std::string(t);
}

bool looksLikeAuthFailure(std::string_view text) {
  std::string lower = core::ToLower(text);
  // The needles must be lower case, since the text is lowered before the search.
  for (std::string_view needle : {"access denied", "1045", "28000", "using password"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ErrorLine(std::string_view output) {
  return bt::LastOutputLine(output, [](std::string_view line) {
    return core::HasPrefix(line, "tar: Error is not recoverable") || core::HasPrefix(line, "tar: Error exit delayed");
  });
}

std::string summarize(std::string_view detail) {
  // Trimming first keeps a final line break from making the last line empty: "a\nb\n" gives "b".
  std::string_view s = core::TrimSpace(detail);
  if (s.empty()) return "无输出";
  if (auto nl = s.rfind('\n'); nl != std::string_view::npos) s = s.substr(nl + 1);
  // Counting characters rather than bytes keeps the cut from splitting one.
  if (core::RuneCount(s) > 200) return std::string(core::TruncateRunes(s, 200)) + "…";
  return std::string(s);
}

}  // namespace pelora::backup
