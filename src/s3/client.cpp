/*
 * Talks to an S3-compatible server over libcurl: uploads whole or in parts, reads, lists and
 * deletes objects, creates buckets, and tries out a target. Each operation fills a Request and
 * hands it to send, which builds the address, signs, transfers and turns any answer outside 2xx
 * into an error through DescribeRefusal. File uploads pass through putFrom first, which digests
 * the range and then streams it. Keys given by callers are relative to the target's prefix, which
 * is added before sending and removed again from listings. A multipart upload runs create, parts,
 * then complete or abort, tied together by the upload id.
 */
#include "s3/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <memory>
#include <random>

#include "core/encoding.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "s3/xml.h"

namespace pelora::s3 {

namespace {

// Bounds how much of a refusal's body is kept when the answer is being streamed to a writer; the
// error code and message are read from that much.
constexpr std::size_t kErrorBodyCap = 64 << 10;
// Listings get 16 MiB in place of Request's default cap of 1 MiB, since one page can describe many
// keys.
constexpr std::size_t kListBodyCap = 16 << 20;
constexpr std::size_t kReadChunk = 256 << 10;

// Only s is lower-cased, so prefix must be given in lower case or nothing will match.
bool startsWithI(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && core::ToLower(s.substr(0, prefix.size())) == prefix;
}

// Separates an AccessDenied caused by object lock from a plain lack of rights, as both can carry
// the same code. The search is for substrings after lower-casing, so "Object is WORM protected"
// matches "worm".
bool mentionsLock(std::string_view message) {
  const std::string m = core::ToLower(message);
  for (std::string_view word : {"object lock", "objectlock", "retention", "worm", "legal hold", "locked"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

// Gives an error its own text while keeping the identity of a known one, so that callers can still
// test it with Is, as DeleteObject does for ErrNoSuchKey.
core::Error tagged(std::string text, const core::Error& identity) {
  core::Error e(std::move(text));
  e.Keep(identity);
  return e;
}

// "（Code）" or "（Code: message）" for the tail of a text.
std::string codeNote(const ErrorBody& body) {
  // Without a code the note is empty, even if there is a message.
  if (body.code.empty()) return "";
  if (body.message.empty()) return "（" + body.code + "）";
  return "（" + body.code + ": " + body.message + "）";
}

// Removes one pair of enclosing quotes, as ETags have: "abc" in quotes becomes abc. Text shorter
// than two characters, or quoted on one side only, is returned unchanged.
std::string stripQuotes(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Gives Unix seconds, or 0 when the text is missing or has another form. timegm reads the fields
// as UTC, where mktime would apply the local zone: "Thu, 01 Jan 1970 00:01:00 GMT" gives 60.
std::int64_t parseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return end == nullptr ? 0 : static_cast<std::int64_t>(timegm(&tm));
}

// Missing or malformed numbers become 0, so a size of 0 can also mean that the server gave none.
std::int64_t parseInt64(std::string_view s) { return core::ParseInt(core::TrimSpace(s)).value_or(0); }

// Owns one descriptor and closes it once; copying is deleted because two owners would close the
// same number twice. A negative value is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads at an absolute offset without moving the file position, so digesting and sending can use
// one descriptor independently. A result may be shorter than n, and 0 means end of file. A read
// interrupted by a signal is repeated.
core::Result<std::size_t> preadSome(int fd, const std::string& path, char* buf, std::size_t n, std::int64_t at) {
  for (;;) {
    const ssize_t got = ::pread(fd, buf, n, at);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return core::Fail(core::PathError("read", path, errno));
  }
}

using DigestCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Failure here is thrown, not returned as a Result like the other errors in this file.
DigestCtx newDigest(const EVP_MD* md) {
  DigestCtx c(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!c || EVP_DigestInit_ex(c.get(), md, nullptr) != 1) throw std::runtime_error("digest set-up failed");
  return c;
}

// Returns the digest as raw bytes, 16 for MD5 and 32 for SHA-256; callers encode it as base64 or
// hex themselves. The context must be initialised again before it can take more data.
std::string finish(EVP_MD_CTX* c) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The MD5 (and, when asked, the SHA-256) of a file range, read in small
// chunks: a 16 MiB part costs 256 KiB of memory here, not 16 MiB.
struct RangeDigests {
  std::string md5;     // raw bytes
  std::string sha256;  // hex, when asked
};

// Reads the range front to back, feeding each chunk to the digests. A cancelled context is noticed
// between chunks, and a range of length 0 yields the digests of empty input without a read.
core::Result<RangeDigests> digestRange(const core::Context& ctx, int fd, const FileRange& file, bool sha256) {
  DigestCtx md5 = newDigest(EVP_md5());
  DigestCtx sha = newDigest(EVP_sha256());
  // The buffer is the smaller of 256 KiB and the range, but at least one byte. A range of 1000
  // bytes gets 1000; one of 16 MiB gets 256 KiB and takes 64 full reads.
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(kReadChunk, std::max<std::int64_t>(file.length, 1))));
  std::int64_t done = 0;
  while (done < file.length) {
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), file.length - done));
    auto got = preadSome(fd, file.path, buf.data(), want, file.offset + done);
    if (!got) return core::Fail(got.error());
    // End of file before the range is complete means the file shrank after its length was taken.
    // Without this check the loop would never end, because done would stop growing.
    if (*got == 0) return core::Fail(core::Errorf("文件 {} 在读取时变短了", file.path));
    EVP_DigestUpdate(md5.get(), buf.data(), *got);
    if (sha256) EVP_DigestUpdate(sha.get(), buf.data(), *got);
    done += static_cast<std::int64_t>(*got);
  }
  RangeDigests out;
  out.md5 = finish(md5.get());
  if (sha256) out.sha256 = core::HexEncode(finish(sha.get()));
  return out;
}

