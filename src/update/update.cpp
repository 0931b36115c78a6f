// The update checker: versions, the feed and the download choice.
#include "update/update.h"

#include <algorithm>

#include "build_identity.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "hostos/hostos.h"

namespace pelora::update {

namespace {

// Turns a release feed into an update status for one machine. Checker::New settles the feed
// address and builds the client, Fetch downloads the document and passes its body to ParseFeed,
// and Evaluate combines the resulting Feed with the running version, the skipped version and the
// machine's facts. The version helpers decide whether the release is newer, and the key helpers
// build an ordered list of artifact names whose first hit in the feed becomes the download. Apart
// from the host facts that HostMachine keeps after its first call, nothing here is shared between
// calls.
constexpr auto kFetchLimit = std::chrono::seconds(15);

// The version without its build metadata.
std::string_view withoutBuild(std::string_view v) { return v.substr(0, v.find('+')); }

// The architecture's name in release file names, when it has one of its
// own that differs from the architecture code.
std::optional<std::string> releaseArchName(std::string_view arch, std::string_view packageKind) {
  if (arch == "amd64") return "x86_64";
  if (arch == "arm64") {
    if (packageKind == "ipk") return "aarch64_generic";
    if (packageKind == "spk") return "armv8";
    if (packageKind == "qpkg") return "arm_64";
    return "aarch64";
  }
  // A kind without its own spelling here, such as spk, falls through to nullopt, so only the plain
  // code armv7 is tried.
  if (arch == "armv7") {
    if (packageKind == "deb") return "armhf";
    if (packageKind == "ipk") return "arm_cortex-a7";
    if (packageKind == "rpm") return "armv7hl";
  }
  return std::nullopt;
}

std::vector<std::string> archAliases(const std::string& arch, std::string_view packageKind) {
  std::vector<std::string> names{arch};
  // The plain code stays first and therefore wins when a feed lists both spellings: amd64 gives
  // {"amd64", "x86_64"}.
  if (auto release = releaseArchName(arch, packageKind); release && *release != arch) names.push_back(*release);
  return names;
}

std::vector<std::string> kindAliases(std::string_view kind) {
  if (kind == "fpk") return {"fpk", "fpk-src"};
  if (kind == "tar.gz") return {"tar.gz", "binary"};
  return {std::string(kind)};
}

std::vector<std::string> machineKinds(const Machine& m) {
  std::vector<std::string> kinds;
  // The install kind goes ahead of the package kind. An install of "tar.gz" adds nothing, so with
  // package kind "deb" the list is just {"deb"}. When both are "deb" it appears twice, which is
  // harmless because the first match ends the search.
  if (!m.Install.empty() && m.Install != "tar.gz") kinds = kindAliases(m.Install);
  if (!m.PackageKind.empty()) {
    for (auto& k : kindAliases(m.PackageKind)) kinds.push_back(std::move(k));
  }
  return kinds;
}

std::string labelFor(const std::string& key, const std::vector<std::string>& kinds) {
  for (const std::string& kind : kinds) {
    // The underscore keeps "fpk" from claiming "fpk-src_amd64". That key is matched by the later
    // kind "fpk-src", which is then shown as "fpk".
    if (key == kind || key.starts_with(kind + "_")) return kind == "fpk-src" ? "fpk" : kind;
  }
  if (key.starts_with("linux_")) return "binary";
  return key;
}

}  // namespace

std::string_view BuiltinFeedURL() { return build::kUpdateFeedURL; }

// ---- Versions ----

std::optional<std::vector<std::uint64_t>> numericParts(std::string_view v) {
  v = withoutBuild(v);
  v = v.substr(0, v.find('-'));
  const std::vector<std::string> parts = core::Split(v, ".");
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const std::string& part : parts) {
    // Nineteen digits is the longest part that cannot overflow: 9999999999999999999 is still below
    // 2^64, while some twenty-digit numbers are not. The empty test refuses texts such as "1..2".
    if (part.empty() || part.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    numbers.push_back(n);
  }
  return numbers;
}

bool validVersion(std::string_view v) { return numericParts(v).has_value(); }

std::string suffix(std::string_view v) {
  // Build metadata must go first because it may contain a dash: "1.2.3+a-b" has no pre-release,
  // but searching the whole text would return "b".
  v = withoutBuild(v);
  const auto dash = v.find('-');
  return dash == std::string_view::npos ? std::string() : std::string(v.substr(dash + 1));
}

int compare(std::string_view a, std::string_view b) {
  const auto pa = numericParts(a);
  const auto pb = numericParts(b);
  // Zero here also means "cannot tell", so a caller that needs real equality must check validity
  // itself, as ApplySkip does.
  if (!pa || !pb) return 0;
  for (std::size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  const std::string sa = suffix(a);
  const std::string sb = suffix(b);
  if (sa == sb) return 0;
  // With equal numbers, an empty suffix marks the release: 1.2.0 against 1.2.0-rc1 gives 1. Build
  // metadata never counts, so 1.2.0+a equals 1.2.0+b.
  if (sa.empty()) return 1;
  if (sb.empty()) return -1;
  return sa < sb ? -1 : 1;
}

bool sameVersion(std::string_view a, std::string_view b) { return compare(a, b) == 0; }

// ---- The feed ----

core::Result<Feed> ParseFeed(std::string_view body) {
  auto unreadable = [](const core::Error& cause) { return core::Fail(cause.Wrap("更新源返回的内容无法解析")); };
  auto doc = core::ParseJson(body);
  if (!doc) return unreadable(doc.error());
  if (!doc->is_object()) {
    return unreadable(core::Error("json: cannot unmarshal " + core::JsonTypeName(*doc) + " into object"));
  }
  Feed feed;
  // Addresses are read into a separate map so that only those passing the check below reach the
  // Feed.
  std::map<std::string, std::string> artifacts;
  core::ObjectReader r(*doc);
  r.Field("version", feed.Version)
      .Field("notes", feed.Notes)
      .Field("url", feed.URL)
      .Field("publishedAt", feed.PublishedAt)
      .Field("artifacts", artifacts);
  if (auto ok = r.Finish(); !ok) return unreadable(ok.error());

  // validVersion ignores what follows the numbers, so the byte limit is what bounds a long suffix.
  if (feed.Version.size() > kMaxVersionBytes || !validVersion(feed.Version)) {
    return core::Fail(core::Error("更新源没有给出有效的版本号"));
  }
  // A refused address drops only its own entry; the version and the other downloads stay usable.
  for (auto& [key, address] : artifacts) {
    if (netguard::Validate(address)) feed.Artifacts.emplace(key, std::move(address));
  }
  if (!netguard::Validate(feed.URL)) feed.URL.clear();
  return feed;
}

// ---- The download for this machine ----

std::vector<std::string> artifactKeys(const Machine& m) {
  const std::string reported = m.Arch.empty() ? "amd64" : m.Arch;
  // Both names are kept. For platform "linux", package kind "deb", no install kind and
  // architecture "arm", the keys are deb_armv7, deb_armhf, deb, linux_armv7, linux_arm, all.
  const std::string arch = reported == "arm" ? "armv7" : reported;
  const std::vector<std::string> archNames = archAliases(arch, m.PackageKind);
  const std::vector<std::string> kinds = machineKinds(m);

  std::vector<std::string> keys;
  if (!m.Platform.empty() && m.Platform != "linux" && m.Platform != "docker") {
    for (const auto& a : archNames) keys.push_back(m.Platform + "_" + a);
  }
  for (const auto& kind : kinds) {
    for (const auto& a : archNames) keys.push_back(kind + "_" + a);
  }
  for (const auto& kind : kinds) keys.push_back(kind);
  keys.push_back("linux_" + arch);
  keys.push_back("linux_" + reported);
  keys.push_back("all");
  return keys;
}

std::optional<Artifact> artifactFor(const Machine& m, const std::map<std::string, std::string>& artifacts) {
  if (artifacts.empty()) return std::nullopt;
  for (const std::string& key : artifactKeys(m)) {
    if (auto it = artifacts.find(key); it != artifacts.end()) {
      return Artifact{key, it->second, labelFor(key, machineKinds(m))};
    }
  }
  return std::nullopt;
}

Machine HostMachine() {
  // Detection runs once, on the first call, and concurrent first callers wait for it. A later
  // change of the host is not noticed until the process restarts.
  static const Machine machine = [] {
    const hostos::Info info = hostos::DetectHost();
    // The values are matched by position and Machine's members are all strings, so this order must
    // follow the struct.
    return Machine{info.Platform, info.PackageKind, info.Install, info.Arch};
  }();
  return machine;
}

std::optional<Artifact> artifactForHost(const std::map<std::string, std::string>& artifacts) {
  return artifactFor(HostMachine(), artifacts);
}

// ---- Status ----

core::OrderedJson Status::ToJson() const {
  core::OrderedJson j;
  j["current"] = Current;
  if (!Latest.empty()) j["latest"] = Latest;
  j["available"] = Available;
  j["skipped"] = Skipped;
  if (!Notes.empty()) j["notes"] = Notes;
  if (!URL.empty()) j["url"] = URL;
  if (!Download.empty()) j["download"] = Download;
  if (!Package.empty()) j["package"] = Package;
  if (!CheckedAt.empty()) j["checkedAt"] = CheckedAt;
  if (!Error.empty()) j["error"] = Error;
  j["feedUrl"] = FeedURL;
  return j;
}

// ---- The checker ----

core::Result<Checker> Checker::New(std::string_view feedURL, std::string current, Machine machine,
                                   CheckerOptions options) {
  std::string address(core::TrimSpace(feedURL));
  if (address.empty()) address = std::string(BuiltinFeedURL());
  if (address.empty()) return core::Fail(ErrNoFeed);
  // Without allowPrivate the address must pass the full outbound check; with it, parsing is
  // enough. The client below receives the same flag.
  auto url = options.allowPrivate ? netguard::ParseURL(address) : netguard::Validate(address);
  if (!url) return core::Fail(url.error().Wrap("更新源地址无效"));

  netguard::ClientOptions client;
  client.timeout = kFetchLimit;
  client.allowPrivate = options.allowPrivate;
  client.resolve = std::move(options.resolve);
  return Checker(std::move(address), std::move(current), std::move(machine), netguard::Client(std::move(client)));
}

core::Result<Feed> Checker::Fetch(const core::Context& ctx) const {
  netguard::Request req;
  req.url = feedURL_;
  req.headers = {"Accept: application/json"};
  req.maxBody = kMaxFeedBytes;
  auto res = client_.Do(ctx, std::move(req));
  if (!res) return core::Fail(res.error());
  if (res->status != 200) return core::Fail(core::Errorf("更新源返回 HTTP {}", res->status));
  return ParseFeed(res->body);
}

void Status::ApplySkip(std::string_view skipped) {
  // Invalid versions compare equal to everything, so a stored text that is
  // no version at all would hide every release: only a real version skips.
  Skipped = validVersion(skipped) && sameVersion(skipped, Latest);
  // Only an exact match suppresses the offer: with 3.4.0 skipped, a feed at 3.4.1 is available
  // again to a running 3.3.4. If Current is not a valid version, compare gives 0 and nothing is
  // offered.
  Available = compare(Latest, Current) > 0 && !Skipped;
}

Status Checker::Evaluate(std::string_view skipped, std::int64_t fetchedAt, const Feed& feed) const {
  Status s;
  s.Current = current_;
  s.Latest = feed.Version;
  s.ApplySkip(skipped);
  s.Notes = feed.Notes;
  s.URL = feed.URL;
  s.FeedURL = feedURL_;
  // A time of zero or less leaves CheckedAt empty, and ToJson then omits the key.
  if (fetchedAt > 0) s.CheckedAt = core::FormatRFC3339UTC(fetchedAt);
  // Without a fitting artifact, Download and Package stay empty while Available may still be true,
  // so readers must handle a new release that has no direct download.
  if (auto artifact = artifactFor(machine_, feed.Artifacts)) {
    s.Download = artifact->URL;
    s.Package = artifact->Label;
  }
  return s;
}

}  // namespace pelora::update
