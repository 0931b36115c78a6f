// The pure half of the browser: path checks, JSON records and the download
// header.
#include <algorithm>

#include "core/strings.h"
#include "core/timefmt.h"
#include "files/files.h"
#include "safedir/lexical.h"

namespace pelora::files {

namespace {

// Counted in bytes of the text as it arrives, before cleaning: at three UTF-8 bytes per Chinese
// character, about 341 characters fit.
constexpr std::size_t kMaxRelPathBytes = 1024;

}  // namespace

// Is also matches errors that wrap a sentinel. A new refusal must be added here too, or it counts
// as an ordinary failure.
bool IsBrowserRefusal(const core::Error& err) {
  return err.Is(ErrBadPath) || err.Is(ErrOutside) || err.Is(ErrUnusable) || err.Is(ErrIsDir) || err.Is(ErrRootItself) ||
         err.Is(ErrNotDir);
}

core::Result<std::string> SafeRelPath(std::string_view p) {
  if (p.empty()) return std::string();
  // A NUL can be no part of a file name, and the system calls would read
  // only up to it, reaching a different file than the one named.
  if (p.size() > kMaxRelPathBytes || p.find('\0') != std::string_view::npos) return core::Fail(ErrBadPath);
  std::string s(p);
  // Comes before the checks below, so that "\x" is refused as a leading slash and "a\..\b" as a
  // ".." element.
  std::replace(s.begin(), s.end(), '\\', '/');
  // The colon test looks only at the second byte, so a plain file name such as "a:b" is refused as
  // well.
  if (s.starts_with('/') || (s.size() >= 2 && s[1] == ':')) return core::Fail(ErrBadPath);
  // Looks at the elements before cleaning, because CleanPath would fold "a/../b" into "b" and hide
  // the "..".
  for (const std::string& element : core::Split(s, "/")) {
    if (element == "..") return core::Fail(ErrBadPath);
  }
  std::string cleaned = safedir::CleanPath(s, safedir::PathStyle::kSlash);
  // Input such as "./" cleans to ".", while the folder itself is written "" everywhere else;
  // Rel::Empty and Browser::Remove depend on that.
  if (cleaned == ".") return std::string();
  if (cleaned == ".." || cleaned.starts_with("../")) return core::Fail(ErrBadPath);
  return cleaned;
}

core::Result<Rel> ParseRel(std::string_view p) {
  auto clean = SafeRelPath(p);
  if (!clean) return core::Fail(clean.error());
  // Browser::Remove splits this text at its last slash, so it needs the cleaned form, without a
  // trailing one.
  return Rel(std::move(*clean));
}

core::OrderedJson Entry::ToJson() const {
  return {
      {"name", Name}, {"path", Path}, {"isDir", IsDir}, {"size", Size}, {"modTime", core::FormatRFC3339Nano(ModTime)}};
}

core::OrderedJson Listing::ToJson() const {
  core::OrderedJson entries = core::OrderedJson::array();
  for (const Entry& e : Entries) entries.push_back(e.ToJson());
  return {{"path", Path}, {"entries", std::move(entries)}};
}

core::OrderedJson UsageEntry::ToJson() const { return {{"name", Name}, {"bytes", Bytes}, {"files", Files}}; }

core::OrderedJson Usage::ToJson() const {
  core::OrderedJson top = core::OrderedJson::array();
  for (const UsageEntry& e : Top) top.push_back(e.ToJson());
  return {{"files", Files}, {"dirs", Dirs}, {"bytes", Bytes}, {"top", std::move(top)}};
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // The bytes must be unsigned: a negative char would make the shift below index outside kHex.
  // Byte 0xC3 gives 12 and 3, hence "%C3".
  for (unsigned char c : s) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string contentDisposition(std::string_view baseName) {
  // One "_" per character, not per byte: a Chinese name keeps its length.
  std::string fallback;
  for (std::size_t i = 0; i < baseName.size();) {
    auto [r, n] = core::DecodeRune(baseName, i);
    // A bare quote would end the quoted string early, and a line break would end the header.
    if (r < 32 || r > 126 || r == '"' || r == '\\') {
      fallback.push_back('_');
    } else {
      fallback.push_back(static_cast<char>(r));
    }
    i += n;
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + percentEncode(baseName);
}

}  // namespace pelora::files
