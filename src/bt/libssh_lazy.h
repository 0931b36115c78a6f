// Opening libssh on the first dial rather than when the program starts.
#pragma once

#include "core/error.h"

namespace pelora::bt::detail {

// Opens libssh and looks up every function the SSH layer calls; the first
// call does the work and later calls give its outcome. Nothing of libssh may
// be called before this has succeeded.
core::Status LoadLibssh();

}  // namespace pelora::bt::detail
