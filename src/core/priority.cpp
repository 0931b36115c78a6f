// Background work yields the CPU to the people waiting on the browser.

#include "core/priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelora::core {

void LowerThreadPriority(int steps) {
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (now == -1 && errno != 0) return;
  // Best effort: a thread that keeps its priority still does its work.
  (void)::setpriority(PRIO_PROCESS, tid, std::min(19, now + steps));
}

}  // namespace pelora::core
