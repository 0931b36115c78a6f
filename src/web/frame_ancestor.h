// The one origin that may show the service in a frame (QB_FRAME_ANCESTORS):
// a panel on this machine that embeds the pages. Checked once at start; the
// front puts it into every answer's Content-Security-Policy.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::web {

// The checked origin ("http://127.0.0.1:8899"), empty for an empty setting,
// or the reason the setting is refused. Only http or https, a loopback host
// (localhost, 127.0.0.1 or ::1) with its port, and no path are accepted. The
// setting is read as a URL the way Go's net/url reads one, so a malformed
// value is named as it would be there ("允许内嵌的来源格式不正确: parse …").
core::Result<std::string> frameAncestor(std::string_view setting);

}  // namespace pelora::web
