// Archive checks: gzip framing, compressed data, tar structure and the trailer.

#include "backup/verify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "backup/runner.h"
#include "core/strings.h"

namespace pelora::backup {

namespace {

const core::Error ErrUnexpectedEOF = core::Error::Sentinel("unexpected EOF");
const core::Error ErrTarHeader = core::Error::Sentinel("invalid tar header");

constexpr std::size_t kBlock = 512;
// PAX and GNU long-name records beyond this are not names but damage.
constexpr std::int64_t kMaxSpecialEntry = 1 << 20;

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

core::Result<int> openForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// Decompresses a gzip file (every member of a multi-member stream) and hands
// out the output as views into its own buffer, so skipping content costs no
// copy. A fault found after some output was produced is reported only once
// that output has been handed out: a bad trailer thus surfaces after the
// last content byte, where the caller can tell it from damaged data.
class GzipReader {
 public:
  GzipReader(int fd, std::string path, const core::Context* ctx, std::size_t inSize, std::size_t outSize)
      : fd_(fd), path_(std::move(path)), ctx_(ctx), in_(inSize), out_(outSize) {}
  ~GzipReader() {
    if (initialised_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  core::Status ReadHeader() {
    if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return core::Fail(core::Error("zlib: out of memory"));
    initialised_ = true;
    inflateGetHeader(&zs_, &header_);
    bool sawInput = false;
    while (header_.done == 0) {
      if (zs_.avail_in == 0) {
        if (auto st = fillInput(); !st) return st;
        if (zs_.avail_in == 0) return core::Fail(sawInput ? ErrUnexpectedEOF : core::Error("EOF"));
      }
      sawInput = true;
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
      zs_.avail_out = static_cast<uInt>(out_.size());
      int ret = inflate(&zs_, Z_BLOCK);  // stops right after the header
      if (ret != Z_OK && ret != Z_BUF_ERROR && ret != Z_STREAM_END) return core::Fail(zlibError(ret));
    }
    pos_ = 0;
    len_ = out_.size() - zs_.avail_out;  // nothing, as inflate stops before the first block
    return {};
  }

  // Up to `max` next bytes of content; an empty view at the regular end.
  core::Result<std::string_view> Next(std::size_t max) {
    if (pos_ == len_) {
      if (auto st = inflateMore(); !st) return core::Fail(st.error());
      if (len_ == 0) return std::string_view();
    }
    std::size_t n = std::min(max, len_ - pos_);
    std::string_view v(out_.data() + pos_, n);
    pos_ += n;
    return v;
  }

 private:
  core::Status fillInput() {
    if (ctx_ != nullptr && ctx_->Done()) return core::Fail(ctx_->ErrOrCanceled());
    ssize_t n;
    do {
      n = ::read(fd_, in_.data(), in_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return core::Fail(core::PathError("read", path_, errno));
    if (n == 0) inputEnded_ = true;
    zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(n);
    return {};
  }

  core::Error zlibError(int ret) const {
    if (zs_.msg != nullptr) return core::Error(zs_.msg);
    return core::Errorf("zlib error {}", ret);
  }

  // Refills the output buffer as far as it goes.
  core::Status inflateMore() {
    pos_ = len_ = 0;
    if (pending_) return core::Fail(*pending_);
    if (streamEnded_) return {};
    zs_.next_out = reinterpret_cast<Bytef*>(out_.data());
    zs_.avail_out = static_cast<uInt>(out_.size());
    auto produced = [&] { return out_.size() - zs_.avail_out; };
    auto fail = [&](core::Error e) -> core::Status {
      len_ = produced();
      if (len_ > 0) {
        pending_ = std::move(e);
        return {};
      }
      pending_ = e;
      return core::Fail(std::move(e));
    };
    while (zs_.avail_out > 0) {
      if (zs_.avail_in == 0) {
        if (inputEnded_) return fail(ErrUnexpectedEOF);
        if (auto st = fillInput(); !st) return fail(st.error());
        if (zs_.avail_in == 0) return fail(ErrUnexpectedEOF);
      }
      int ret = inflate(&zs_, Z_NO_FLUSH);
      if (ret == Z_STREAM_END) {
        // One member is complete and its trailer checked; another may follow.
        if (zs_.avail_in == 0 && !inputEnded_) {
          if (auto st = fillInput(); !st) return fail(st.error());
        }
        if (zs_.avail_in == 0) {
          streamEnded_ = true;
          break;
        }
        inflateReset(&zs_);
      } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
        return fail(zlibError(ret));
      }
    }
    len_ = produced();
    return {};
  }

  const int fd_;
  const std::string path_;
  const core::Context* const ctx_;
  // Left unfilled: zeroing 512 KiB per archive costs more than checking a
  // small one, and every byte is written before it is read.
  struct Buffer {
    explicit Buffer(std::size_t n) : bytes(std::make_unique_for_overwrite<char[]>(n)), n(n) {}
    char* data() const { return bytes.get(); }
    std::size_t size() const { return n; }
    std::unique_ptr<char[]> bytes;
    std::size_t n;
  };
  Buffer in_;
  Buffer out_;
  std::size_t pos_ = 0, len_ = 0;  // unread output is out_[pos_, len_)
  z_stream zs_{};
  gz_header header_{};
  bool initialised_ = false;
  bool inputEnded_ = false;
  bool streamEnded_ = false;
  std::optional<core::Error> pending_;
};

struct Count {
  std::int64_t N = 0;
  core::Status status;
};

// Reads up to `n` bytes, counting them; a premature end is ErrUnexpectedEOF.
// `sink` (optional) receives the bytes.
Count consume(GzipReader& gz, std::int64_t n, std::string* sink = nullptr) {
  Count c;
  while (c.N < n) {
    auto v = gz.Next(static_cast<std::size_t>(std::min<std::int64_t>(n - c.N, 1 << 30)));
    if (!v) return {c.N, core::Fail(v.error())};
    if (v->empty()) return {c.N, core::Fail(ErrUnexpectedEOF)};
    if (sink != nullptr) sink->append(*v);
    c.N += static_cast<std::int64_t>(v->size());
  }
  return c;
}

// Reads everything left, counting it.
Count drain(GzipReader& gz) {
  Count c;
  for (;;) {
    auto v = gz.Next(SIZE_MAX);
    if (!v) return {c.N, core::Fail(v.error())};
    if (v->empty()) return c;
    c.N += static_cast<std::int64_t>(v->size());
  }
}

std::string_view cString(const char* p, std::size_t n) {
  std::string_view s(p, n);
  auto z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

std::optional<std::int64_t> parseOctal(const char* p, std::size_t n) {
  std::string_view s(p, n);
  auto b = s.find_first_not_of(std::string_view(" \0", 2));
  if (b == std::string_view::npos) return 0;
  auto e = s.find_last_not_of(std::string_view(" \0", 2));
  s = cString(s.data() + b, e - b + 1);
  if (s.empty()) return std::nullopt;
  std::uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '7' || (x >> 61) != 0) return std::nullopt;
    x = x * 8 + static_cast<std::uint64_t>(c - '0');
  }
  if (x > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(x);
}

// Octal, or base-256 (GNU, for sizes of 8 GiB and more) when the high bit of
// the first byte is set.
std::optional<std::int64_t> parseNumeric(const char* p, std::size_t n) {
  auto b = static_cast<unsigned char>(p[0]);
  if ((b & 0x80) == 0) return parseOctal(p, n);
  unsigned char inv = (b & 0x40) != 0 ? 0xff : 0;
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]) ^ inv;
    if (i == 0) c &= 0x7f;
    if ((x >> 56) != 0) return std::nullopt;
    x = (x << 8) | c;
  }
  if ((x >> 63) != 0) return std::nullopt;
  return inv != 0 ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
}

bool checksumMatches(const char* blk) {
  auto recorded = parseOctal(blk + 148, 8);
  if (!recorded) return false;
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : blk[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *recorded == unsignedSum || *recorded == signedSum;
}

bool allZero(const char* blk) {
  return std::all_of(blk, blk + kBlock, [](char c) { return c == 0; });
}

// PAX extended-header records "<len> <key>=<value>\n"; only path and size
// matter to a walk.
core::Status parsePax(std::string_view s, std::optional<std::string>& path, std::optional<std::int64_t>& size) {
  while (!s.empty()) {
    auto sp = s.find(' ');
    if (sp == std::string_view::npos) return core::Fail(ErrTarHeader);
    auto len = core::ParseInt(s.substr(0, sp));
    if (!len || *len <= static_cast<std::int64_t>(sp) + 1 || *len > static_cast<std::int64_t>(s.size()))
      return core::Fail(ErrTarHeader);
    std::string_view rec = s.substr(0, static_cast<std::size_t>(*len));
    if (rec.back() != '\n') return core::Fail(ErrTarHeader);
    std::string_view kv = rec.substr(sp + 1, rec.size() - sp - 2);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) return core::Fail(ErrTarHeader);
    std::string_view key = kv.substr(0, eq), value = kv.substr(eq + 1);
    if (key == "path") path = std::string(value);
    if (key == "size") {
      auto v = core::ParseInt(value);
      if (!v || *v < 0) return core::Fail(ErrTarHeader);
      size = *v;
    }
    s.remove_prefix(rec.size());
  }
  return {};
}

// Walks the entries of a tar stream: ustar, GNU (long names, base-256
// sizes, old sparse headers) and PAX. Meta entries that describe the next
// entry ("x", "L", "K") are folded into it, as tar readers do.
class TarWalker {
 public:
  explicit TarWalker(GzipReader& gz) : gz_(gz) {}

