// The browser application's files, embedded into the program at build time
// (cmake/EmbedAssets.cmake writes the table from src/web/static), so the
// binary is the whole product. Hashing and compressing happen in the build,
// not at every start.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace pelora::web {

struct EmbeddedFile {
  std::string_view path;  // relative to the static folder, "/" separators: "js/app.js"
  const unsigned char* data;
  std::size_t size;
  const unsigned char* gzip;  // the file gzip-compressed at level 9
  std::size_t gzipSize;
  std::string_view sha256;  // the file's SHA-256 digest, 64 lower-case hex digits
};

// Every embedded file, sorted by path. Names that begin with "." or "_" are
// left out, as are folders.
std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace pelora::web
