// Client of the BT panel (宝塔面板) HTTP API.
//
// Every call is a plain-HTTP request signed with the panel's API key by the
// panel's token scheme (see token.h). The service uses five things of the
// panel: a reachability check, the site and database lists, the order to back
// up one object followed by finding the archive the panel wrote, and the
// streaming download of that archive.
//
// HTTPS panels are refused before anything is sent (ErrPanelHTTPS): the client
// never trusts a self-signed certificate; such panels are served over SSH.
//
// A Panel is a small value (address, key, time limit). Its methods are const,
// hold no shared mutable state and may run concurrently from any threads; each
// request uses its own curl handle. Every request is bounded by the request
// time limit (60 s: connect, send and the whole body, downloads included) and
// by the caller's context: cancelling the context ends a call promptly with
// the context's error inside the call's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/io.h"
#include "core/json.h"

namespace pelora::bt {

// The panel refused the API key or the request signature.
inline const core::Error ErrPanelAuth = core::Error::Sentinel("面板 API 密钥校验失败");
// The panel address uses HTTPS, which API mode does not support.
inline const core::Error ErrPanelHTTPS = core::Error::Sentinel(
    "该面板端口启用了 HTTPS。为避免信任自签证书，API 模式不支持 HTTPS 面板，请改用 SSH 方式");

// One site of a listing. JSON: {"id","name","path"}.
struct Site {
  std::int64_t ID = 0;
  std::string Name;
  std::string Path;  // the site's folder on the server

  core::OrderedJson ToJson() const;
  bool operator==(const Site&) const = default;
};

// One database of a listing. JSON: {"id","name","type"}.
struct Database {
  std::int64_t ID = 0;
  std::string Name;
  std::string Type;  // the panel's type label, such as "MySQL"

  core::OrderedJson ToJson() const;
  bool operator==(const Database&) const = default;
};

class Panel {
 public:
  // The overall limit of one request, body included.
  static constexpr std::chrono::milliseconds kRequestTimeout{60'000};
  // Answers to POST requests are cut off silently beyond this many bytes.
  static constexpr std::size_t kMaxAnswerBytes = 32u << 20;

  // The normalised address: scheme, host and port, no trailing slash.
  const std::string& BaseURL() const { return baseURL_; }

  // Reachability: any non-empty answer counts as success.
  core::Status Ping(const core::Context& ctx) const;
  // First page only: at most 1000 sites / databases.
  core::Result<std::vector<Site>> ListSites(const core::Context& ctx) const;
  core::Result<std::vector<Database>> ListDatabases(const core::Context& ctx) const;

  // Asks the panel to back up one object now (kind "site" or "database";
  // `id` and `name` as in the panel's listing), then returns the path on the
  // panel host of the newest ".gz" archive in that object's backup folder.
  // The panel keeps the archive; nothing is deleted.
  core::Result<std::string> BackupItem(const core::Context& ctx, std::string_view kind, std::int64_t id,
                                       std::string_view name) const;

  // Streams the file at `remotePath` on the panel host into `w`, chunk by
  // chunk as it arrives (never held whole in memory). Returns the number of
  // bytes written. When `written` is given it is set, on success and on
  // failure alike, to the bytes that reached `w` (a broken-off download
  // reports "下载中断: ..." and the partial count there; the caller discards
  // the partial stream). A non-200 status writes nothing.
  core::Result<std::int64_t> Download(const core::Context& ctx, std::string_view remotePath, core::Writer& w,
                                      std::int64_t* written = nullptr) const;

  // Replaces the overall request limit. For tests, which cannot wait 60 s.
  void SetRequestTimeoutForTest(std::chrono::milliseconds limit) { timeout_ = limit; }

 private:
  friend Panel NewPanel(std::string_view address, std::string key);
  Panel(std::string baseURL, std::string key) : baseURL_(std::move(baseURL)), key_(std::move(key)) {}

  // A panel answer: its body (at most kMaxAnswerBytes) and, read once, its
  // JSON value or why it is not JSON.
  struct Answer {
    std::string body;
    core::Result<core::Json> json;
  };
  // Signed POST with the checks every call shares (scheme, status, key).
  core::Result<Answer> post(const core::Context& ctx, std::string_view path,
                                 std::vector<std::pair<std::string, std::string>> form) const;
  core::Result<std::string> newestArchive(const core::Context& ctx, std::string_view kind,
                                          std::string_view name) const;

  std::string baseURL_;
  std::string key_;  // used only to compute request tokens; never logged
  std::chrono::milliseconds timeout_ = kRequestTimeout;
};

// Trims white space and trailing "/" from `address` and puts "http://" in
// front when it has no scheme. The key is kept unchanged. Never fails: an
// unusable address fails at the first call.
Panel NewPanel(std::string_view address, std::string key);

}  // namespace pelora::bt
