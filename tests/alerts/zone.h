// The alert tests read and write local times in one zone, set before any
// test runs (and before the C library caches another).
#pragma once

#include <cstdlib>
#include <ctime>

namespace pelora::alerts::testzone {

[[maybe_unused]] inline const bool kSet = [] {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  return true;
}();

}  // namespace pelora::alerts::testzone
