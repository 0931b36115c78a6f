// Uploading a whole file to S3: one PUT when it fits in one part, else a
// multipart upload with parts sent in parallel, each streamed from the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "s3/client.h"

namespace pelora::s3 {

// S3's limits on parts.
inline constexpr std::int64_t kMinPartSize = 5LL << 20;
inline constexpr std::int64_t kMaxPartSize = 5LL << 30;
inline constexpr int kMaxParts = 10000;

struct PartPlan {
  bool multipart = false;
  std::int64_t partSize = 0;  // every part but the last has this size
  int parts = 1;
};

// How a file of `size` bytes is cut: one PUT up to `partSize`, else parts
// of `partSize`, raised only as far as needed to stay within `maxParts`.
// Fails when a part would outgrow S3's 5 GiB.
core::Result<PartPlan> PlanParts(std::int64_t size, std::int64_t partSize, int maxParts = kMaxParts);

struct UploadOptions {
  std::int64_t partSize = 16LL << 20;  // at least kMinPartSize
  int maxParts = kMaxParts;
  int parallel = 4;  // parts in flight at once, each on a thread and connection of its own
  // Tries of each part (and of a single PUT) when the server or the
  // connection failed; the wait before the next try starts at `backoff` and
  // doubles.
  int attempts = 4;
  std::chrono::milliseconds backoff{500};
  // Fresh multipart uploads started after a server refused to overwrite a
  // part (Aliyun OSS after a lost answer): a blind retry cannot succeed.
  int restarts = 2;
  // Metadata and object lock. The metadata "sha256" is the file's SHA-256:
  // computed here when missing (one extra read of the file for a multipart
  // upload, whose metadata must be known before the first part).
  PutOptions put;
  // Told the bytes sent so far, from the upload's threads one call at a
  // time. The count steps back when a part is sent again.
  std::function<void(std::int64_t sent)> progress;
};

struct UploadResult {
  std::int64_t size = 0;
  PartPlan plan;
  std::string sha256;     // hex, as stored in the metadata
  std::string versionId;  // empty without versioning
  int retries = 0;        // part tries beyond the first
  int restarts = 0;       // fresh multipart uploads
};

// Uploads the file at `path` as `key` and confirms the stored size with a
// HEAD. An upload that fails for good is aborted, so that no parts are left
// behind; a cancelled context stops it within moments (and aborts it too).
// Memory stays flat whatever the file's size: each part streams from the
// file and only its digest pass holds a small buffer.
core::Result<UploadResult> UploadFile(const core::Context& ctx, const Client& client, std::string_view key,
                                      const std::string& path, const UploadOptions& options = {});

}  // namespace pelora::s3