// Has to run before putFrom, which looks for an existing x-amz-meta-sha256 header by its
// lower-case name; lower-casing the metadata names here makes that comparison work. The retention
// date is sent only together with a lock mode.
void addPutHeaders(Params& headers, const PutOptions& options) {
  for (const auto& [name, value] : options.metadata) headers.emplace_back("x-amz-meta-" + core::ToLower(name), value);
  if (options.lockMode != LockMode::kNone) {
    headers.emplace_back("x-amz-object-lock-mode",
                         options.lockMode == LockMode::kCompliance ? "COMPLIANCE" : "GOVERNANCE");
    headers.emplace_back("x-amz-object-lock-retain-until-date", core::FormatRFC3339UTC(options.retainUntil));
  }
}

// Keys with "." or ".." segments would be rewritten by curl's URL
// normalisation before they are sent, and then no longer match the
// signature (or the key meant).
bool hasDotSegment(std::string_view key) {
  // Only whole segments count: "a/../b" is caught, while "a..b" and "a/.b" pass.
  for (const std::string& seg : core::Split(key, "/")) {
    if (seg == "." || seg == "..") return true;
  }
  return false;
}

}  // namespace

// ---- errors ----

ErrorBody ParseErrorBody(std::string_view body) {
  // An empty code in the result stands for "no error element found", and callers rely on that:
  // DescribeRefusal falls back to the status, and CompleteMultipartUpload takes it as success.
  ErrorBody out;
  const std::vector<std::string_view> error = xml::Elements(body, "Error");
  if (error.empty()) return out;
  out.code = xml::Text(error.front(), "Code").value_or("");
  out.message = xml::Text(error.front(), "Message").value_or("");
  return out;
}

