// A small S3 client: the object operations an offsite copy needs, on the
// one libcurl wrapper (curl::Easy), signed with our own SigV4 (sigv4.h).
//
// A Client is made once per target and is immutable afterwards: every
// operation is a const method with an Easy of its own, so one Client may
// serve any number of threads at once. Every call takes a core::Context and
// stops within moments when it ends.
//
// Keys passed to the operations are relative to the target's prefix, and
// listings answer with keys relative to it, so a caller never sees the
// prefix. Bodies of uploads are streamed from the file as they are sent;
// nothing holds a whole object or part in memory.
//
// Errors: a server's refusal becomes an error whose text is Chinese and
// keeps S3's code where it helps ("访问密钥或私有密钥不正确
// (SignatureDoesNotMatch)"), with one of the fixed identities below where a
// caller must tell the case apart, and the kinds of core/error.h. The
// secret key is never part of any text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "curl/easy.h"
#include "s3/sigv4.h"

namespace pelora::s3 {

// How the bucket is named in a request. Path: http://host/bucket/key (the
// default of MinIO and Ceph). Virtual-hosted: http://bucket.host/key (the
// only one Aliyun OSS and Tencent COS accept).
enum class Addressing { kPath, kVirtual };

struct Target {
  std::string endpoint;  // "http://host[:port]" or "https://…"; no path
  std::string region;    // the signing region; "us-east-1" when empty
  std::string bucket;
  std::string prefix;  // a folder inside the bucket ("a/b" and "a/b/" alike); empty: the root
  std::string accessKey;
  std::string secretKey;
  Addressing addressing = Addressing::kPath;
};

// ---- fixed errors (each also of the core kind named) ----
inline const core::Error ErrNoSuchKey = core::Error::Sentinel("对象不存在", core::ErrNotFound);
inline const core::Error ErrNoSuchBucket = core::Error::Sentinel("存储桶不存在", core::ErrNotFound);
// Wrong access key or secret key (InvalidAccessKeyId, SignatureDoesNotMatch).
inline const core::Error ErrBadCredentials = core::Error::Sentinel("访问密钥或私有密钥不正确", core::ErrInvalid);
inline const core::Error ErrAccessDenied = core::Error::Sentinel("没有权限", core::ErrInvalid);
// A delete or overwrite refused because of the object's lock (retention or
// legal hold): expected for locked copies, not a fault of the target.
inline const core::Error ErrObjectLocked = core::Error::Sentinel("对象处于对象锁定保护期内", core::ErrConflict);
// A part number uploaded again where the server refuses to overwrite parts
// (Aliyun OSS: PartAlreadyExist).
inline const core::Error ErrPartExists = core::Error::Sentinel("分片已存在", core::ErrConflict);
// The endpoint could not be reached (connection refused, name unknown,
// timed out before an answer).
inline const core::Error ErrUnreachable = core::Error::Sentinel("无法连接", core::ErrUpstream);

// What an S3 error body says.
struct ErrorBody {
  std::string code;     // "NoSuchKey"; empty when the body is no S3 error
  std::string message;  // the server's own words
};
ErrorBody ParseErrorBody(std::string_view body);
// The error a refusal means to a user: a Chinese text for the common codes,
// the code kept where it helps, the identity and kind set. `status` is the
// HTTP status; `code` may be empty (HEAD answers have no body).
core::Error DescribeRefusal(const Target& target, long status, const ErrorBody& body);

struct ObjectInfo {
  std::string key;  // relative to the target's prefix
  std::int64_t size = 0;
  std::int64_t lastModified = 0;  // Unix seconds
  std::string etag;               // as the server gave it, quotes removed
  std::string versionId;          // empty unless the bucket keeps versions
  std::map<std::string, std::string> metadata;  // x-amz-meta-NAME, by lower-case NAME
};

struct ListPage {
  std::vector<ObjectInfo> objects;  // key, size, lastModified, etag
  std::string nextToken;            // pass on for the next page; empty after the last
};

struct MultipartUpload {
  std::string key;  // relative to the target's prefix
  std::string uploadId;
  std::int64_t initiated = 0;  // Unix seconds
};

enum class LockMode { kNone, kGovernance, kCompliance };

struct PutOptions {
  std::map<std::string, std::string> metadata;  // sent as x-amz-meta-NAME (NAME lower-case ASCII)
  LockMode lockMode = LockMode::kNone;
  std::int64_t retainUntil = 0;  // Unix seconds; with a lock mode
};

// `length` bytes of the file at `path` from `offset`.
struct FileRange {
  std::string path;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

// A part as CompleteMultipartUpload wants it.
struct CompletedPart {
  int number = 0;
  std::string etag;
};

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = -1;  // -1: to the end
};

struct ClientOptions {
  // The bound of each connection (TCP and TLS).
  std::chrono::milliseconds connectTimeout{15000};
  // Called on every Easy before it runs, e.g. to pin addresses
  // (AddResolve) or to set the outbound address guard.
  std::function<void(curl::Easy&)> prepare;
  // Sees (and may change) the headers of every request just before it is
  // signed; for tests that count or spoil them.
  std::function<void(std::string_view method, std::string_view target, Params& headers)> beforeSign;
};

class Client {
 public:
  // Checks the target (endpoint form, bucket name, keys present).
  static core::Result<Client> Make(Target target, ClientOptions options = {});

