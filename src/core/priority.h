// Background work yields the CPU to the people waiting on the browser.
#pragma once

namespace pelora::core {

// Lowers the calling thread's scheduling priority by `steps` nice levels (at
// most to 19); Linux keeps the nice value per thread. A backup moving and
// checking archives at full speed on a two-core NAS would otherwise add tens
// of milliseconds to every answer of the API; at a lower priority it still
// gets every cycle nobody else wants. Without privileges the step cannot be
// undone, so only threads that end with their work call it.
void LowerThreadPriority(int steps = 10);

}  // namespace pelora::core