// Turns a refusal into an error with a stable identity or kind. The server's code is tested before
// the status, which mostly serves as a fallback for answers without a code. The order of the tests
// matters: an AccessDenied that mentions a lock has to be caught before the general AccessDenied.
core::Error DescribeRefusal(const Target& target, long status, const ErrorBody& body) {
  const std::string& code = body.code;
  const std::string httpNote = "（HTTP " + std::to_string(status) + "）";
  if (code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch" || code == "AuthorizationHeaderMalformed" ||
      code == "InvalidSecurity" || code == "InvalidToken") {
    return tagged("访问密钥或私有密钥不正确（" + code + "）", ErrBadCredentials);
  }
  if (code == "NoSuchBucket") return tagged("存储桶不存在: " + target.bucket, ErrNoSuchBucket);
  // An answer to HEAD has no body and so no code, which leaves the bare 404 as the only sign that
  // the object is missing.
  if (code == "NoSuchKey" || (code.empty() && status == 404)) return tagged("对象不存在", ErrNoSuchKey);
  if (code == "NoSuchUpload") return core::NotFound("分片上传不存在或已结束" + codeNote(body));
  if (code == "ObjectLocked" || code == "ObjectLockConfigurationNotFoundError" ||
      (code == "AccessDenied" && mentionsLock(body.message))) {
    return tagged("对象处于对象锁定保护期内，不能删除或覆盖" + codeNote(body), ErrObjectLocked);
  }
  // A bare 403 cannot tell missing rights from a wrong key, so its text names both possibilities;
  // with a code the server's own note is shown.
  if (code == "AccessDenied" || (code.empty() && status == 403)) {
    return tagged(code.empty() ? "没有权限，或访问密钥不正确" + httpNote : "没有权限" + codeNote(body), ErrAccessDenied);
  }
  if (code == "PartAlreadyExist" || code == "PartAlreadyExists") {
    return tagged("分片已存在，服务器不允许覆盖" + codeNote(body), ErrPartExists);
  }
  if (code == "BadDigest" || code == "InvalidDigest" || code == "XAmzContentSHA256Mismatch") {
    return core::Conflict("上传的数据与其校验值不符，文件可能在上传时被改动" + codeNote(body));
  }
  if (code == "EntityTooSmall" || code == "EntityTooLarge" || code == "InvalidPart" || code == "InvalidPartOrder" ||
      code == "InvalidArgument" || code == "InvalidRequest" || code == "InvalidBucketName") {
    return core::Invalid("S3 请求被拒绝" + codeNote(body));
  }
  // Server faults, timeouts and throttling are reported as upstream errors, apart from requests
  // that are themselves invalid. An unknown code with status 503 ends here; the same code with 400
  // falls through to the last line.
  if (status >= 500 || status == 408 || status == 429 || code == "SlowDown" || code == "RequestTimeout" ||
      code == "InternalError" || code == "ServiceUnavailable") {
    return core::Upstream("S3 服务出错" + (code.empty() ? httpNote : codeNote(body) + httpNote));
  }
  if (code.empty()) return core::Invalid("S3 请求被拒绝" + httpNote);
  return core::Invalid("S3 请求被拒绝" + codeNote(body) + httpNote);
}

// ---- the client ----

struct Client::Request {
  // The defaults describe a GET on the bucket with a small collected answer, so the listing
  // methods set only a query and a larger cap. send moves the body or source out, so one Request
  // serves for one call.
  std::string method = "GET";
  std::string key;  // the full key; empty: the bucket
  Params query;
  Params headers;
  std::string body;
  curl::Easy::BodySource source;  // instead of body, with sourceLength
  std::int64_t sourceLength = 0;
  core::Writer* out = nullptr;  // streams a 2xx answer's body here
  bool ranged = false;          // the answer must be 206
  // Applies when out is null: a collected body that grows past this fails the request.
  std::size_t cap = 1 << 20;
};

struct Client::Response {
  long status = 0;
  std::string body;
  std::vector<std::string> headerLines;

  // Header names are compared without regard to case, and the first match wins. A status line has
  // no colon at the right place and is skipped. A missing header gives an empty string, the same
  // as an empty value.
  std::string header(std::string_view name) const {
    for (const std::string& line : headerLines) {
      const std::size_t colon = line.find(':');
      if (colon == name.size() && core::ToLower(line.substr(0, colon)) == core::ToLower(name)) {
        return std::string(core::TrimSpace(std::string_view(line).substr(colon + 1)));
      }
    }
    return "";
  }
};

Client::Client(Target target, ClientOptions options) : target_(std::move(target)), options_(std::move(options)) {}

// Checks and normalises the target before a Client exists, so the other methods can join scheme,
// host, bucket and prefix without testing them again.
core::Result<Client> Client::Make(Target target, ClientOptions options) {
  std::string_view rest = target.endpoint;
  std::string scheme;
  if (startsWithI(rest, "http://")) {
    scheme = "http";
  } else if (startsWithI(rest, "https://")) {
    scheme = "https";
  } else {
    return core::Fail(core::Invalid("端点地址须以 http:// 或 https:// 开头: " + target.endpoint));
  }
  // Drops the scheme and its "://", which is 7 characters for http and 8 for https.
  rest.remove_prefix(scheme.size() + 3);
  // One trailing slash is forgiven. Whatever else goes beyond host and port, such as a path, a
  // query, user details or a second slash, is refused by the next test.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@ \t") != std::string_view::npos) {
    return core::Fail(core::Invalid("端点地址只能是 http(s)://主机[:端口]: " + target.endpoint));
  }
  if (target.bucket.empty() || target.bucket.find_first_of("/ \t") != std::string::npos) {
    return core::Fail(core::Invalid("存储桶名称无效: " + target.bucket));
  }
  // In this mode the bucket becomes the first part of the host name, so it must consist of
  // characters fit for one. A bracketed IPv6 address cannot take a name in front of it.
  if (target.addressing == Addressing::kVirtual &&
      (target.bucket.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos ||
       rest.front() == '[')) {
    return core::Fail(core::Invalid("虚拟主机方式需要域名端点，且存储桶名称只能含小写字母、数字、- 和 .: " + target.bucket));
  }
  if (target.accessKey.empty() || target.secretKey.empty()) return core::Fail(core::Invalid("缺少访问密钥或私有密钥"));
  if (target.region.empty()) target.region = "us-east-1";
  while (!target.prefix.empty() && target.prefix.front() == '/') target.prefix.erase(0, 1);
  // Leading slashes are gone by now, and a non-empty prefix gets its closing slash: "/a/b" ends as
  // "a/b/" and "/" as empty. fullKey can therefore simply join prefix and key.
  if (!target.prefix.empty() && target.prefix.back() != '/') target.prefix += '/';

  Client c(std::move(target), std::move(options));
  c.scheme_ = scheme;
  c.host_ = core::ToLower(rest);
  return c;
}

