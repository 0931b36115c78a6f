// Which folders may serve as the backup folder.

#include "safedir/safedir.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/strings.h"
#include "safedir/internal.h"
#include "safedir/lexical.h"

namespace pelora::safedir {

using core::Status;

namespace {

using namespace std::string_view_literals;

// Top-level folders of Linux, macOS and Windows systems (compared exactly).
// clang-format off
constexpr std::array kSystemNames = {
    "bin"sv, "boot"sv, "dev"sv, "etc"sv, "lib"sv, "lib32"sv, "lib64"sv, "proc"sv, "root"sv, "run"sv, "sbin"sv,
    "snap"sv, "sys"sv, "usr"sv, "var"sv,
    "System"sv, "Library"sv, "Applications"sv, "private"sv, "cores"sv,
    "Windows"sv, "Program Files"sv, "Program Files (x86)"sv, "ProgramData"sv, "Recovery"sv, "PerfLogs"sv};
// clang-format on
constexpr std::array kTempNames = {"tmp"sv};                                               // lower case
constexpr std::array kMountNames = {"mnt"sv, "media"sv, "srv"sv, "opt"sv, "Volumes"sv};    // exact
constexpr std::array kShareNames = {"vol"sv,  "volume"sv, "share"sv, "shares"sv, "mnt"sv,  // lower case
                                    "data"sv, "home"sv,   "users"sv, "user"sv,   "homes"sv};
constexpr std::array kRootTexts = {"/"sv, "\\"sv};
constexpr std::array kHomeNames = {"home"sv, "Users"sv, "users"sv};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// Lower case as Unicode defines it, as far as it can matter for matching the
// ASCII names above: ASCII letters, plus the two non-ASCII letters whose
// lower case is ASCII (U+0130 → "i", U+212A KELVIN SIGN → "k"). Every other
// character stays as it is and so never matches.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (r == 0x130) {
      out.push_back('i');
    } else if (r == 0x212A) {
      out.push_back('k');
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerLetter(char c) { return c >= 'a' && c <= 'z'; }

// What follows "vol", "disk" and the like: all digits, or a digit first and
// then digits and letters (nvme0n1).
bool isUnitSuffix(std::string_view s) {
  if (s.empty() || s.size() > 8 || !isDigit(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isDigit(c) || isLowerLetter(c); });
}

bool isDigits(std::string_view s, std::size_t min_len) {
  return s.size() >= min_len && s.size() <= 8 && std::all_of(s.begin(), s.end(), isDigit);
}

// "sda1": one letter, then digits only (at least one).
bool isPartitionSuffix(std::string_view s) {
  return s.size() >= 2 && s.size() <= 8 && isLowerLetter(s[0]) && isDigits(s.substr(1), 1);
}

Status unsuitable() { return core::Fail(ErrUnsuitable); }

}  // namespace

bool isVolumeName(std::string_view name) {
  const std::string lower = lowerForMatch(name);
  const std::string_view n = lower;
  struct Pattern {
    std::string_view prefix;
    bool (*suffix_ok)(std::string_view);
  };
  static constexpr Pattern kPatterns[] = {
      {"vol", isUnitSuffix},     {"volume", isUnitSuffix}, {"share", isUnitSuffix},
      {"disk", isUnitSuffix},    {"nvme", isUnitSuffix},   {"md", [](std::string_view s) { return isDigits(s, 1); }},
      {"sd", isPartitionSuffix},
  };
  for (const Pattern& p : kPatterns) {
    if (n.starts_with(p.prefix) && p.suffix_ok(n.substr(p.prefix.size()))) return true;
  }
  return false;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string_view rest = p;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.find(':') == 1) {
    rest.remove_prefix(2);
    if (rest.starts_with('/')) rest.remove_prefix(1);
  }
  std::vector<std::string> names;
  for (const std::string& piece : core::Split(rest, "/")) {
    if (!piece.empty() && piece != ".") names.push_back(piece);
  }
  return names;
}

