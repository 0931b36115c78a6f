// The update checker: reads the maker's release feed, compares its version
// with the running one and picks the download that fits this machine. It
// never downloads or installs anything. The engine keeps the cached state,
// the schedule and the skipped version (engine/update.cpp).
//
// Pure functions apart from Checker::Fetch (network); safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "netguard/netguard.h"

namespace pelora::update {

// Neither a stored "update_feed" nor a built-in feed address is set: there
// is nothing to check against.
inline const core::Error ErrNoFeed = core::Error::Sentinel("没有设置更新源，无法检查更新");

// The built-in feed address, a build setting (PELORA_UPDATE_FEED_URL);
// empty unless the build sets one.
std::string_view BuiltinFeedURL();

// ---- Versions ----
// A version is 1 to 4 dot-separated non-negative decimal numbers, optionally
// followed by "-pre-release" and then "+build" ("1.2.3-rc1+abc"). A leading
// "v" makes it invalid.

// The numbers of a valid version; nullopt for an invalid one.
std::optional<std::vector<std::uint64_t>> numericParts(std::string_view v);
bool validVersion(std::string_view v);
// The pre-release text after the first "-" (build metadata removed first).
std::string suffix(std::string_view v);
// -1, 0 or 1. Invalid versions compare equal to anything; missing parts
// count as 0 (1.2 equals 1.2.0); a release outranks its pre-releases;
// pre-releases compare as plain byte strings (rc10 sorts before rc9).
int compare(std::string_view a, std::string_view b);
bool sameVersion(std::string_view a, std::string_view b);

// ---- The feed ----

struct Feed {
  std::string Version;
  std::string Notes;
  std::string URL;
  std::string PublishedAt;
  std::map<std::string, std::string> Artifacts;  // artifact key -> download address
};

// The largest feed read; a longer one is cut here and fails to parse.
inline constexpr std::size_t kMaxFeedBytes = 256 * 1024;
inline constexpr std::size_t kMaxVersionBytes = 64;

// Decodes a feed document strictly (an unknown key or a wrong type spoils
// the whole document), then checks the version ("更新源没有给出有效的版本号")
// and drops every artifact, and the page address, that fails the outbound
// address check. Decoding failures read "更新源返回的内容无法解析: %w".
core::Result<Feed> ParseFeed(std::string_view body);

// ---- The download for this machine ----

// What the choice rests on: the local identification's platform, package
// kind, install kind and architecture.
struct Machine {
  std::string Platform;
  std::string PackageKind;
  std::string Install;
  std::string Arch;
};

struct Artifact {
  std::string Key;
  std::string URL;
  std::string Label;  // the package kind shown with the download
};

// The artifact keys tried for `m`, best first (repeats possible).
std::vector<std::string> artifactKeys(const Machine& m);
// The first of those keys present in `artifacts`, with its label.
std::optional<Artifact> artifactFor(const Machine& m, const std::map<std::string, std::string>& artifacts);
// The same for the machine this service runs on.
std::optional<Artifact> artifactForHost(const std::map<std::string, std::string>& artifacts);
// This machine's facts as the choice reads them.
Machine HostMachine();

// ---- Status ----

struct Status {
  std::string Current;
  std::string Latest;
  bool Available = false;
  bool Skipped = false;
  std::string Notes;
  std::string URL;
  std::string Download;
  std::string Package;
  std::string CheckedAt;  // RFC 3339 in UTC, whole seconds
  std::string Error;
  std::string FeedURL;

  // {"current","latest"?,"available","skipped","notes"?,"url"?,"download"?,
  //  "package"?,"checkedAt"?,"error"?,"feedUrl"}
  core::OrderedJson ToJson() const;

  // Sets Skipped when `skipped` names the latest release, and Available when
  // that release is newer than the running one and not skipped.
  void ApplySkip(std::string_view skipped);
};

// ---- The checker ----

struct CheckerOptions {
  // Test seam: read the feed from any address (private ones included), as
  // the feedback sender's allow-private mode does. Artifact and page
  // addresses are still checked.
  bool allowPrivate = false;
  netguard::Resolver resolve;  // empty: the system resolver
};

class Checker {
 public:
  // An empty (blank) address means the built-in one; ErrNoFeed when that is
  // empty too. The address must pass the outbound check, else
  // "更新源地址无效: %w". The client has a 15-second limit.
  static core::Result<Checker> New(std::string_view feedURL, std::string current, Machine machine,
                                   CheckerOptions options = {});

  const std::string& FeedURL() const { return feedURL_; }

  // GET the feed ("Accept: application/json"). Errors: the client's refusals
  // and transport errors as they are, "更新源返回 HTTP %d", and those of
  // ParseFeed.
  core::Result<Feed> Fetch(const core::Context& ctx) const;

  // The status of `feed` for the running version, `skipped` (empty: none)
  // and the fetch time.
  Status Evaluate(std::string_view skipped, std::int64_t fetchedAt, const Feed& feed) const;

 private:
  Checker(std::string feedURL, std::string current, Machine machine, netguard::Client client)
      : feedURL_(std::move(feedURL)),
        current_(std::move(current)),
        machine_(std::move(machine)),
        client_(std::move(client)) {}

  std::string feedURL_;
  std::string current_;
  Machine machine_;
  netguard::Client client_;
};

}  // namespace pelora::update
