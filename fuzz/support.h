// Shared pieces of the fuzz targets: a scratch folder that outlives every
// input of a run, and a reader that carves a fuzz input into the values a
// target needs. shared_engine.h adds an engine living in the folder.
//
// Each target is one libFuzzer executable; the objects here are made once
// per process (on first use) and never freed before exit, so an input costs
// only the work it asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelora::fuzz {

// A fresh folder under $TMPDIR (or /tmp), removed at exit.
const std::filesystem::path& ScratchDir();

// Stops a fuzz target on a broken promise of the code under test, with a
// message that names it; libFuzzer keeps the input that did it.
[[noreturn]] void Violated(std::string_view what, std::string_view detail = {});

// Takes values off the front of a fuzz input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Text up to the next NUL byte (consumed), or all that is left.
  std::string_view Field() {
    std::size_t nul = rest_.find('\0');
    std::string_view f = rest_.substr(0, nul);
    rest_ = nul == std::string_view::npos ? std::string_view() : rest_.substr(nul + 1);
    return f;
  }
  std::string_view Rest() {
    std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace pelora::fuzz