bool Contains(std::string_view base, std::string_view target) {
  const PathStyle style = StyleOf(base);
  if (StyleOf(target) != style) return false;
  const CleanedPath b = ParseClean(base, style);
  const CleanedPath t = ParseClean(target, style);
  const bool fold = style == PathStyle::kWindows;
  auto same = [fold](std::string_view x, std::string_view y) {
    if (!fold) return x == y;
    return x.size() == y.size() && core::ToLower(x) == core::ToLower(y);
  };
  // A bare UNC share is its own root.
  auto rooted = [](const CleanedPath& p) { return p.rooted || (p.volume.size() > 2 && p.names.empty()); };
  if (!same(b.volume, t.volume) || rooted(b) != rooted(t)) return false;
  if (t.names.size() < b.names.size()) return false;
  for (std::size_t i = 0; i < b.names.size(); ++i) {
    if (!same(b.names[i], t.names[i])) return false;
  }
  // A remainder that climbs out ("..") means the target lies beside or above.
  return t.names.size() == b.names.size() || t.names[b.names.size()] != "..";
}

Status checkComponents(std::string_view path, std::string_view dataDir) {
  if (!dataDir.empty() && Contains(path, dataDir)) return core::Fail(ErrHoldsDataDir);
  if (isIn(kRootTexts, path)) return unsuitable();
  if (std::size_t volume_len = WindowsVolumeNameLen(path); volume_len > 0) {
    std::string_view rest = path.substr(volume_len);
    if (rest.find_first_not_of("/\\") == std::string_view::npos) return unsuitable();
  }
  const std::vector<std::string> names = splitPath(path);
  if (names.empty()) return unsuitable();
  const std::string& head = names.front();
  const std::string head_lower = lowerForMatch(head);
  const std::size_t count = names.size();
  const bool inside_data_dir = !dataDir.empty() && Contains(dataDir, path) && splitPath(dataDir).size() >= 2;

  if (count == 1 && isIn(kTempNames, head_lower)) return unsuitable();
  if (isIn(kSystemNames, head)) {
    if (inside_data_dir) return {};
    return unsuitable();
  }
  if (isIn(kHomeNames, head)) {
    // The home root and a user's own home are refused; folders inside a home are fine.
    if (count >= 3) return {};
    return unsuitable();
  }
  if (count >= 2) return {};
  if (isIn(kTempNames, head_lower) || isIn(kMountNames, head) || isIn(kShareNames, head_lower) || isVolumeName(head)) {
    return unsuitable();
  }
  return {};
}

Status CheckHostForm(std::string_view path) {
  // This host's separator is "/", where a backslash is part of a name.
  if (StyleOf(path) != PathStyle::kSlash || path.find('\\') != std::string_view::npos) {
    return core::Fail(core::Errorf("路径不是本机的绝对路径：{}", path));
  }
  return {};
}

Status CheckRoot(std::string_view path, std::string_view dataDir) {
  const std::string_view trimmed = core::TrimSpace(path);
  if (trimmed.empty()) return core::Fail(core::Error("备份目录不能为空"));

  std::string slashed(trimmed);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  std::string cleaned;
  bool slash_form = slashed.starts_with('/');
  if (slash_form) {
    cleaned = CleanPath(slashed, PathStyle::kSlash);
  } else if (IsDriveAbsolute(trimmed)) {
    cleaned = CleanPath(trimmed, PathStyle::kWindows);
  } else {
    return core::Fail(core::Error("备份目录必须是绝对路径"));
  }

  if (auto st = checkComponents(cleaned, dataDir); !st) return st;

  // A drive path names nothing on this host's file system, so there is no
  // link to follow; a folder that does not exist yet is judged on its text.
  if (!slash_form) return {};
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(cleaned.c_str(), nullptr), &std::free);
  if (!resolved) return {};
  std::string resolved_clean = CleanPath(resolved.get(), PathStyle::kSlash);
  if (resolved_clean != cleaned) return checkComponents(resolved_clean, dataDir);
  return {};
}

}  // namespace pelora::safedir
