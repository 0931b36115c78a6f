// AWS Signature Version 4 for S3 requests, as pure functions.
//
// We sign ourselves rather than through libcurl's CURLOPT_AWS_SIGV4: the
// libcurl of Debian 12 (7.88) signs the query as written, unsorted and
// unencoded, so a continuation token or a bare "?uploads" breaks the
// signature, and it hides the canonical request, which is what one needs to
// see when a server says SignatureDoesNotMatch. Here the URL's query is made
// from the same canonical text that is signed, so the two cannot disagree.
//
// Every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelora::s3 {

// The payload hash that leaves a body out of the signature; Content-MD5
// still guards the body of every upload.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and '/' when
// `keepSlash`), upper-case hex, as S3 encodes object keys and query values.
std::string UriEncode(std::string_view text, bool keepSlash);

// Lower-case hex of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// "name=value" pairs encoded and sorted by name then value, joined with
// "&"; a name without a value still gets its "=". Used both for the URL and
// for the signature.
std::string CanonicalQuery(const Params& query);

struct SigningInput {
  std::string method;       // "GET", "PUT", ...
  std::string host;         // the Host header as sent
  std::string path;         // the encoded path of the URL, "/" at least
  Params query;             // raw (unencoded) names and values
  Params headers;           // headers to sign besides host, x-amz-date and x-amz-content-sha256
  std::string payloadHash;  // Sha256Hex of the body, or kUnsignedPayload
  std::string accessKey;
  std::string secretKey;
  std::string region;
  std::int64_t unixTime = 0;  // the request's time, UTC
};

struct Signature {
  std::string amzDate;           // x-amz-date, "20240102T030405Z"
  std::string canonicalRequest;  // for diagnosis only: it holds no secret
  std::string stringToSign;
  std::string authorization;     // the Authorization header's value
};

Signature Sign(const SigningInput& in);

}  // namespace pelora::s3