std::string Client::fullKey(std::string_view key) const { return target_.prefix + std::string(key); }

// An empty key means the bucket itself, not the folder named by the prefix, so the prefix is left
// off in that case.
Client::Address Client::AddressOf(std::string_view key, const Params& query) const {
  return addressOfFull(key.empty() ? "" : fullKey(key), query);
}

// Takes a key that already carries the prefix. For bucket b and key k, the virtual form puts b in
// the host and gives the path /k, while the other form keeps the host and gives /b/k. The path is
// returned separately because send signs it exactly as it appears in the URL.
Client::Address Client::addressOfFull(std::string_view full, const Params& query) const {
  Address a;
  if (target_.addressing == Addressing::kVirtual) {
    a.host = target_.bucket + "." + host_;
    a.path = "/" + UriEncode(full, true);
  } else {
    a.host = host_;
    a.path = "/" + UriEncode(target_.bucket, false) + (full.empty() ? "" : "/" + UriEncode(full, true));
  }
  a.url = scheme_ + "://" + a.host + a.path;
  if (!query.empty()) a.url += "?" + CanonicalQuery(query);
  return a;
}

// The one way out to the server. Success means a 2xx status; everything else comes back as an
// error, so callers need not look at the status.
core::Result<Client::Response> Client::send(const core::Context& ctx, Request& req) const {
  if (hasDotSegment(req.key)) return core::Fail(core::Invalid("对象名不能含有 \".\" 或 \"..\" 路径段: " + req.key));
  const Address a = addressOfFull(req.key, req.query);
  Params headers = req.headers;
  // Runs ahead of signing, and the list passed here is the one that is then both signed and sent.
  // A header changed after Sign would no longer match the signature.
  if (options_.beforeSign) options_.beforeSign(req.method, a.url, headers);

  SigningInput in;
  in.method = req.method;
  in.host = a.host;
  in.path = a.path;
  in.query = req.query;
  in.headers = headers;
  // A streamed body would have to be read in full before its hash could go into the signature, so
  // it is declared unsigned; Content-MD5, set by putFrom, lets the server check it instead. A body
  // held in memory is hashed here, before it is moved into the request.
  in.payloadHash = req.source ? std::string(kUnsignedPayload) : Sha256Hex(req.body);
  in.accessKey = target_.accessKey;
  in.secretKey = target_.secretKey;
  in.region = target_.region;
  in.unixTime = core::NowUnix();
  const Signature sig = Sign(in);

  curl::Easy easy;
  easy.SetURL(a.url);
  easy.SetMethod(req.method);
  easy.AddHeader("Host: " + a.host);
  easy.AddHeader("x-amz-date: " + sig.amzDate);
  easy.AddHeader("x-amz-content-sha256: " + in.payloadHash);
  easy.AddHeader("Authorization: " + sig.authorization);
  // curl would add a form type to a POST; S3 reads none.
  easy.AddHeader("Content-Type:");
  for (const auto& [name, value] : headers) easy.AddHeader(name + ": " + value);
  if (req.source) {
    easy.SetBodySource(std::move(req.source), req.sourceLength);
  } else if (!req.body.empty()) {
    easy.SetBody(std::move(req.body));
  } else if (req.method == "PUT") {
    easy.AddHeader("Content-Length: 0");  // S3 refuses a PUT without one
  }
  easy.SetTimeouts(options_.connectTimeout, std::chrono::milliseconds(0));

  Response resp;
  if (req.out != nullptr) {
    core::Writer* out = req.out;
    const bool ranged = req.ranged;
    // The status decides where each chunk goes: a 2xx body to the writer, a refusal's body to
    // resp, so that error text never lands in the caller's output. For a ranged read, a 200
    // carries the whole object and is refused before anything is written.
    easy.StreamBody([&easy, &resp, out, ranged](std::string_view chunk) -> core::Result<curl::Flow> {
      const long status = easy.Status();
      if (status >= 200 && status < 300) {
        if (ranged && status != 206) return core::Fail(core::Upstream("S3 服务器没有按所求的范围返回数据"));
        if (auto w = out->Write(chunk); !w) return core::Fail(w.error());
        return curl::Flow::kMore;
      }
      // Appends only what still fits under the cap: with 60 KiB held and a 10 KiB chunk, 4 KiB are
      // taken and the transfer is told it has enough.
      resp.body.append(chunk.substr(0, kErrorBodyCap - std::min(kErrorBodyCap, resp.body.size())));
      return resp.body.size() < kErrorBodyCap ? curl::Flow::kMore : curl::Flow::kEnough;
    });
  } else {
    easy.CollectBody(req.cap, curl::Overflow::kFail);
  }
  if (options_.prepare) options_.prepare(easy);

  const core::Status done = easy.Perform(ctx);
  resp.status = easy.Status();
  resp.headerLines = easy.HeaderLines();
  // A streamed request has already gathered any refusal text in resp.body, which this must not
  // overwrite.
  if (req.out == nullptr) resp.body = easy.TakeBody();
  if (!done) {
    // Tested first, because a cancelled transfer may also carry a curl code and would otherwise be
    // reported as a network fault.
    if (ctx.Done()) return core::Fail(done.error());
    const int code = easy.Code();
    // These codes mean no exchange took place. A timeout belongs with them only if neither headers
    // nor a status had arrived; a later one counts as an interrupted transfer below.
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
        (code == CURLE_OPERATION_TIMEDOUT && !easy.HeadersDone() && resp.status == 0) ||
        code == CURLE_SSL_CONNECT_ERROR) {
      return core::Fail(tagged("无法连接到 " + target_.endpoint + ": " + done.error().Text(), ErrUnreachable));
    }
    if (code != 0) {
      return core::Fail(core::Upstream("与 " + target_.endpoint + " 的传输中断: " + done.error().Text()));
    }
    return core::Fail(done.error());  // ended on this side: a writer's, a source's or the body cap's error
  }
  if (resp.status < 200 || resp.status >= 300) {
    return core::Fail(DescribeRefusal(target_, resp.status, ParseErrorBody(resp.body)));
  }
  return resp;
}

