// Counting what a database dump holds while its compressed bytes stream past.
#include "backup/dumpscan.h"

#include <zlib.h>

#include <algorithm>

#include "backup/commands.h"

namespace pelora::backup {

namespace {

constexpr std::size_t kOutput = 64 << 10;
// A line start is a "\n" before the text; the stream's first byte is one too.
constexpr std::string_view kCreateTable = "\nCREATE TABLE ";
constexpr std::string_view kCollation = "utf8mb4_0900_";
constexpr std::size_t kTail = std::max(kCreateTable.size(), kCollation.size()) - 1;

// Matches of `needle` in `window` that end past its first `skip` bytes
// (those bytes were scanned before, and a match inside them counted then).
std::int64_t countAfter(std::string_view window, std::string_view needle, std::size_t skip) {
  std::int64_t n = 0;
  for (auto at = window.find(needle); at != std::string_view::npos; at = window.find(needle, at + 1)) {
    if (at + needle.size() > skip) ++n;
  }
  return n;
}

}  // namespace

struct DumpScanner::Inflater {
  z_stream zs{};
  gz_header header{};
  bool initialised = false;
  bool memberEnded = false;  // the last member's trailer was read; another may follow
  bool sawInput = false;
  std::unique_ptr<char[]> out = std::make_unique_for_overwrite<char[]>(kOutput);

  ~Inflater() {
    if (initialised) inflateEnd(&zs);
  }

  core::Error error(int ret) const {
    core::Error cause = zs.msg != nullptr ? core::Error(zs.msg) : core::Errorf("zlib error {}", ret);
    return cause.Wrap(header.done == 1 ? "解压失败" : "gzip 头无效");
  }
};

DumpScanner::DumpScanner() : z_(std::make_unique<Inflater>()), tail_(1, '\n') {
  if (inflateInit2(&z_->zs, 16 + MAX_WBITS) != Z_OK) {
    fault_ = core::Error("zlib: out of memory");
    return;
  }
  z_->initialised = true;
  inflateGetHeader(&z_->zs, &z_->header);
}

DumpScanner::~DumpScanner() = default;

core::Status DumpScanner::Write(std::string_view compressed) {
  z_stream& zs = z_->zs;
  while (!compressed.empty() && !fault_) {
    const std::size_t n = std::min<std::size_t>(compressed.size(), 1u << 30);
    z_->sawInput = true;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    zs.avail_in = static_cast<uInt>(n);
    compressed.remove_prefix(n);
    for (;;) {
      if (z_->memberEnded) {
        if (zs.avail_in == 0) break;
        inflateReset(&zs);
        inflateGetHeader(&zs, &z_->header);
        z_->memberEnded = false;
      }
      zs.next_out = reinterpret_cast<Bytef*>(z_->out.get());
      zs.avail_out = static_cast<uInt>(kOutput);
      const int ret = inflate(&zs, Z_NO_FLUSH);
      scan(std::string_view(z_->out.get(), kOutput - zs.avail_out));
      if (ret == Z_STREAM_END) {
        z_->memberEnded = true;
        continue;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        fault_ = z_->error(ret);
        break;
      }
      // A full output buffer may leave output pending inside zlib.
      if (zs.avail_in == 0 && zs.avail_out != 0) break;
    }
  }
  zs.next_in = nullptr;  // never keep a pointer into the caller's buffer
  zs.avail_in = 0;
  return {};
}

core::Status DumpScanner::Finish() const {
  if (fault_) return core::Fail(*fault_);
  if (z_->sawInput && !z_->memberEnded) {
    return core::Fail(core::Error("unexpected EOF").Wrap(z_->header.done == 1 ? "解压失败" : "gzip 头无效"));
  }
  if (bytes_ == 0) return core::Fail(core::Error("备份包内容为空"));
  return {};
}

void DumpScanner::scan(std::string_view data) {
  if (data.empty()) return;
  bytes_ += static_cast<std::int64_t>(data.size());
  window_.assign(tail_);
  window_.append(data);
  createTables_ += countAfter(window_, kCreateTable, tail_.size());
  collations_ += countAfter(window_, kCollation, tail_.size());
  tail_.assign(window_, window_.size() - std::min(window_.size(), kTail));
  end_.append(data.size() >= kEnd ? data.substr(data.size() - kEnd) : data);
  if (end_.size() > kEnd) end_.erase(0, end_.size() - kEnd);
}

std::string_view dumpEndMarker(std::string_view dbType) {
  if (isMySQLType(dbType)) return "-- Dump completed";
  if (dbType == "postgres") return "-- PostgreSQL database dump complete";
  return {};
}

bool DumpScanner::EndsWithMarker(std::string_view dbType) const {
  const std::string_view marker = dumpEndMarker(dbType);
  if (marker.empty()) return true;
  std::string_view text = end_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const auto lineStart = text.rfind('\n');
  std::string_view last = lineStart == std::string_view::npos ? text : text.substr(lineStart + 1);
  return last.starts_with(marker);
}

}  // namespace pelora::backup
