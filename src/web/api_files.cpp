// The backup-folder browser's endpoints: list, download, check and delete.
// A Browser is made per request from the current settings, so a changed
// backup folder applies at once; it confines every path to the folder.
//
// Downloads answer byte ranges (a single "bytes=" range, with If-Range
// against a strong entity tag), because a multi-gigabyte archive fetched over
// a slow link has to be resumable.

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>

#include "backup/verify.h"
#include "core/strings.h"
#include "files/files.h"
#include "web/api.h"
#include "web/api_handlers.h"

namespace pelora::web::endpoints {

namespace {

constexpr auto kVerifyTimeout = std::chrono::minutes(30);

files::Browser browser(const Api& api) { return files::NewWithData(api.eng.DestRoot(), api.eng.DataDir()); }

// The refusals of the browser are the client's fault (400, by statusFor);
// an error of no kind is a file that is not there or could not be read,
// which the client is told as 404.
void writeFileErr(Response& res, const core::Error& err) { writeError(res, err, 404); }

// The "path" query parameter, checked. An error answer was written when it
// returns nullopt.
std::optional<files::Rel> relParam(const Request& req, Response& res, bool needFile) {
  auto rel = files::ParseRel(req.Query("path").value_or(""));
  if (!rel) {
    writeError(res, rel.error());
    return std::nullopt;
  }
  if (needFile && rel->Empty()) {
    writeError(res, core::Invalid("缺少文件路径"));
    return std::nullopt;
  }
  return std::move(*rel);
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

// What a Range header asks of a file of `size` bytes: nullopt to send the
// whole file (no header, or one we do not serve: another unit, several
// ranges, bad syntax, which a server may ignore), an empty range when it
// cannot be satisfied (416), else the one range.
std::optional<std::optional<ByteRange>> parseRange(std::string_view header, std::int64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size() || core::ToLower(header.substr(0, kUnit.size())) != kUnit) return std::nullopt;
  std::string_view spec = core::TrimSpace(header.substr(kUnit.size()));
  if (spec.find(',') != spec.npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == spec.npos) return std::nullopt;
  std::string_view first = core::TrimSpace(spec.substr(0, dash));
  std::string_view last = core::TrimSpace(spec.substr(dash + 1));
  auto number = [](std::string_view s) -> std::optional<std::int64_t> {
    if (s.empty() || s.find_first_not_of("0123456789") != s.npos) return std::nullopt;
    return core::ParseInt(s);
  };
  const auto unsatisfiable = std::make_optional(std::optional<ByteRange>{});
  if (first.empty()) {  // "-n": the last n bytes
    auto n = number(last);
    if (!n) return std::nullopt;
    if (*n == 0 || size == 0) return unsatisfiable;
    const std::int64_t len = std::min(*n, size);
    return ByteRange{size - len, len};
  }
  auto start = number(first);
  if (!start) return std::nullopt;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = number(last);
    if (!e || *e < *start) return std::nullopt;
    end = std::min(*e, size - 1);
  }
  if (*start >= size) return unsatisfiable;
  return ByteRange{*start, end - *start + 1};
}

// A strong tag from what changes when the file does: its identity, size and
// modification time to the nanosecond.
std::string entityTag(const struct stat& st) {
  return fmt::format("\"{:x}-{:x}-{:x}-{:x}\"", static_cast<std::uint64_t>(st.st_dev),
                     static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
                         static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
}

}  // namespace

void listFiles(const Api& api, Request& req, Response& res) {
  auto rel = relParam(req, res, false);
  if (!rel) return;
  auto listing = browser(api).List(*rel);
  if (!listing) return writeFileErr(res, listing.error());
  core::OrderedJson out = listing->ToJson();
  // Where each archive of this folder has been copied offsite.
  const std::string root = api.eng.DestRoot();
  std::vector<std::string> paths;
  for (const auto& e : listing->Entries) {
    if (!e.IsDir) paths.push_back(root + "/" + e.Path);
  }
  const auto copies = paths.empty() ? std::map<std::string, std::vector<store::OffsiteCopy>>{}
                                    : api.eng.OffsiteCopiesByPath(paths);
  std::map<std::int64_t, std::string> names;
  if (!copies.empty()) {
    if (auto targets = api.eng.OffsiteTargets()) {
      for (const auto& t : *targets) names[t.ID] = t.Name;
    }
  }
  for (auto& e : out["entries"]) {
    if (e["isDir"].get<bool>()) continue;
    core::OrderedJson states = core::OrderedJson::array();
    if (auto it = copies.find(root + "/" + e["path"].get<std::string>()); it != copies.end()) {
      for (const auto& c : it->second) {
        core::OrderedJson s = core::OrderedJson::object();
        s["targetId"] = c.TargetID;
        s["targetName"] = names[c.TargetID];
        s["state"] = c.State;
        s["key"] = c.Key;
        if (!c.Error.empty()) s["error"] = c.Error;
        if (c.Bytes > 0) s["bytes"] = c.Bytes;
        states.push_back(std::move(s));
      }
    }
    e["offsite"] = std::move(states);
  }
  writeJSON(res, 200, out);
}

void downloadFile(const Api& api, Request& req, Response& res) {
  auto rel = relParam(req, res, true);
  if (!rel) return;
  auto opened = browser(api).Open(*rel);
  if (!opened) return writeFileErr(res, opened.error());
  const std::int64_t size = opened->Size;

  std::string etag;
  if (struct stat st{}; ::fstat(opened->Stream.Fd(), &st) == 0) etag = entityTag(st);
  if (!etag.empty()) res.Set("ETag", etag);
  res.Set("Accept-Ranges", "bytes");
  res.Set("X-Content-Type-Options", "nosniff");

  ByteRange range{0, size};
  bool partial = false;
  // A resumed download names the version it holds; another version is sent whole.
  const std::string ifRange = req.Header("If-Range");
  if (req.HasHeader("Range") && (!req.HasHeader("If-Range") || (!etag.empty() && ifRange == etag))) {
    if (auto asked = parseRange(req.Header("Range"), size)) {
      if (!*asked) {
        res.Set("Content-Range", fmt::format("bytes */{}", size));
        // A range the file cannot satisfy is HTTP's own refusal, not an error of any module.
        return writeErr(res, 416, "请求的下载范围无效");
      }
      range = **asked;
      partial = true;
    }
  }

  res.status = partial ? 206 : 200;
  res.Set("Content-Type", "application/octet-stream");
  res.Set("Content-Disposition", files::contentDisposition(opened->Name));
  res.Set("Content-Length", std::to_string(range.length));
  if (partial) {
    res.Set("Content-Range", fmt::format("bytes {}-{}/{}", range.start, range.start + range.length - 1, size));
  }
  auto body = std::make_shared<FileBody>();
  body->fd = opened->Stream.Release();
  body->offset = range.start;
  body->length = range.length;
  res.file = std::move(body);
}

void verifyFile(const Api& api, Request& req, Response& res) {
  auto rel = relParam(req, res, true);
  if (!rel) return;
  auto path = browser(api).Path(*rel);
  if (!path) return writeFileErr(res, path.error());
  const std::string kind = core::HasSuffix(*path, ".sql.gz") ? "database" : "site";
  const auto started = std::chrono::steady_clock::now();
  backup::VerifyReport report = backup::VerifyFull(ctxTimeout(req, kVerifyTimeout), *path, kind);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!report.status) return writeJSON(res, 200, core::OrderedJson{{"ok", false}, {"message", report.status.error().Text()}});
  core::OrderedJson j = core::OrderedJson::object();
  j["ok"] = true;
  j["entries"] = report.Entries;
  j["rawBytes"] = report.Bytes;
  j["durationMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  writeJSON(res, 200, j);
}

void deleteFile(const Api& api, Request& req, Response& res) {
  auto rel = relParam(req, res, true);
  if (!rel) return;
  if (auto ok = browser(api).Remove(*rel); !ok) return writeFileErr(res, ok.error());
  // The overview's size summary no longer holds.
  api.eng.InvalidateUsage();
  writeOK(res);
}

}  // namespace pelora::web::endpoints