// Shared by whole-object and part uploads, told apart by the query, which is empty for a whole
// object. The first returns the version id, which may be empty, and the second the part's ETag
// without quotes.
core::Result<std::string> Client::putFrom(const core::Context& ctx, Request& req, const FileRange& file,
                                          const std::function<void(std::int64_t)>& sent) const {
  const int raw = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return core::Fail(core::PathError("open", file.path, errno));
  // Shared ownership keeps the descriptor open for as long as either this function or the body
  // source below holds it.
  const auto fd = std::make_shared<Fd>(raw);
  // The range is read twice, once for Content-MD5 and once as it is sent,
  // rather than held: the second read comes from the page cache.
  const bool wantSha = req.method == "PUT" && req.query.empty() &&
                       std::none_of(req.headers.begin(), req.headers.end(),
                                    [](const auto& h) { return h.first == "x-amz-meta-sha256"; });
  // The digests travel as headers, which are signed and sent ahead of the body, so this pass must
  // finish before send begins. If the file changes between the two reads, the server can notice
  // the mismatch with Content-MD5.
  auto digests = digestRange(ctx, fd->get(), file, wantSha);
  if (!digests) return core::Fail(digests.error());
  req.headers.emplace_back("Content-MD5", core::Base64Encode(digests->md5));
  if (wantSha) req.headers.emplace_back("x-amz-meta-sha256", digests->sha256);

  req.sourceLength = file.length;
  // The source keeps its own count of bytes read and adds it to the range's offset: with offset
  // 1000 and 300 done, the next read starts at 1300. The count given to sent is a running total of
  // bytes handed over for sending, not of bytes confirmed by the server.
  req.source = [fd, file, done = std::int64_t{0}, sent](char* buf, std::size_t n) mutable -> core::Result<std::size_t> {
    auto got = preadSome(fd->get(), file.path, buf, n, file.offset + done);
    if (!got) return got;
    done += static_cast<std::int64_t>(*got);
    if (sent) sent(done);
    return got;
  };
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  return req.query.empty() ? resp->header("x-amz-version-id") : stripQuotes(resp->header("ETag"));
}

