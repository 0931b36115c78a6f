#include "backup/names.h"

#include <fmt/format.h>

#include "backup/runner.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace pelora::backup {

namespace {

// Code points of `s`; an invalid byte reads as U+FFFD, so names written to
// disk are always valid UTF-8.
template <typename F>
void forEachRune(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    f(r < 0 ? 0xFFFD : r);
    i += n;
  }
}

bool isControl(std::int32_t r) { return r < 0x20 || r == 0x7F; }

std::string_view trimChars(std::string_view s, std::string_view chars) {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::string Slug(std::string_view s) {
  s = core::TrimSpace(s);
  if (s.empty()) return "server";
  std::string out;
  forEachRune(s, [&](std::int32_t r) {
    if (isControl(r)) return;
    switch (r) {
      case '/':
      case '\\':
      case '"':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
        out += '-';
        return;
      case '.':
        if (out.empty()) return;
        break;
      default:
        break;
    }
    core::AppendRune(out, r);
  });
  std::string_view t = trimChars(out, " -");
  if (t.empty()) return "server";
  if (core::RuneCount(t) > 60) t = trimChars(core::TruncateRunes(t, 60), " -");
  return std::string(t);
}

std::string sanitize(std::string_view s) {
  s = core::TrimSpace(s);
  std::string out;
  forEachRune(s, [&](std::int32_t r) {
    if (r == '/' || r == '\\') r = '_';
    if (isControl(r)) return;
    if (r == '.' && out.empty()) return;
    core::AppendRune(out, r);
  });
  if (out.empty()) return "unnamed";
  if (core::RuneCount(out) > 100) return std::string(core::TruncateRunes(out, 100));
  return out;
}

std::string safeName(std::string_view s) {
  std::string out;
  forEachRune(s, [&](std::int32_t r) {
    bool keep = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '-' || r == '_';
    out += keep ? static_cast<char>(r) : '-';
  });
  std::string_view t = trimChars(out, "-");
  return t.empty() ? "item" : std::string(t);
}

std::string_view archiveExtension(std::string_view kind, std::string_view dbType) {
  if (kind != kKindDatabase) return ".tar.gz";
  if (dbType == "sqlite") return ".sqlite.gz";
  if (dbType == "mongodb") return ".archive.gz";
  return ".sql.gz";
}

std::string archiveTimestamp(std::int64_t unixSeconds) {
  std::tm tm = core::LocalTime(unixSeconds);
  return fmt::format("{:04}{:02}{:02}_{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string archiveName(std::string_view name, std::string_view kind, std::string_view dbType,
                        std::int64_t unixSeconds) {
  return safeName(name) + "_" + archiveTimestamp(unixSeconds) + std::string(archiveExtension(kind, dbType));
}

std::string defaultArchiveName(const Item& item) {
  return archiveName(item.Name, item.Kind, item.DBType, core::NowUnix());
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  const std::size_t n = p.size();
  std::string out;
  std::size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && p[r] != '/'; ++r) out += p[r];
    }
  }
  return out.empty() ? "." : out;
}

std::string parentDir(std::string_view p) {
  auto i = p.find_last_of('/');
  return cleanPath(i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1));
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  auto i = p.find_last_of('/');
  if (i != std::string_view::npos) p = p.substr(i + 1);
  return std::string(p);
}

}  // namespace pelora::backup
