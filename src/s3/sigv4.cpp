/*
 * Computes an AWS Signature Version 4 purely from the values passed in. Sign normalises the
 * headers, writes the canonical request, hashes that into the string to sign, and signs it with a
 * key derived for one date, region and service. The query text comes from CanonicalQuery, so a URL
 * must carry the same bytes. A failing OpenSSL call in the hash helpers throws std::runtime_error.
 */
#include "s3/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "core/encoding.h"
#include "core/strings.h"

namespace pelora::s3 {

namespace {

// Returns the 32 raw digest bytes rather than hex, because Sign feeds each result back in as the
// next key.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Header values are signed trimmed, with runs of blanks as one space.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : core::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so a byte above 0x7F indexes kHex correctly: 0xE4 splits into 14 and 4 and becomes
  // "%E4".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || (c == '/' && keepSlash)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return core::HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string CanonicalQuery(const Params& query) {
  Params encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  // Sorting has to follow encoding, as the order can differ: raw "a-" sorts before "a/", but
  // encoded "a%2F" sorts before "a-".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

Signature Sign(const SigningInput& in) {
  Signature sig;
  std::tm tm{};
  const std::time_t t = in.unixTime;
  gmtime_r(&t, &tm);
  char date[9];
  char stamp[17];
  std::strftime(date, sizeof date, "%Y%m%d", &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  sig.amzDate = stamp;

  Params headers;
  headers.emplace_back("host", canonicalValue(in.host));
  headers.emplace_back("x-amz-content-sha256", in.payloadHash);
  headers.emplace_back("x-amz-date", sig.amzDate);
  for (const auto& [name, value] : in.headers) headers.emplace_back(core::ToLower(name), canonicalValue(value));
  // Stable, so values of a repeated name keep the caller's order when they are joined below.
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string canonicalHeaders;
  std::string signedHeaders;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    // A repeated name is signed once, its values joined by commas.
    if (i > 0 && headers[i].first == headers[i - 1].first) {
      // Overwrites the newline that ended the previous value: "a:1\n" followed by a second value 2
      // becomes "a:1,2\n".
      canonicalHeaders.back() = ',';
      canonicalHeaders += headers[i].second + "\n";
      continue;
    }
    canonicalHeaders += headers[i].first + ":" + headers[i].second + "\n";
    if (!signedHeaders.empty()) signedHeaders += ';';
    signedHeaders += headers[i].first;
  }

  // canonicalHeaders already ends in a newline, so the one added after it makes the blank line the
  // format requires before signedHeaders.
  sig.canonicalRequest = in.method + "\n" + (in.path.empty() ? "/" : in.path) + "\n" + CanonicalQuery(in.query) +
                         "\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + in.payloadHash;
  const std::string scope = std::string(date) + "/" + in.region + "/s3/aws4_request";
  sig.stringToSign = "AWS4-HMAC-SHA256\n" + sig.amzDate + "\n" + scope + "\n" + Sha256Hex(sig.canonicalRequest);

  // The innermost call runs first: date, region, service, then the fixed terminator. These must
  // match the parts of scope, or the server derives a different key.
  const std::string key =
      hmac(hmac(hmac(hmac("AWS4" + in.secretKey, date), in.region), "s3"), "aws4_request");
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + in.accessKey + "/" + scope +
                      ", SignedHeaders=" + signedHeaders +
                      ", Signature=" + core::HexEncode(hmac(key, sig.stringToSign));
  return sig;
}

}  // namespace pelora::s3
