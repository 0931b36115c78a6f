// Archive checks.
//
// Every archive is a gzip stream: a site archive is a gzip-compressed tar
// archive, a database archive a gzip-compressed dump (or a MongoDB archive
// the dump program compressed itself). The checks tell the two apart only by
// the object's kind: "database", or anything else (a tar archive).
//
// The checks never change an archive. Errors name what is wrong: the gzip
// header ("gzip 头无效"), the compressed data ("解压失败"), the tar structure
// ("tar 结构损坏"), an entry's content ("读取 … 失败") or the gzip trailer
// ("gzip 校验失败"). All functions are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace pelora::backup {

// The quick check applied to each new archive before it is put in place:
// reads only the gzip header and the first 512 bytes of content (database)
// or the first tar header (site), so it costs almost nothing at any size.
core::Status verifyArchive(const std::string& path, const std::string& kind);

struct VerifyReport {
  std::int64_t Entries = 0;  // tar entries read (0 for a database archive)
  std::int64_t Bytes = 0;    // uncompressed bytes: entry contents, plus what
                             // follows the tar end marker in the gzip stream
  core::Status status;
};

// The full check: streams the whole archive once (nothing kept in memory),
// walking every tar entry and verifying the gzip trailer. Checks `ctx` before
// every read of the file and stops with its error once it has ended.
VerifyReport VerifyFull(const core::Context& ctx, const std::string& path, const std::string& kind);

// One entry of a site archive, as the walk meets it.
struct TarEntry {
  std::string Name;       // as stored, with PAX and GNU long names applied
  char Type = '0';        // tar's type flag: '0' or '\0' file, '1' hard link, '2' symlink, '5' folder, …
  std::int64_t Size = 0;  // content bytes stored for it (0 for links, folders and devices)
};

// VerifyFull of a site archive that also hands every entry to `onEntry`
// once its content has been read: one pass serves both the check and a
// listing. The report and its errors are VerifyFull's.
VerifyReport WalkSiteArchive(const core::Context& ctx, const std::string& path,
                             const std::function<void(const TarEntry&)>& onEntry);

}  // namespace pelora::backup