  // The next entry; nullopt at the regular end of the archive (two zero
  // blocks, or the stream ending exactly between entries).
  core::Result<std::optional<TarEntry>> Next() {
    if (auto c = consume(gz_, remaining_ + padding_); !c.status) return core::Fail(c.status.error());
    remaining_ = padding_ = 0;
    std::optional<std::string> longName, paxPath;
    std::optional<std::int64_t> paxSize;
    for (;;) {
      auto got = readBlock();
      if (!got) return core::Fail(got.error());
      if (!*got) return std::nullopt;
      if (allZero(blk_)) {
        got = readBlock();
        if (!got) return core::Fail(got.error());
        if (!*got || allZero(blk_)) return std::nullopt;
        return core::Fail(ErrTarHeader);
      }
      if (!checksumMatches(blk_)) return core::Fail(ErrTarHeader);
      auto size = parseNumeric(blk_ + 124, 12);
      if (!size || *size < 0) return core::Fail(ErrTarHeader);
      const char type = blk_[156];

      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (*size > kMaxSpecialEntry) return core::Fail(ErrTarHeader);
        std::string data;
        if (auto c = consume(gz_, *size, &data); !c.status) return core::Fail(c.status.error());
        if (auto c = consume(gz_, padFor(*size)); !c.status) return core::Fail(c.status.error());
        if (type == 'x') {
          if (auto st = parsePax(data, paxPath, paxSize); !st) return core::Fail(st.error());
        } else if (type == 'L') {
          longName = std::string(cString(data.data(), data.size()));
        } else if (type == 'g') {
          return TarEntry{ustarName(), type, 0};  // a global header is an entry of its own
        }
        continue;
      }

      TarEntry h;
      h.Type = type;
      h.Name = longName ? *longName : paxPath ? *paxPath : ustarName();
      std::int64_t data = paxSize.value_or(*size);
      if (type >= '1' && type <= '6') data = 0;  // links, devices, folders, FIFOs carry no content
      if (type == 'S' && blk_[482] != 0) {
        // Old GNU sparse entry: extension blocks follow, each flagging the next.
        do {
          got = readBlock();
          if (!got) return core::Fail(got.error());
          if (!*got) return core::Fail(ErrUnexpectedEOF);
        } while (blk_[504] != 0);
      }
      h.Size = data;
      remaining_ = data;
      padding_ = padFor(data);
      return h;
    }
  }

