/*
 * Creates the process's scratch folder on the first ScratchDir() call and deletes it in a static's
 * destructor. Violated() ends in abort(), which runs no destructors, so a run stopped that way
 * leaves its folder on disk.
 */
#include "support.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace pelora::fuzz {

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelora-fuzz-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) Violated("mkdtemp failed", pattern);
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& ScratchDir() {
  static Scratch scratch;
  return scratch.path;
}

void Violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nfuzz: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace pelora::fuzz
