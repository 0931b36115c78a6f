// Base64 (both alphabets, padded or not) and hex.

#include "core/encoding.h"

#include <array>

namespace pelora::core {

namespace {
// Turns bytes into base64 or hex text, and base64 text back into bytes. A kind settles two
// separate questions, which alphabet and whether to pad, and both directions ask them through the
// same helpers. They also share the alphabet tables, where a character's position is its 6-bit
// value. Nothing is kept between calls.
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool IsUrl(Base64Kind k) { return k == Base64Kind::kUrl || k == Base64Kind::kRawUrl; }
bool IsPadded(Base64Kind k) { return k == Base64Kind::kStd || k == Base64Kind::kUrl; }
}  // namespace

std::string Base64Encode(std::string_view bytes, Base64Kind kind) {
  std::string_view alpha = IsUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Where char is signed, bytes from 0x80 up would be negative and their sign bits would overwrite
  // the neighbours in v.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (IsPadded(kind)) out += "==";
  } else if (rest == 2) {
    // "Ma" gives 0x4D6100, whose top three 6-bit groups are 19, 22 and 4: "TWE", then "=" if
    // padded.
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (IsPadded(kind)) out += "=";
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text, Base64Kind kind, std::string* error) {
  std::string_view alpha = IsUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  std::array<int, 256> rev;
  rev.fill(-1);
  for (size_t k = 0; k < alpha.size(); ++k) rev[static_cast<unsigned char>(alpha[k])] = static_cast<int>(k);
  auto fail = [&](size_t pos) -> std::optional<std::string> {
    if (error) *error = "illegal base64 data at input byte " + std::to_string(pos);
    return std::nullopt;
  };
  size_t n = text.size();
  // Report the first character outside the alphabet before any length or
  // padding problem, as the usual decoders do.
  for (size_t i = 0; i < n; ++i) {
    if (rev[static_cast<unsigned char>(text[i])] >= 0) continue;
    // An '=' passes only if nothing but '=' follows, so "Zg=a" fails at byte 2.
    bool padding_tail = IsPadded(kind) && text[i] == '=' && text.substr(i).find_first_not_of('=') == std::string_view::npos;
    if (!padding_tail) return fail(i);
    break;
  }
  size_t data_len = n;
  if (IsPadded(kind)) {
    // The loop below strips at most two '=', so a third stays in the data and is refused there:
    // "Z===" fails at byte 1.
    if (n % 4 != 0) return fail(n);
    while (data_len > 0 && text[data_len - 1] == '=' && n - data_len < 2) --data_len;
  }
  std::string out;
  out.reserve(data_len * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(i);
    // Old bits may fall off the top, since at most 12 low bits are still pending. For "TW", acc is
    // 19 * 64 + 22 = 1238, and 1238 >> 4 = 77 is 'M'.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  size_t tail = data_len % 4;
  // A single leftover character holds 6 bits, too few for a byte.
  if (tail == 1) return fail(data_len - 1);
  if (IsPadded(kind) && ((tail == 2 && n - data_len != 2) || (tail == 3 && n - data_len != 1) || (tail == 0 && n != data_len)))
    return fail(data_len);
  // Like the usual lenient decoders, leftover padding bits are not checked.
  return out;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps c >> 4 within 0 to 15.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace pelora::core
