// Lexical path handling for POSIX and Windows path forms.

#include "safedir/lexical.h"

namespace pelora::safedir {
namespace {

bool isWindowsSeparator(char c) { return c == '\\' || c == '/'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isSeparator(char c, PathStyle style) { return style == PathStyle::kWindows ? isWindowsSeparator(c) : c == '/'; }

}  // namespace

PathStyle StyleOf(std::string_view path) {
  bool drive = path.size() >= 2 && path[1] == ':' && isAsciiLetter(path[0]);
  // Only a leading backslash counts, so "//host/share" is read in slash form although
  // WindowsVolumeNameLen would accept it as UNC.
  return drive || (!path.empty() && path[0] == '\\') ? PathStyle::kWindows : PathStyle::kSlash;
}

std::size_t WindowsVolumeNameLen(std::string_view path) {
  if (path.size() < 2) return 0;
  if (path[1] == ':' && isAsciiLetter(path[0])) return 2;
  // UNC: two separators, a host name, one separator, a share name.
  const std::size_t n = path.size();
  // Five characters is the shortest UNC volume, as in "\\a\b"; a host starting with a dot is not
  // taken as one.
  if (n >= 5 && isWindowsSeparator(path[0]) && isWindowsSeparator(path[1]) && !isWindowsSeparator(path[2]) &&
      path[2] != '.') {
    // Stopping before the last character keeps the step past the separator in range. For
    // "\\host\share\x" the separator is at 6 and the share runs from 7 up to 12, the length
    // returned; "\\host\" gives 0.
    for (std::size_t i = 3; i < n - 1; ++i) {
      if (!isWindowsSeparator(path[i])) continue;
      ++i;
      if (isWindowsSeparator(path[i]) || path[i] == '.') return 0;
      while (i < n && !isWindowsSeparator(path[i])) ++i;
      return i;
    }
  }
  return 0;
}

bool IsDriveAbsolute(std::string_view path) {
  // The separator matters: "C:x" is relative to the drive's current folder.
  return path.size() >= 3 && path[1] == ':' && isAsciiLetter(path[0]) && isWindowsSeparator(path[2]);
}

CleanedPath ParseClean(std::string_view path, PathStyle style) {
  CleanedPath out;
  std::size_t volume_len = style == PathStyle::kWindows ? WindowsVolumeNameLen(path) : 0;
  out.volume.assign(path.substr(0, volume_len));
  if (style == PathStyle::kWindows) {
    // One spelling of the separator lets Contains compare volumes as plain text.
    for (char& c : out.volume) {
      if (c == '/') c = '\\';
    }
  }
  std::string_view rest = path.substr(volume_len);
  out.rooted = !rest.empty() && isSeparator(rest[0], style);
  std::size_t i = 0;
  while (i < rest.size()) {
    std::size_t j = i;
    while (j < rest.size() && !isSeparator(rest[j], style)) ++j;
    std::string_view name = rest.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // A ".." removes the real name before it, but not another "..": "a/../../b" becomes "..",
      // "b". With nothing to remove it is kept in a relative path and dropped in a rooted one, so
      // "/../b" gives just "b".
      if (!out.names.empty() && out.names.back() != "..") {
        out.names.pop_back();
      } else if (!out.rooted) {
        out.names.emplace_back("..");
      }
      continue;
    }
    out.names.emplace_back(name);
  }
  return out;
}

std::string CleanPath(std::string_view path, PathStyle style) {
  CleanedPath p = ParseClean(path, style);
  const char sep = style == PathStyle::kWindows ? '\\' : '/';
  std::string out = p.volume;
  if (p.rooted) out.push_back(sep);
  for (std::size_t k = 0; k < p.names.size(); ++k) {
    if (k > 0) out.push_back(sep);
    out += p.names[k];
  }
  // A bare UNC volume is complete as it stands; anything else that cleaned
  // away to nothing is the current folder (of the drive, if any).
  bool bare_unc = p.volume.size() > 2 && !p.rooted && p.names.empty();
  // "C:" becomes "C:." and an empty path ".", while "\\host\share" is left alone; a volume longer
  // than two characters can only be UNC.
  if (!p.rooted && p.names.empty() && !bare_unc) out.push_back('.');
  return out;
}

}  // namespace pelora::safedir
