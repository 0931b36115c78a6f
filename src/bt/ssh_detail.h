// Internal pieces of the SSH layer that need no libssh, so that its tests can use them.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/io.h"

namespace pelora::bt::detail {

// How much of a command's standard error is kept.
inline constexpr std::size_t kTailLimit = 8192;
// How much of an upload's combined output is kept: a restore's tar -v or
// psql may print far more than anyone reads.
inline constexpr std::size_t kOutputTailLimit = 16u << 10;

// Keeps only the last `limit` bytes written to it. Written by the connection's
// I/O thread and read by the caller, hence the lock.
class TailBuffer : public core::Writer {
 public:
  explicit TailBuffer(std::size_t limit) : limit_(limit) {}
  // Always takes the whole input.
  core::Status Write(std::string_view data) override;
  std::string Text() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace pelora::bt::detail