  // The rest of the current entry's content, counted.
  Count ReadContent() {
    Count c = consume(gz_, remaining_);
    remaining_ -= c.N;
    return c;
  }

 private:
  static std::int64_t padFor(std::int64_t n) { return (static_cast<std::int64_t>(kBlock) - n % kBlock) % kBlock; }

  // true: a whole block read; false: the stream ended before its first byte.
  core::Result<bool> readBlock() {
    std::size_t got = 0;
    while (got < kBlock) {
      auto v = gz_.Next(kBlock - got);
      if (!v) return core::Fail(v.error());
      if (v->empty()) {
        if (got == 0) return false;
        return core::Fail(ErrUnexpectedEOF);
      }
      std::memcpy(blk_ + got, v->data(), v->size());
      got += v->size();
    }
    return true;
  }

  std::string ustarName() const {
    std::string name(cString(blk_, 100));
    // ustar (not GNU) headers keep the front of long paths in a prefix field.
    if (std::memcmp(blk_ + 257,
                    "ustar\0"
                    "00",
                    8) == 0) {
      std::string_view prefix = cString(blk_ + 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    return name;
  }

  GzipReader& gz_;
  char blk_[kBlock];
  std::int64_t remaining_ = 0;  // unread content of the current entry
  std::int64_t padding_ = 0;    // zero bytes after it up to the block boundary
};

constexpr std::size_t kQuickBuffer = 16 << 10;
constexpr std::size_t kFullInput = 256 << 10;
constexpr std::size_t kFullOutput = 256 << 10;

// A small archive (a few KiB of SQLite dump is common) gets buffers to its
// size instead of half a megabyte; output keeps some room since content
// compresses.
std::pair<std::size_t, std::size_t> fullBuffers(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return {kFullInput, kFullOutput};
  const auto size = static_cast<std::size_t>(st.st_size);
  return {std::clamp(size, kQuickBuffer, kFullInput), std::clamp(4 * size, 4 * kQuickBuffer, kFullOutput)};
}

}  // namespace

core::Status verifyArchive(const std::string& path, const std::string& kind) {
  auto fd = openForReading(path);
  if (!fd) return core::Fail(fd.error());
  FileHandle file(*fd);
  GzipReader gz(file.fd(), path, nullptr, kQuickBuffer, kQuickBuffer);
  if (auto st = gz.ReadHeader(); !st) return core::Fail(core::Wrap("gzip 头无效", st.error()));

  if (kind == kKindDatabase) {
    Count c = consume(gz, kBlock);
    if (!c.status && !c.status.error().Is(ErrUnexpectedEOF))
      return core::Fail(core::Wrap("解压失败", c.status.error()));
    if (c.N == 0) return core::Fail(core::Error("备份包内容为空"));
    return {};
  }

  TarWalker tar(gz);
  auto h = tar.Next();
  if (!h) return core::Fail(core::Wrap("tar 结构损坏", h.error()));
  if (!*h) return core::Fail(core::Error("备份包内没有任何文件"));
  return {};
}

namespace {

// The full check; `onEntry` (site archives only, may be empty) sees each
// entry whose content was read without fault.
VerifyReport verifyFull(const core::Context& ctx, const std::string& path, bool database,
                        const std::function<void(const TarEntry&)>& onEntry) {
  VerifyReport r;
  auto fail = [&r](core::Error e) {
    r.status = core::Fail(std::move(e));
    return r;
  };
  auto fd = openForReading(path);
  if (!fd) return fail(fd.error());
  FileHandle file(*fd);
  const auto [inSize, outSize] = fullBuffers(file.fd());
  GzipReader gz(file.fd(), path, &ctx, inSize, outSize);
  if (auto st = gz.ReadHeader(); !st) {
    if (ctx.Done()) return fail(ctx.ErrOrCanceled());
    return fail(core::Wrap("gzip 头无效", st.error()));
  }

  if (database) {
    Count c = drain(gz);
    r.Bytes = c.N;
    if (!c.status) return fail(core::Wrap("解压失败", c.status.error()));
    if (r.Bytes == 0) return fail(core::Error("备份包内容为空"));
    return r;
  }

  TarWalker tar(gz);
  for (;;) {
    auto h = tar.Next();
    if (!h) return fail(core::Wrapf(h.error(), "tar 结构损坏（已读 {1} 个条目）: {0}", r.Entries));
    if (!*h) break;
    Count c = tar.ReadContent();
    r.Bytes += c.N;
    ++r.Entries;
    if (!c.status) return fail(core::Wrapf(c.status.error(), "读取 {1} 失败: {0}", (*h)->Name));
    if (onEntry) onEntry(**h);
  }
  Count rest = drain(gz);
  r.Bytes += rest.N;
  if (!rest.status) return fail(core::Wrap("gzip 校验失败", rest.status.error()));
  if (r.Entries == 0) return fail(core::Error("备份包内没有任何文件"));
  return r;
}

}  // namespace

VerifyReport VerifyFull(const core::Context& ctx, const std::string& path, const std::string& kind) {
  return verifyFull(ctx, path, kind == kKindDatabase, {});
}

VerifyReport WalkSiteArchive(const core::Context& ctx, const std::string& path,
                             const std::function<void(const TarEntry&)>& onEntry) {
  return verifyFull(ctx, path, false, onEntry);
}

}  // namespace pelora::backup
