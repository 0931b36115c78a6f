// Offsite copies: keys, target checks, upload, remote retention, fetch-back.
#include "offsite/offsite.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>

#include "backup/names.h"
#include "backup/retention.h"
#include "core/fsutil.h"
#include "core/strings.h"

namespace pelora::offsite {

namespace {

// Names remote copies of archives, checks a bucket target's settings and moves archives to and
// from the bucket. NormalizeTarget fills in the target that ToS3 and UploadCopy then read without
// checking it again. On the way out, KeyFor builds a key, UploadCopy sends the file under it, and
// PruneRemote takes that same key to find the older archives beside it. On the way back, RelOfKey
// turns a key into a relative path and FetchCopy downloads through HashingFileWriter into a
// temporary file, which gets its final name once size and hash agree.
bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Whether every "/"-separated element of `path` is a real name.
bool cleanElements(std::string_view path) {
  // A leading, trailing or doubled "/" shows up as an empty element, so "a//b" is refused just
  // like "a/../b".
  for (const auto& part : core::Split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// Two lowercase digits per byte, high half first: 0xAF gives "af". FetchCopy compares this text
// exactly with the stored checksum, so the letter case matters.
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

// Writes what arrives to a file, hashing it on the way.
class HashingFileWriter : public core::Writer {
 public:
  // Borrows `fd` and does not close it; FetchCopy's Cleanup does. `path` serves error messages.
  HashingFileWriter(int fd, std::string path, std::function<void(std::int64_t)> progress)
      : fd_(fd), path_(std::move(path)), progress_(std::move(progress)), md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  core::Status Write(std::string_view data) override {
    // The whole chunk is hashed first, because the loop below eats `data` from the front as it
    // writes.
    EVP_DigestUpdate(md_.get(), data.data(), data.size());
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // A signal may interrupt the write before any byte is taken; the same bytes are then tried
        // again. A short write just moves on to what remains.
        if (errno == EINTR) continue;
        return core::Fail(core::PathError("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += n;
    }
    if (progress_) progress_(written_);
    return {};
  }
  // Finishes the hash context, which is not started again: call it once, after the last Write.
  std::string Digest() {
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), sum, &len);
    return hex(sum, len);
  }
  std::int64_t Written() const { return written_; }

 private:
  int fd_;
  std::string path_;
  std::function<void(std::int64_t)> progress_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
  std::int64_t written_ = 0;
};

}  // namespace

std::string DefaultInstancePrefix() {
  // Zeroed and one byte longer than what gethostname may fill, so the name is terminated even when
  // it is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "pelora";
  std::string slug = backup::Slug(host);
  std::string out;
  // Works byte by byte, so a character of several bytes that Slug leaves in becomes several
  // dashes. With the fallback and the cut to 64 below, the result passes CheckInstancePrefix.
  for (char c : slug) out += isNameChar(c) ? c : '-';
  if (out.empty() || out == "." || out == "..") return "pelora";
  return out.substr(0, 64);
}

core::Status CheckInstancePrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.size() > 64 || prefix == "." || prefix == ".." ||
      !std::all_of(prefix.begin(), prefix.end(), isNameChar)) {
    return core::Fail(core::Invalid("本机目录只能由 1-64 个英文字母、数字、点、下划线和短横线组成"));
  }
  return {};
}

// The target's own prefix is not part of the key; ToS3 hands it to the client separately. "web1"
// and "db/a.zip" give "web1/db/a.zip".
std::string KeyFor(std::string_view instance, std::string_view rel) {
  return std::string(instance) + "/" + std::string(rel);
}

core::Result<std::string> RelOfKey(std::string_view key) {
  const auto slash = key.find('/');
  // The whole key is tested, the instance folder included. "web1/" fails on its empty last element
  // and "web1/../x" on "..", so the returned path cannot climb out of the folder it is joined to.
  if (slash == std::string_view::npos || !cleanElements(key)) {
    return core::Fail(core::Invalid(fmt::format("对象名不是本服务的备份副本: {}", core::Quote(key))));
  }
  return std::string(key.substr(slash + 1));
}

