// The archive checks: the tar walker of VerifyFull behind its gzip reader,
// and the quick check, over archives made from the fuzz input.
//
// The first byte steers: bit 0 takes the rest as the archive file itself
// (gzip header and all); otherwise the rest is the uncompressed content,
// compressed here into one gzip member or, with bits 1-2, cut into up to
// four members at offsets taken from the next bytes; bit 3 spoils the last
// member's checksum; bit 4 checks it as a database dump instead of a tar;
// bit 5 writes a correct header checksum into every 512-byte block of the
// content, so mutated headers get past the checksum to the fields behind it.
//
// Promises checked: the walk stays within what was compressed (bytes
// counted never exceed the content, entries never exceed its 512-byte
// blocks), a dump that decompresses is counted in full, and a spoiled
// checksum is never passed.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/verify.h"
#include "support.h"

namespace {

using namespace pelora;

// One deflate state for every member of every input: setting one up costs
// more than compressing a small input.
std::string gzipMember(std::string_view data) {
  // Set up in place: zlib's state points back at its z_stream.
  static z_stream zs{};
  [[maybe_unused]] static const bool ready = [] {
    if (deflateInit2(&zs, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::Violated("deflateInit2");
    return true;
  }();
  if (deflateReset(&zs) != Z_OK) fuzz::Violated("deflateReset");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) fuzz::Violated("deflate");
  out.resize(zs.total_out);
  return out;
}

void signBlocks(std::string& tar) {
  for (std::size_t off = 0; off + 512 <= tar.size(); off += 512) {
    char* blk = tar.data() + off;
    std::memset(blk + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(blk[i]);
    std::snprintf(blk + 148, 8, "%06o", sum & 0777777);
    blk[155] = ' ';
  }
}

// The archive lives in a memory file, reopened by path as the checks do.
struct Archive {
  int fd = ::memfd_create("archive.tar.gz", MFD_CLOEXEC);
  std::string path = "/proc/self/fd/" + std::to_string(fd);

  void Write(const std::string& bytes) {
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      fuzz::Violated("writing the memory file failed");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Archive archive;
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.Byte();
  const bool raw = flags & 1;
  const int cuts = (flags >> 1) & 3;
  const bool spoil = flags & 8;
  const std::string kind = (flags & 16) ? "database" : "site";

  std::vector<std::size_t> at;
  for (int i = 0; i < cuts; ++i) at.push_back(static_cast<std::size_t>(in.Byte()) << 4 | in.Byte());
  std::string content(in.Rest());
  if (flags & 32) signBlocks(content);

  std::string file;
  if (raw) {
    file.assign(content);
  } else {
    std::size_t from = 0;
    for (std::size_t cut : at) {
      cut = std::min(cut, content.size());
      if (cut <= from) continue;
      file += gzipMember(std::string_view(content).substr(from, cut - from));
      from = cut;
    }
    file += gzipMember(std::string_view(content).substr(from));
    // The trailer is CRC-32 then length; flip a bit of the CRC.
    if (spoil) file[file.size() - 8] ^= 1;
  }
  archive.Write(file);

  (void)backup::verifyArchive(archive.path, kind);
  backup::VerifyReport r = backup::VerifyFull(core::Context::Background(), archive.path, kind);
  if (r.Entries < 0 || r.Bytes < 0) fuzz::Violated("negative counts");
  if (!raw) {
    const auto total = static_cast<std::int64_t>(content.size());
    if (r.Bytes > total) fuzz::Violated("counted more bytes than the archive holds");
    if (r.Entries > total / 512) fuzz::Violated("counted more entries than blocks");
    if (kind == "database" && r.status && r.Bytes != total) fuzz::Violated("a whole dump was not counted in full");
    if (spoil && r.status) fuzz::Violated("a spoiled checksum passed");
  }
  return 0;
}
