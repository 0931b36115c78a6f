// The backup-folder browser: list, open, locate and delete what lies in the
// backup folder, and sum up how much space it takes and where.
//
// Every operation is confined to the folder. A path comes in as a Rel, which
// only ParseRel makes (a clean relative path, never climbing out), and is
// then resolved against the folder with every symbolic link followed, the
// links of the path's parents, dangling links and link chains included; a
// result outside the folder is refused with ErrOutside. Operations that would
// act on the folder itself are refused with ErrRootItself. A folder that fails
// the backup-folder rules (safedir::CheckRoot) makes every operation fail with
// ErrUnusable, so a misconfigured folder never exposes another directory.
//
// A Browser is cheap, holds no shared state and never changes after it is
// made; make one per request from the current settings. Its methods may run
// on any thread, concurrently; they act on the file system directly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace pelora::files {

// The refusals of the browser. The web layer answers these (and errors that
// wrap them) with 400; any other error (a missing file, a failed read or
// delete) with 404. See IsBrowserRefusal.
inline const core::Error ErrBadPath = core::Error::Sentinel("文件路径不合法");
inline const core::Error ErrOutside = core::Error::Sentinel("路径超出备份目录范围");
inline const core::Error ErrUnusable = core::Error::Sentinel("这个路径不在允许访问的范围内");
inline const core::Error ErrIsDir = core::Error::Sentinel("目标是目录");
inline const core::Error ErrRootItself = core::Error::Sentinel("不能操作备份根目录");
inline const core::Error ErrNotDir = core::Error::Sentinel("目标不是目录");

// True when `err` is, or wraps, one of the refusals above.
bool IsBrowserRefusal(const core::Error& err);

// The clean form of a relative path inside the backup folder: backslashes
// read as "/", "." elements, doubled and trailing slashes dropped, "" for the
// folder itself. Refused with ErrBadPath: more than 1024 bytes, a leading
// "/", a drive letter ("C:..."), any ".." element, a NUL byte. Anything else
// is a literal name ("%2e%2e" is a file called that, not a way up).
core::Result<std::string> SafeRelPath(std::string_view p);

// A path relative to the backup folder, in the form SafeRelPath gives. Only
// ParseRel makes one, so holding a Rel means the text was checked.
class Rel {
 public:
  Rel() = default;  // the backup folder itself
  const std::string& String() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool operator==(const Rel&) const = default;

 private:
  friend core::Result<Rel> ParseRel(std::string_view p);
  explicit Rel(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

core::Result<Rel> ParseRel(std::string_view p);

// One listed file or folder.
struct Entry {
  std::string Name;       // base name
  std::string Path;       // relative to the backup folder, "/" separators
  bool IsDir = false;     // a symbolic link is never a folder here
  std::int64_t Size = 0;  // as the file system reports it (the link itself for a link)
  std::chrono::system_clock::time_point ModTime;

  // {"name","path","isDir","size","modTime"}; modTime in RFC 3339 with
  // fractional seconds and the local offset.
  core::OrderedJson ToJson() const;
};

// A folder's listing: folders first, then files, each group by name in
// ascending byte order.
struct Listing {
  std::string Path;  // the listed folder relative to the backup folder, "" for the folder itself
  std::vector<Entry> Entries;

  core::OrderedJson ToJson() const;  // {"path","entries"}
};

// The share of one top-level element of the backup folder: a folder, or a
// file lying directly in the backup folder.
struct UsageEntry {
  std::string Name;
  std::int64_t Bytes = 0;
  std::int64_t Files = 0;

  core::OrderedJson ToJson() const;  // {"name","bytes","files"}
  bool operator==(const UsageEntry&) const = default;
};

// The size summary of the backup folder. Only regular files count; links
// are never followed.
struct Usage {
  std::int64_t Files = 0;  // regular files
  std::int64_t Dirs = 0;   // folders visited, the backup folder itself included
  std::int64_t Bytes = 0;  // total size of the counted files
  // Every top-level element holding at least one counted file, by Bytes
  // descending, then Name ascending. No cap on its length.
  std::vector<UsageEntry> Top;

  core::OrderedJson ToJson() const;  // {"files","dirs","bytes","top"}
};

// An open file of the backup folder. Owns the descriptor; move-only.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File();
  File(File&& other) noexcept : fd_(other.Release()) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Fd() const { return fd_; }
  bool IsOpen() const { return fd_ >= 0; }
  // Reads up to `size` bytes at the current offset; 0 at the end.
  core::Result<std::size_t> Read(char* buf, std::size_t size);
  int Release();

 private:
  int fd_ = -1;
};

struct OpenedFile {
  File Stream;
  std::int64_t Size = 0;  // when it was opened
  std::string Name;       // base name, for the download's file name
};

class Browser {
 public:
  // The listing of a folder. Errors: the refusals, ErrNotDir for a path that
  // is not a folder, "读取目录失败: …" when it cannot be examined or read.
  // Entries whose details cannot be read are left out.
  core::Result<Listing> List(const Rel& rel) const;

  // A file (anything but a folder) opened for reading, positioned at its
  // start. Errors: the refusals, ErrIsDir for a folder, "读取文件失败: …",
  // "打开文件失败: …".
  core::Result<OpenedFile> Open(const Rel& rel) const;

  // The absolute path `rel` resolves to inside the folder (the folder itself
  // for an empty Rel).
  core::Result<std::string> Path(const Rel& rel) const;

  // Deletes a file, a link or a folder with everything below it. The named
  // entry is what goes: a link is removed itself, never what it points to.
  // Errors: the refusals (ErrRootItself for the folder itself), "读取失败: …",
  // "删除失败: …".
  core::Status Remove(const Rel& rel) const;

  // Walks the whole folder. Unreadable folders are skipped with their
  // contents and files whose details cannot be read are left out, as are
  // entries that vanish during the walk (retention prunes concurrently); any
  // other failure ends the walk with "统计备份目录失败: …". With a context,
  // the walk stops with its error once it has ended. May take long on a large
  // folder; it runs on the calling thread.
  core::Result<files::Usage> Usage() const;
  core::Result<files::Usage> Usage(const core::Context& ctx) const;

  // The backup folder, absolute and with links resolved as far as it exists.
  const std::string& Root() const { return root_; }
  // ErrUnusable when the folder failed the backup-folder rules.
  const std::optional<core::Error>& Unusable() const { return unusable_; }

 private:
  friend Browser NewWithData(std::string_view backupFolder, std::string_view dataDir);
  Browser() = default;

  core::Result<files::Usage> usage(const core::Context* ctx) const;
  // The real location of `rel` (see the top of this file), or a refusal.
  core::Result<std::string> resolve(const Rel& rel) const;

  // Immutable after construction.
  std::string root_;
  std::optional<core::Error> unusable_;
};

// A browser of `backupFolder`, judged against the service's data directory
// (empty switches that test off). Both are made absolute and link-resolved
// (each step falling back to the previous form when it fails) before the
// folder rules judge them.
Browser NewWithData(std::string_view backupFolder, std::string_view dataDir);

// The Content-Disposition value offering `baseName` as a download:
//   attachment; filename="<fallback>"; filename*=UTF-8''<percentEncode(name)>
// where the fallback has every character outside printable ASCII, every
// double quote and every backslash replaced by one "_".
std::string contentDisposition(std::string_view baseName);

// RFC 5987 encoding: ASCII letters, digits and "-._~" kept, every other byte
// as "%XX" with upper-case hex digits.
std::string percentEncode(std::string_view s);

}  // namespace pelora::files
