// Base64 (standard and URL-safe alphabets, with or without padding) and hex.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelora::core {

enum class Base64Kind { kStd, kRawStd, kUrl, kRawUrl };

std::string Base64Encode(std::string_view bytes, Base64Kind kind = Base64Kind::kStd);
// Strict decoding: wrong alphabet, bad padding or stray characters fail with
// an error text ("illegal base64 data at input byte N").
std::optional<std::string> Base64Decode(std::string_view text, Base64Kind kind, std::string* error = nullptr);

std::string HexEncode(std::string_view bytes);

}  // namespace pelora::core