// Works in place, and trims before it checks so that the limits apply to what is stored. A refusal
// leaves the changes made so far in `t`.
core::Status NormalizeTarget(store::OffsiteTarget& t) {
  auto refuse = [](std::string text) { return core::Fail(core::Invalid(std::move(text))); };
  t.Name = core::TrimSpace(t.Name);
  t.Endpoint = core::TrimSpace(t.Endpoint);
  t.Region = core::TrimSpace(t.Region);
  t.Bucket = core::TrimSpace(t.Bucket);
  t.Prefix = core::TrimSpace(t.Prefix);
  t.AccessKey = core::TrimSpace(t.AccessKey);
  while (!t.Endpoint.empty() && t.Endpoint.back() == '/') t.Endpoint.pop_back();
  while (!t.Prefix.empty() && t.Prefix.front() == '/') t.Prefix.erase(0, 1);
  while (!t.Prefix.empty() && t.Prefix.back() == '/') t.Prefix.pop_back();
  if (t.Name.empty()) return refuse("请填写名称");
  if (core::RuneCount(t.Name) > 64) return refuse("名称不能超过 64 个字符");
  if (!core::HasPrefix(t.Endpoint, "http://") && !core::HasPrefix(t.Endpoint, "https://")) {
    return refuse("服务地址必须以 http:// 或 https:// 开头");
  }
  if (t.Endpoint.find('/', t.Endpoint.find("//") + 2) != std::string::npos || t.Endpoint.find_first_of(" ?#@") !=
                                                                                    std::string::npos) {
    return refuse("服务地址只能包含主机名和端口，例如 https://s3.example.com");
  }
  const bool bucketOK = t.Bucket.size() >= 3 && t.Bucket.size() <= 63 &&
                        std::all_of(t.Bucket.begin(), t.Bucket.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
                        });
  if (!bucketOK) return refuse("存储桶名称应为 3-63 个小写字母、数字、点或短横线");
  // An empty prefix is allowed and must skip cleanElements, which is meant for paths with at least
  // one element.
  if (!t.Prefix.empty() && (!cleanElements(t.Prefix) || t.Prefix.find_first_of("\\\r\n") != std::string::npos)) {
    return refuse("前缀不能含有空的、\".\" 或 \"..\" 的目录");
  }
  if (t.AccessKey.empty()) return refuse("请填写 Access Key");
  // Defaults are written into the record before the check, so later readers meet one of the two
  // words, not an empty text.
  if (t.Addressing.empty()) t.Addressing = "path";
  if (t.Addressing != "path" && t.Addressing != "virtual") return refuse("寻址方式只能是 path 或 virtual");
  if (t.PartSizeMiB == 0) t.PartSizeMiB = 16;
  if (t.PartSizeMiB < 5 || t.PartSizeMiB > 5120) return refuse("分片大小必须在 5-5120 MiB 之间");
  if (t.LockDays < 0 || t.LockDays > 36500) return refuse("对象锁定天数必须在 0-36500 之间");
  // Filled in even when LockDays is 0; UploadCopy looks at the mode when there are days to lock.
  if (t.LockMode.empty()) t.LockMode = "COMPLIANCE";
  if (t.LockMode != "COMPLIANCE" && t.LockMode != "GOVERNANCE") return refuse("锁定模式只能是 COMPLIANCE 或 GOVERNANCE");
  return {};
}

s3::Target ToS3(const store::OffsiteTarget& t, std::string secretKey) {
  s3::Target out;
  out.endpoint = t.Endpoint;
  out.region = t.Region;
  out.bucket = t.Bucket;
  out.prefix = t.Prefix;
  out.accessKey = t.AccessKey;
  out.secretKey = std::move(secretKey);
  out.addressing = t.Addressing == "virtual" ? s3::Addressing::kVirtual : s3::Addressing::kPath;
  return out;
}

core::Result<s3::UploadResult> UploadCopy(const core::Context& ctx, const s3::Client& client,
                                          const store::OffsiteTarget& target, std::string_view key,
                                          const std::string& path, std::int64_t now,
                                          std::function<void(std::int64_t)> progress) {
  s3::UploadOptions options;
  // Widened before the shift: 16 MiB is 16777216 bytes, but the largest allowed size, 5120 MiB, is
  // 5368709120 and does not fit in 32 bits.
  options.partSize = static_cast<std::int64_t>(target.PartSizeMiB) << 20;
  options.progress = std::move(progress);
  if (target.LockDays > 0) {
    options.put.lockMode = target.LockMode == "GOVERNANCE" ? s3::LockMode::kGovernance : s3::LockMode::kCompliance;
    // Days become seconds added to `now`: 7 days add 604800. The upper limit of 36500 days is
    // 3153600000 seconds, again too many for a 32-bit int.
    options.put.retainUntil = now + static_cast<std::int64_t>(target.LockDays) * 86400;
  }
  return s3::UploadFile(ctx, client, key, path, options);
}