core::Result<std::string> Client::PutObject(const core::Context& ctx, std::string_view key, const FileRange& file,
                                            const PutOptions& options,
                                            const std::function<void(std::int64_t)>& sent) const {
  Request req;
  req.method = "PUT";
  req.key = fullKey(key);
  addPutHeaders(req.headers, options);
  return putFrom(ctx, req, file, sent);
}

core::Result<std::string> Client::PutObject(const core::Context& ctx, std::string_view key, std::string body,
                                            const PutOptions& options) const {
  Request req;
  req.method = "PUT";
  req.key = fullKey(key);
  addPutHeaders(req.headers, options);
  DigestCtx md5 = newDigest(EVP_md5());
  EVP_DigestUpdate(md5.get(), body.data(), body.size());
  req.headers.emplace_back("Content-MD5", core::Base64Encode(finish(md5.get())));
  // A digest supplied by the caller under "sha256" is kept, not computed over.
  if (!options.metadata.contains("sha256")) req.headers.emplace_back("x-amz-meta-sha256", Sha256Hex(body));
  req.body = std::move(body);
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  return resp->header("x-amz-version-id");
}

// Everything is taken from the answer's headers. Size and time fall back to 0 and the texts to
// empty when a header is missing; the key returned is the caller's, without the prefix.
core::Result<ObjectInfo> Client::HeadObject(const core::Context& ctx, std::string_view key) const {
  Request req;
  req.method = "HEAD";
  req.key = fullKey(key);
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  ObjectInfo info;
  info.key = std::string(key);
  info.size = parseInt64(resp->header("Content-Length"));
  info.lastModified = parseHttpDate(resp->header("Last-Modified"));
  info.etag = stripQuotes(resp->header("ETag"));
  info.versionId = resp->header("x-amz-version-id");
  for (const std::string& line : resp->headerLines) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || !startsWithI(line, "x-amz-meta-")) continue;
    // 11 is the length of "x-amz-meta-". In "X-Amz-Meta-SHA256: ab" the colon is at 17, so six
    // characters are taken and stored as "sha256".
    info.metadata[core::ToLower(line.substr(11, colon - 11))] =
        std::string(core::TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return info;
}

core::Status Client::GetObject(const core::Context& ctx, std::string_view key, core::Writer& out,
                               std::optional<ByteRange> range) const {
  Request req;
  req.key = fullKey(key);
  req.out = &out;
  if (range) {
    req.ranged = true;
    std::string spec = "bytes=" + std::to_string(range->offset) + "-";
    // A negative length asks for everything from the offset on. Otherwise the end is inclusive:
    // offset 100 and length 50 give bytes=100-149.
    if (range->length >= 0) {
      // An empty range cannot be written in this form, as its end would lie before its start, so
      // it succeeds without a request, even if the object does not exist.
      if (range->length == 0) return {};
      spec += std::to_string(range->offset + range->length - 1);
    }
    req.headers.emplace_back("Range", spec);
  }
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  return {};
}

core::Status Client::DeleteObject(const core::Context& ctx, std::string_view key, std::string_view versionId) const {
  Request req;
  req.method = "DELETE";
  req.key = fullKey(key);
  if (!versionId.empty()) req.query.emplace_back("versionId", versionId);
  auto resp = send(ctx, req);
  // An object that is already gone counts as deleted, so a delete can be repeated.
  if (!resp && !resp.error().Is(ErrNoSuchKey)) return core::Fail(resp.error());
  return {};
}

