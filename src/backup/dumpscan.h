// What a database archive holds, learnt on the way out: a restore feeds the
// compressed bytes it sends to a DumpScanner as well, so that the engine
// knows afterwards how many tables the dump created and whether it uses
// MySQL 8 collations, without a second pass over the archive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/io.h"

namespace pelora::backup {

// The line a dump program ends its dump with: mysqldump's and
// mariadb-dump's "-- Dump completed" (then " on <time>"), pg_dump's
// "-- PostgreSQL database dump complete"; empty for the types whose dumps
// have none.
std::string_view dumpEndMarker(std::string_view dbType);

// Inflates the gzip stream written to it (members in a row are one stream,
// as gzip reads them) and counts, across any chunk boundaries, the lines
// that begin with "CREATE TABLE " and the occurrences of "utf8mb4_0900_".
// Its memory is fixed: an output buffer of 64 KiB, a copy of it for the
// search, and the last few bytes it scanned. A damaged stream does not stop
// the transfer it watches: Write always succeeds; the first fault is kept,
// ends the counting, and Finish reports it. One object per stream, used by
// one thread at a time.
class DumpScanner : public core::Writer {
 public:
  DumpScanner();
  ~DumpScanner() override;
  DumpScanner(const DumpScanner&) = delete;
  DumpScanner& operator=(const DumpScanner&) = delete;

  core::Status Write(std::string_view compressed) override;

  // After the last Write: the first fault ("gzip 头无效: …", "解压失败: …"),
  // a stream that stopped inside a member ("解压失败: unexpected EOF"), or
  // one with no content ("备份包内容为空"); else success.
  core::Status Finish() const;

  std::int64_t CreateTables() const { return createTables_; }
  std::int64_t Collations0900() const { return collations_; }
  std::int64_t Bytes() const { return bytes_; }  // uncompressed
  // Whether the dump's last line but for blank ones is dumpEndMarker's. A
  // dump cut short between two statements loads without an error; only the
  // missing line tells. True for the types without a marker.
  bool EndsWithMarker(std::string_view dbType) const;

 private:
  struct Inflater;  // zlib's state, kept out of this header
  void scan(std::string_view data);

  std::unique_ptr<Inflater> z_;
  std::optional<core::Error> fault_;
  std::string tail_;    // the last bytes scanned, for matches across chunks
  std::string window_;  // tail_ and the chunk being scanned
  std::string end_;     // the last kEnd bytes of the dump
  static constexpr std::size_t kEnd = 4096;
  std::int64_t createTables_ = 0;
  std::int64_t collations_ = 0;
  std::int64_t bytes_ = 0;
};

}  // namespace pelora::backup
