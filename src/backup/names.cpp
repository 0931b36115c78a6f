// Names in the backup folder: server, job and object folders and archive file names.

#include "backup/names.h"

#include <fmt/format.h>

#include <algorithm>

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

// A path element is capped in characters, and in bytes too: most file
// systems refuse names over 255 bytes, which 100 Chinese characters exceed.
constexpr std::size_t kMaxElementRunes = 100;
constexpr std::size_t kMaxElementBytes = 255;

// The longest prefix of the valid UTF-8 text `s` within `runes` code points
// and `bytes` bytes, never splitting a character.
std::string_view prefixWithin(std::string_view s, std::size_t runes, std::size_t bytes) {
  s = core::TruncateRunes(s, runes);
  if (s.size() <= bytes) return s;
  std::size_t n = bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

bool fitsElement(std::string_view s) { return s.size() <= kMaxElementBytes && core::RuneCount(s) <= kMaxElementRunes; }

// Steps 1 to 3 of sanitize: the element before it is capped.
std::string cleanElement(std::string_view s) {
  s = core::TrimSpace(s);
  std::string out;
  forEachRune(s, [&](std::int32_t r) {
    if (r == '/' || r == '\\') r = '_';
    if (isControl(r)) return;
    if (r == '.' && out.empty()) return;
    core::AppendRune(out, r);
  });
  if (out.empty()) return "unnamed";
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAsciiAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the part of an archive name that tells archives apart begins: the
// last time stamp 20240131_235959 (with the "_" or "-" before it, and all
// that follows, e.g. a panel's own suffix), or else the extension (up to two
// short ASCII suffixes such as ".tar.gz"). npos when there is neither.
std::size_t archiveTailStart(std::string_view name) {
  constexpr std::size_t kStampLen = 15;  // 8 digits, "_", 6 digits
  for (std::size_t i = name.size() >= kStampLen ? name.size() - kStampLen + 1 : 0; i-- > 0;) {
    std::string_view c = name.substr(i, kStampLen);
    bool stamp = c[8] == '_' && std::all_of(c.begin(), c.begin() + 8, isDigit) &&
                 std::all_of(c.begin() + 9, c.end(), isDigit) && (i == 0 || !isDigit(name[i - 1])) &&
                 (i + kStampLen == name.size() || !isDigit(name[i + kStampLen]));
    if (stamp) return i > 0 && (name[i - 1] == '_' || name[i - 1] == '-') ? i - 1 : i;
  }
  std::size_t start = std::string_view::npos;
  std::size_t end = name.size();
  for (int suffixes = 0; suffixes < 2; ++suffixes) {
    std::size_t dot = name.rfind('.', end - 1);  // end > 0: the name is not empty and dot > 0
    if (dot == std::string_view::npos || dot == 0) break;
    std::string_view ext = name.substr(dot + 1, end - dot - 1);
    if (ext.empty() || ext.size() > 10 || !std::all_of(ext.begin(), ext.end(), isAsciiAlnum)) break;
    start = end = dot;
  }
  return start;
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
  if (core::RuneCount(t) > 60) t = trimChars(core::TruncateRunes(t, 60), " -");
  // A dot kept after a "-" survives the trim: "-.." would become "..", a
  // folder name that climbs out of the backup folder.
  if (t.empty() || t == "." || t == "..") return "server";
  return std::string(t);
}

std::string sanitize(std::string_view s) {
  std::string out = cleanElement(s);
  if (fitsElement(out)) return out;
  return std::string(prefixWithin(out, kMaxElementRunes, kMaxElementBytes));
}

std::string sanitizeArchiveName(std::string_view s) {
  std::string out = cleanElement(s);
  if (fitsElement(out)) return out;
  // Cutting the end off would drop the time stamp, and every later run would
  // then land on the same name and replace the archive before it.
  constexpr std::size_t kMaxTailRunes = 50;
  if (std::size_t at = archiveTailStart(out); at != std::string::npos && at > 0) {
    std::string_view tail = std::string_view(out).substr(at);
    std::size_t tailRunes = core::RuneCount(tail);
    if (tailRunes <= kMaxTailRunes) {
      std::string_view head = prefixWithin(std::string_view(out).substr(0, at), kMaxElementRunes - tailRunes,
                                           kMaxElementBytes - tail.size());
      if (!head.empty()) return std::string(head) + std::string(tail);
    }
  }
  return std::string(prefixWithin(out, kMaxElementRunes, kMaxElementBytes));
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

namespace {

// The archive forms; the last one is every other database's.
constexpr ArchiveForm kArchiveForms[] = {
    {".tar.gz", kKindSite, ""},
    {".sqlite.gz", kKindDatabase, "sqlite"},
    {".archive.gz", kKindDatabase, "mongodb"},
    {".sql.gz", kKindDatabase, ""},
};

}  // namespace

std::string_view archiveExtension(std::string_view kind, std::string_view dbType) {
  if (kind != kKindDatabase) return kArchiveForms[0].Extension;
  for (const auto& f : kArchiveForms) {
    if (f.Kind == kKindDatabase && f.DBType == dbType) return f.Extension;
  }
  return kArchiveForms[std::size(kArchiveForms) - 1].Extension;
}

std::optional<ArchiveForm> archiveFormOf(std::string_view fileName) {
  for (const auto& f : kArchiveForms) {
    if (core::HasSuffix(fileName, f.Extension)) return f;
  }
  return std::nullopt;
}

std::string archiveObjectName(std::string_view fileName) {
  std::string_view stem = fileName;
  if (auto form = archiveFormOf(fileName)) stem.remove_suffix(form->Extension.size());
  // "_20240131_235959": an underscore, eight digits, an underscore, six.
  constexpr std::size_t kStamp = 16;
  if (stem.size() > kStamp && stem[stem.size() - kStamp] == '_' && stem[stem.size() - 7] == '_') {
    stem.remove_suffix(kStamp);
  }
  return std::string(stem);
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