// Fetches one page. The caller passes nextToken back as token to go on, and an empty nextToken
// marks the last page.
core::Result<ListPage> Client::ListObjects(const core::Context& ctx, std::string_view prefix, std::string_view token,
                                           int maxKeys) const {
  Request req;
  req.query = {{"list-type", "2"}, {"prefix", fullKey(prefix)}, {"max-keys", std::to_string(maxKeys)}};
  if (!token.empty()) req.query.emplace_back("continuation-token", token);
  req.cap = kListBodyCap;
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  ListPage page;
  for (std::string_view entry : xml::Elements(resp->body, "Contents")) {
    ObjectInfo info;
    info.key = xml::Text(entry, "Key").value_or("");
    // Erasing the prefix's length from a key that lacks it would produce a wrong name, so such
    // entries are skipped.
    if (!core::HasPrefix(info.key, target_.prefix)) continue;
    info.key.erase(0, target_.prefix.size());
    info.size = parseInt64(xml::Text(entry, "Size").value_or(""));
    info.lastModified = core::ParseRFC3339(xml::Text(entry, "LastModified").value_or("")).value_or(0);
    info.etag = stripQuotes(xml::Text(entry, "ETag").value_or(""));
    page.objects.push_back(std::move(info));
  }
  if (xml::Text(resp->body, "IsTruncated").value_or("") == "true") {
    page.nextToken = xml::Text(resp->body, "NextContinuationToken").value_or("");
    // Returning an empty token here would make a cut-off listing look complete.
    if (page.nextToken.empty()) return core::Fail(core::Upstream("S3 列表未结束却没有给出续传标记"));
  }
  return page;
}

// Metadata and lock settings are given here for the finished object; UploadPart sends none. The id
// returned has to accompany every later call for this upload.
core::Result<std::string> Client::CreateMultipartUpload(const core::Context& ctx, std::string_view key,
                                                        const PutOptions& options) const {
  Request req;
  req.method = "POST";
  req.key = fullKey(key);
  req.query = {{"uploads", ""}};
  addPutHeaders(req.headers, options);
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  std::string id = xml::Text(resp->body, "UploadId").value_or("");
  if (id.empty()) return core::Fail(core::Upstream("S3 服务器没有给出分片上传编号"));
  return id;
}

core::Result<std::string> Client::UploadPart(const core::Context& ctx, std::string_view key, std::string_view uploadId,
                                             int number, const FileRange& file,
                                             const std::function<void(std::int64_t)>& sent) const {
  Request req;
  req.method = "PUT";
  req.key = fullKey(key);
  // The non-empty query also makes putFrom leave out the SHA-256 metadata and return the ETag.
  req.query = {{"partNumber", std::to_string(number)}, {"uploadId", std::string(uploadId)}};
  auto etag = putFrom(ctx, req, file, sent);
  // CompleteMultipartUpload has to name each part by its ETag, so a part without one is treated as
  // failed.
  if (etag && etag->empty()) return core::Fail(core::Upstream("S3 服务器没有给出分片的 ETag"));
  return etag;
}

// Lists the parts in the order given; S3 expects ascending part numbers. The quotes that putFrom
// removed from each ETag are put back here.
core::Result<std::string> Client::CompleteMultipartUpload(const core::Context& ctx, std::string_view key,
                                                          std::string_view uploadId,
                                                          const std::vector<CompletedPart>& parts) const {
  Request req;
  req.method = "POST";
  req.key = fullKey(key);
  req.query = {{"uploadId", std::string(uploadId)}};
  req.body = "<CompleteMultipartUpload>";
  for (const CompletedPart& p : parts) {
    req.body += "<Part><PartNumber>" + std::to_string(p.number) + "</PartNumber><ETag>\"" + xml::Escape(p.etag) +
                "\"</ETag></Part>";
  }
  req.body += "</CompleteMultipartUpload>";
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  // The answer may be 200 and still carry an error, sent once the server
  // has finished joining the parts.
  if (const ErrorBody err = ParseErrorBody(resp->body); !err.code.empty()) {
    // The real status was 2xx, so 500 is passed in its place: a code DescribeRefusal does not know
    // then becomes an upstream error, while known codes keep their usual meaning.
    return core::Fail(DescribeRefusal(target_, 500, err));
  }
  return resp->header("x-amz-version-id");
}

core::Status Client::AbortMultipartUpload(const core::Context& ctx, std::string_view key,
                                          std::string_view uploadId) const {
  Request req;
  req.method = "DELETE";
  req.key = fullKey(key);
  req.query = {{"uploadId", std::string(uploadId)}};
  auto resp = send(ctx, req);
  // One already gone has been aborted, or completed, by someone else.
  if (!resp && !resp.error().Is(core::ErrNotFound)) return core::Fail(resp.error());
  return {};
}