core::Result<RetentionResult> PruneRemote(const core::Context& ctx, const s3::Client& client, std::string_view key,
                                          int keep) {
  RetentionResult out;
  // Returns before any request, and keeps a negative `keep` from turning into a huge index in the
  // deletion loop.
  if (keep <= 0) return out;
  const auto slash = key.rfind('/');
  // Keeps the trailing slash, so "web1/db/a.zip" gives "web1/db/", which does not match keys below
  // "web1/db2/". A key without a slash gives an empty folder.
  const std::string folder(key.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
  const auto form = backup::archiveFormOf(backup::baseName(std::string(key)));
  std::vector<std::string> names;
  std::string token;
  do {
    auto page = client.ListObjects(ctx, folder, token);
    // A failed page ends the run before anything is deleted: with a partial list, the newest names
    // could not be told from the rest.
    if (!page) return core::Fail(page.error());
    for (const auto& o : page->objects) {
      std::string_view rest(o.key);
      if (!core::HasPrefix(rest, folder)) continue;
      rest.remove_prefix(folder.size());
      if (rest.empty() || rest.find('/') != std::string_view::npos) continue;  // a deeper folder
      // Before-restore copies are not deleted, and they do not use up places in `keep` either.
      if (rest.find(backup::kBeforeRestoreMarker) != std::string_view::npos) continue;
      const auto f = backup::archiveFormOf(rest);
      // When the key's own name has no known archive form, no object passes this test and nothing
      // is deleted.
      if (!f || !form || f->Extension != form->Extension) continue;
      names.push_back(o.key);
    }
    token = page->nextToken;
  } while (!token.empty());
  // Archive names end in their time stamp: the newest sorts last.
  std::sort(names.begin(), names.end(), std::greater<>());
  // The first failure is remembered while the loop tries the remaining names, and is returned at
  // the end in place of the lists.
  std::optional<core::Error> failure;
  // With `keep` 3 and five names, indexes 3 and 4 go, the two oldest.
  for (std::size_t i = static_cast<std::size_t>(keep); i < names.size(); ++i) {
    if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());
    // Asked for the version id: in a versioned bucket, a delete without one only hides the object
    // behind a marker. An object that vanished since the listing is skipped.
    auto head = client.HeadObject(ctx, names[i]);
    if (!head && head.error().Is(s3::ErrNoSuchKey)) continue;
    core::Status st = head ? client.DeleteObject(ctx, names[i], head->versionId) : core::Status(core::Fail(head.error()));
    if (st) {
      out.Deleted.push_back(names[i]);
    } else if (st.error().Is(s3::ErrObjectLocked)) {
      out.Locked.push_back(names[i]);
    } else if (!failure) {
      failure = st.error();
    }
  }
  if (failure) return core::Fail(*failure);
  return out;
}

core::Status FetchCopy(const core::Context& ctx, const s3::Client& client, std::string_view key,
                       const std::string& dest, std::function<void(std::int64_t got, std::int64_t size)> progress) {
  struct stat st {};
  // lstat, so that even a dangling symbolic link counts as taken. This spares a pointless
  // download; the link call at the end decides if the name appears meanwhile.
  if (::lstat(dest.c_str(), &st) == 0) {
    return core::Fail(core::Conflict(fmt::format("本地已有这个文件: {}", dest)));
  }
  auto head = client.HeadObject(ctx, key);
  if (!head) return core::Fail(head.error());
  const std::string folder = dest.substr(0, dest.rfind('/'));
  if (auto made = core::MkdirAll(folder, 0750); !made) return core::Fail(made.error().Wrap("创建目录失败"));

  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Placed in the destination's folder because a hard link cannot cross file systems. O_EXCL
    // turns a name clash into EEXIST, and the loop draws another number.
    temp = fmt::format("{}/{}{}{}", folder, backup::kPartialPrefix, rng(), backup::kPartialSuffix);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return core::Fail(core::PathError("open", temp, errno));
  }
  if (fd < 0) return core::Fail(core::PathError("open", temp, EEXIST));
  // Runs on every return from here on, success included: once linked, the data lives on under
  // `dest` and only the temporary name goes. An `fd` of -1 means already closed.
  struct Cleanup {
    int& fd;
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, temp};

  const std::int64_t size = head->size;
  HashingFileWriter out(fd, temp, [&](std::int64_t got) {
    if (progress) progress(got, size);
  });
  if (auto got = client.GetObject(ctx, key, out); !got) return core::Fail(got.error());
  // Catches a short download even when the object carries no checksum to compare.
  if (out.Written() != size) {
    return core::Fail(core::Errorf("下载的大小（{} 字节）与远端对象（{} 字节）不一致", out.Written(), size));
  }
  const std::string sum = out.Digest();
  if (auto it = head->metadata.find("sha256"); it != head->metadata.end() && it->second != sum) {
    return core::Fail(core::Errorf("SHA-256 校验失败：远端记录 {}，下载得到 {}", it->second, sum));
  }
  // Synced before the link, so that the final name does not appear for data that a crash could
  // still lose.
  if (::fsync(fd) != 0) return core::Fail(core::PathError("sync", temp, errno));
  if (::close(fd) != 0) {
    // The descriptor is given up even when close reports an error; closing it again in Cleanup
    // could hit a file another thread has just opened under that number.
    fd = -1;
    return core::Fail(core::PathError("close", temp, errno));
  }
  fd = -1;
  // link refuses an existing name, where rename would replace it.
  if (::link(temp.c_str(), dest.c_str()) != 0) {
    if (errno == EEXIST) return core::Fail(core::Conflict(fmt::format("本地已有这个文件: {}", dest)));
    return core::Fail(core::PathError("link", dest, errno));
  }
  // Syncs the folder so the new name itself survives a crash. Best effort: the file is already in
  // place, so a failure here is not reported.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace pelora::offsite
