// Small I/O interfaces that let modules meet without depending on each other:
// a remote connection is a CommandRunner for the host probe, a file or a
// hashing sink is a Writer for an output stream.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace pelora::core {

// A sink for a byte stream. Write either takes all of `data` or fails; the
// error stops the stream that feeds it.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// A source of a byte stream. Read fills at most `n` bytes of `buf` and
// returns how many it filled; 0 means the stream has ended. An error stops
// the transfer it feeds.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// The output of a command together with how it ended: a failed command still
// has the output gathered before the failure.
struct CommandResult {
  std::string Output;
  Status status;
};

// Runs one shell command and returns its combined output. Implementations
// must honour the context: on its end they stop the command and return.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual CommandResult Run(const Context& ctx, const std::string& command) = 0;
};

}  // namespace pelora::core