// Follows the pages to the end and returns all uploads under the prefix. An error on any page
// discards what was gathered before it.
core::Result<std::vector<MultipartUpload>> Client::ListMultipartUploads(const core::Context& ctx) const {
  std::vector<MultipartUpload> out;
  std::string keyMarker;
  std::string idMarker;
  for (;;) {
    Request req;
    req.query = {{"uploads", ""}, {"prefix", target_.prefix}};
    if (!keyMarker.empty()) req.query.emplace_back("key-marker", keyMarker);
    if (!idMarker.empty()) req.query.emplace_back("upload-id-marker", idMarker);
    req.cap = kListBodyCap;
    auto resp = send(ctx, req);
    if (!resp) return core::Fail(resp.error());
    for (std::string_view entry : xml::Elements(resp->body, "Upload")) {
      MultipartUpload u;
      u.key = xml::Text(entry, "Key").value_or("");
      if (!core::HasPrefix(u.key, target_.prefix)) continue;
      u.key.erase(0, target_.prefix.size());
      u.uploadId = xml::Text(entry, "UploadId").value_or("");
      u.initiated = core::ParseRFC3339(xml::Text(entry, "Initiated").value_or("")).value_or(0);
      out.push_back(std::move(u));
    }
    if (xml::Text(resp->body, "IsTruncated").value_or("") != "true") return out;
    const std::string nextKey = xml::Text(resp->body, "NextKeyMarker").value_or("");
    const std::string nextId = xml::Text(resp->body, "NextUploadIdMarker").value_or("");
    // A truncated page must move at least one marker, or the same page would be requested forever.
    // On the first round both are empty, so an answer that gives no next markers also ends here.
    if (nextKey == keyMarker && nextId == idMarker) {
      return core::Fail(core::Upstream("S3 分片上传列表未结束却没有前进"));
    }
    keyMarker = nextKey;
    idMarker = nextId;
  }
}

// The key stays empty, so the request addresses the bucket itself. There is no body either, which
// makes send add the zero Content-Length.
core::Status Client::CreateBucket(const core::Context& ctx, bool objectLock) const {
  Request req;
  req.method = "PUT";
  if (objectLock) req.headers.emplace_back("x-amz-bucket-object-lock-enabled", "true");
  auto resp = send(ctx, req);
  if (!resp) return core::Fail(resp.error());
  return {};
}

// ---- Test ----

namespace {

class StringWriter : public core::Writer {
 public:
  explicit StringWriter(std::size_t cap) : cap_(cap) {}
  core::Status Write(std::string_view data) override {
    // Refuses a chunk that would pass the cap before storing any of it. TestTarget sets the cap to
    // the length it wrote, so a single extra byte ends the read.
    if (text.size() + data.size() > cap_) return core::Fail(core::Error("读回的内容比写入的长"));
    text.append(data);
    return {};
  }
  std::string text;

 private:
  std::size_t cap_;
};

}  // namespace

// Writes, reads back and deletes one small object. Every step starts as not ok and is marked ok
// only once it has succeeded; if the write fails, the other two are reported as not run.
std::vector<TestStep> TestTarget(const core::Context& ctx, const Client& client) {
  std::vector<TestStep> steps = {{"写入测试对象", false, ""}, {"读回测试对象", false, ""}, {"删除测试对象", false, ""}};
  std::random_device rd;
  // Four random bytes give eight hex digits, used in both key and content, so that runs are
  // unlikely to collide and stale data would show up as a difference.
  const std::string nonce = core::HexEncode(std::string{static_cast<char>(rd()), static_cast<char>(rd()),
                                                        static_cast<char>(rd()), static_cast<char>(rd())});
  const std::string key = ".pelora-test-" + nonce;
  const std::string body = "pelora-backup 目标测试 " + nonce + "\n";
  const auto notRun = [](TestStep& s) { s.message = "未执行：前一步失败"; };

  if (auto put = client.PutObject(ctx, key, body); !put) {
    steps[0].message = put.error().Text();
    notRun(steps[1]);
    notRun(steps[2]);
    return steps;
  }
  steps[0].ok = true;

  StringWriter back(body.size());
  if (auto got = client.GetObject(ctx, key, back); !got) {
    steps[1].message = got.error().Text();
  } else if (back.text != body) {
    steps[1].message = "读回的内容与写入的不同";
  } else {
    steps[1].ok = true;
  }
  // The object is removed even when reading it back failed.
  if (auto del = client.DeleteObject(ctx, key); !del) {
    steps[2].message = del.error().Text();
  } else {
    steps[2].ok = true;
  }
  return steps;
}

}  // namespace pelora::s3
