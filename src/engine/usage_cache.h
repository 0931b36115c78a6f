// The engine's cache of the backup folder's usage summary. Private to the
// engine's source files.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine.h"

namespace pelora::engine {

struct Engine::UsageCache {
  std::mutex mu;                            // guards every field below
  std::string root;                         // the folder the summary belongs to
  std::shared_ptr<const files::Usage> val;  // the cached summary
  std::int64_t at = 0;                      // when val was computed, Unix seconds of the engine's clock (now())
  bool valid = false;                       // false until the first computation and after each invalidation
  bool busy = false;                        // a background refresh is under way
};

}  // namespace pelora::engine
