// Offsite copies of archives in S3-compatible buckets: the keys they get,
// the checks of a target's settings, the upload of one copy, remote
// retention and fetching a copy back into the backup folder.
//
// Key layout: <target prefix>/<instance>/<path relative to the backup
// folder>, so a bucket mirrors the local folders, and each instance of the
// service writes below a folder of its own (Settings::OffsitePrefix, the
// host name by default). Instances sharing a bucket never touch each
// other's keys; a copy can be fetched back by any of them, to the relative
// path its key names.
//
// Everything here is safe from any thread; the functions that take a
// Context do network I/O and stop within moments when it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "s3/client.h"
#include "s3/upload.h"
#include "store/records.h"

namespace pelora::offsite {

// The host name as a folder name (backup::Slug), "pelora" when it has none.
std::string DefaultInstancePrefix();
// An instance folder: 1 to 64 of ASCII letters, digits, ".", "_" and "-",
// not "." or "..". Errors are ErrInvalid, in Chinese.
core::Status CheckInstancePrefix(std::string_view prefix);

// "<instance>/<rel>" for the archive at `rel` (relative to the backup
// folder, "/" separated).
std::string KeyFor(std::string_view instance, std::string_view rel);
// The relative path a key is fetched back to: the key less its first
// folder. Refused (ErrInvalid) when nothing is left or an element is "",
// "." or "..".
core::Result<std::string> RelOfKey(std::string_view key);

// A target as the form sends it, checked and normalised: name (1 to 64
// characters), endpoint (http or https, host and optional port, no path),
// region, bucket (3 to 63 of a-z, 0-9, "." and "-"), prefix (no leading or
// trailing "/", no empty, "." or ".." element), access key, addressing
// ("path" or "virtual"; empty: "path"), part size (5 to 5120 MiB; 0: 16),
// lock days (0 to 36500) and mode ("COMPLIANCE" or "GOVERNANCE"; empty:
// "COMPLIANCE"). The secret is checked by the caller (required for a new
// target). Errors are ErrInvalid, in Chinese.
core::Status NormalizeTarget(store::OffsiteTarget& t);

// The S3 client's view of a stored target with its opened secret.
s3::Target ToS3(const store::OffsiteTarget& t, std::string secretKey);

// Uploads the archive at `path` as `key`: multipart with the target's part
// size above one part, the file's SHA-256 in the metadata, object lock for
// the target's days when it has any (from `now`). `progress` sees the bytes
// sent so far.
core::Result<s3::UploadResult> UploadCopy(const core::Context& ctx, const s3::Client& client,
                                          const store::OffsiteTarget& target, std::string_view key,
                                          const std::string& path, std::int64_t now,
                                          std::function<void(std::int64_t)> progress);

// Remote retention of the object whose copy `key` just went up: its
// archives in the same remote folder (same archive form, before-restore
// copies left out), newest first by name, beyond `keep` are deleted (by
// version where the bucket keeps versions). A copy still under object lock
// stays and is named in `Locked`; `keep` <= 0 keeps everything.
struct RetentionResult {
  std::vector<std::string> Deleted;
  std::vector<std::string> Locked;
};
core::Result<RetentionResult> PruneRemote(const core::Context& ctx, const s3::Client& client, std::string_view key,
                                          int keep);

// Downloads `key` into `dest` (a full path whose folder exists or is
// made): through a ".partial-" file in that folder, its SHA-256 checked
// against the object's "sha256" metadata (when it has one), synced, then
// renamed into place. Refuses (ErrConflict) when `dest` exists. `progress`
// sees the bytes received and the object's size.
core::Status FetchCopy(const core::Context& ctx, const s3::Client& client, std::string_view key,
                       const std::string& dest, std::function<void(std::int64_t got, std::int64_t size)> progress);

}  // namespace pelora::offsite
