// Heartbeat addresses: a job may name a push monitor (healthchecks.io,
// Uptime Kuma, or anything that follows their convention), which then
// raises the alarm itself when the pings stop: the one alert that works
// even when this service is down. A run pings "<address>/start" as it
// starts, "<address>" when it succeeded and "<address>/fail" when it did
// not. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::alerts {

enum class Ping { kStart, kSuccess, kFail };

// The address trimmed of white space; empty means no heartbeat. Anything
// else must be an http:// or https:// address (scheme in any case) with a
// host, and hold no white space or control characters. Errors (ErrInvalid)
// never repeat the address, whose path is often the monitor's secret:
// "心跳地址必须以 http:// 或 https:// 开头", "心跳地址缺少主机名",
// "心跳地址不能包含空格或控制字符".
core::Result<std::string> ValidateHeartbeat(std::string_view address);

// The address to request for `ping`: "/start" or "/fail" is added to the
// end of the path, before any query string (which is kept, so that
// "https://hc/ping/abc?x=1" becomes "https://hc/ping/abc/start?x=1"); a
// trailing slash of the path is not doubled, and a fragment, never sent to
// a server, is dropped. kSuccess gives the address itself (without the
// fragment). Fails as ValidateHeartbeat does, and for an empty address.
core::Result<std::string> heartbeatUrl(std::string_view address, Ping ping);

}  // namespace pelora::alerts
