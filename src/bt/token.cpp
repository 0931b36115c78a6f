// The BT panel's request signature.

#include "bt/token.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/encoding.h"

namespace pelora::bt {

std::string MD5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // MD5 is what the panel's published scheme signs with; it is not used here
  // for anything else.
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string RequestToken(std::int64_t requestTime, std::string_view apiKey) {
  return MD5Hex(std::to_string(requestTime) + MD5Hex(apiKey));
}

}  // namespace pelora::bt