  const Target& target() const { return target_; }

  // The request URL and Host header of `key` (relative to the prefix;
  // empty: the bucket itself) with `query`, as the addressing style wants.
  struct Address {
    std::string url;
    std::string host;
    std::string path;  // encoded, as signed
  };
  Address AddressOf(std::string_view key, const Params& query) const;

  // ---- objects ----

  // Uploads a file range as one object, with Content-MD5 (the range is read
  // once for it, then again as it is sent). The metadata "sha256" is set to
  // the range's SHA-256 unless `options` already has one. Returns the
  // object's version id (empty without versioning). `sent`, when set, is
  // told the bytes sent so far.
  core::Result<std::string> PutObject(const core::Context& ctx, std::string_view key, const FileRange& file,
                                      const PutOptions& options = {},
                                      const std::function<void(std::int64_t)>& sent = nullptr) const;
  // The same for a small body held in memory.
  core::Result<std::string> PutObject(const core::Context& ctx, std::string_view key, std::string body,
                                      const PutOptions& options = {}) const;
  // ErrNoSuchKey when there is no such object.
  core::Result<ObjectInfo> HeadObject(const core::Context& ctx, std::string_view key) const;
  // Streams the object (or the range of it) to `out` as it arrives.
  core::Status GetObject(const core::Context& ctx, std::string_view key, core::Writer& out,
                         std::optional<ByteRange> range = std::nullopt) const;
  // Deletes the object, or one version of it. A refusal because of object
  // lock is ErrObjectLocked. Deleting a missing object succeeds, as in S3.
  core::Status DeleteObject(const core::Context& ctx, std::string_view key, std::string_view versionId = {}) const;
  // One page (up to `maxKeys`) of the objects under `prefix` (relative to
  // the target's prefix), in key order.
  core::Result<ListPage> ListObjects(const core::Context& ctx, std::string_view prefix, std::string_view token,
                                     int maxKeys = 1000) const;

  // ---- multipart ----

  core::Result<std::string> CreateMultipartUpload(const core::Context& ctx, std::string_view key,
                                                  const PutOptions& options = {}) const;
  // Uploads part `number` (1 to 10000) from the file range with Content-MD5,
  // streamed like PutObject; returns its ETag. `sent`, when set, is told the
  // bytes sent so far of this part.
  core::Result<std::string> UploadPart(const core::Context& ctx, std::string_view key, std::string_view uploadId,
                                       int number, const FileRange& file,
                                       const std::function<void(std::int64_t)>& sent = nullptr) const;
  // Joins the parts. The answer's ETag is not relied on: some servers leave
  // it empty. Returns the object's version id (empty without versioning).
  core::Result<std::string> CompleteMultipartUpload(const core::Context& ctx, std::string_view key,
                                                    std::string_view uploadId,
                                                    const std::vector<CompletedPart>& parts) const;
  core::Status AbortMultipartUpload(const core::Context& ctx, std::string_view key, std::string_view uploadId) const;
  // Every unfinished upload under the target's prefix (all pages), so that
  // abandoned ones can be found and aborted.
  core::Result<std::vector<MultipartUpload>> ListMultipartUploads(const core::Context& ctx) const;

  // ---- buckets ----

  // Creates the target's bucket, with object lock enabled when asked (which
  // also turns on versioning). For set-up and tests.
  core::Status CreateBucket(const core::Context& ctx, bool objectLock = false) const;

 private:
  struct Request;
  struct Response;
  Client(Target target, ClientOptions options);
  std::string fullKey(std::string_view key) const;
  Address addressOfFull(std::string_view fullKey, const Params& query) const;
  core::Result<Response> send(const core::Context& ctx, Request& req) const;
  core::Result<std::string> putFrom(const core::Context& ctx, Request& req, const FileRange& file,
                                    const std::function<void(std::int64_t)>& sent) const;

  // Fixed at construction.
  Target target_;
  ClientOptions options_;
  std::string scheme_;  // "http" or "https"
  std::string host_;    // the endpoint's host[:port]
};

// One step of TestTarget: its name in Chinese, whether it worked, and the error's
// text when it did not (or why it did not run).
struct TestStep {
  std::string name;
  bool ok = false;
  std::string message;
};

// Proves a target usable, as the "test target" button does: writes a small
// object under the prefix, reads it back and compares, deletes it. Always
// three steps; a step after a failed one is reported as not run.
std::vector<TestStep> TestTarget(const core::Context& ctx, const Client& client);

}  // namespace pelora::s3
