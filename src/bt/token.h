// The BT panel's request signature.
//
// Every API request carries request_time (Unix seconds in decimal) and
// request_token = md5hex(request_time + md5hex(apiKey)), both in lower-case
// hexadecimal. The key itself never travels; a fresh pair is made per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelora::bt {

// Lower-case hexadecimal MD5 digest of `data`.
std::string MD5Hex(std::string_view data);

// The request_token for `requestTime` and the panel API key.
std::string RequestToken(std::int64_t requestTime, std::string_view apiKey);

}  // namespace pelora::bt
