// An engine for the fuzz targets that go through it.
#pragma once

#include <filesystem>

#include "engine/engine.h"

namespace pelora::fuzz {

// An engine over a data directory inside ScratchDir(), with its backup
// folder "backups" there too. Made on first use, process-wide; log lines are
// dropped so the fuzzer's output stays readable.
engine::Engine& SharedEngine();
const std::filesystem::path& EngineDataDir();

}  // namespace pelora::fuzz
