// SafeRelPath and the file browser's resolution, over a small backup folder
// whose links point inside, outside, nowhere, in chains and in a loop.
//
// Promises checked: a cleaned path is clean (no "..", no empty or "."
// element, no leading or trailing "/", no backslash, at most 1024 bytes)
// and cleans to itself (the drive-letter case aside, see below); whatever
// a path resolves to lies in the backup folder; a listing names only clean
// paths; a file opened through the browser is one of the folder's own (each
// file outside holds "OUTSIDE", each one inside "INSIDE").

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/strings.h"
#include "files/files.h"
#include "support.h"

namespace {

using namespace pelora;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Fixture {
  fs::path root = fuzz::ScratchDir() / "backups";
  fs::path data = fuzz::ScratchDir() / "data";
  files::Browser browser;
  std::string realRoot;

  Fixture() : browser(build()) { realRoot = browser.Root(); }

  files::Browser build() {
    const fs::path outside = fuzz::ScratchDir() / "outside";
    writeFile(outside / "secret.txt", "OUTSIDE");
    writeFile(root / "site" / "2024" / "www_20240101.tar.gz", "INSIDE");
    writeFile(root / "db" / "shop.sql.gz", "INSIDE");
    writeFile(root / "%2e%2e", "INSIDE");
    writeFile(root / "中文 目录" / "备份.tar.gz", "INSIDE");
    fs::create_directories(root / "empty");
    fs::create_directories(data);
    fs::create_symlink(outside, root / "out");
    fs::create_symlink(outside / "secret.txt", root / "secret");
    fs::create_symlink("../outside/secret.txt", root / "site" / "up");
    fs::create_symlink("../../outside", root / "site" / "2024" / "upup");
    fs::create_symlink("site", root / "in");
    fs::create_symlink("/etc", root / "etc");
    fs::create_symlink("nowhere/at/all", root / "dangling");
    fs::create_symlink("chain2", root / "chain1");
    fs::create_symlink("chain3", root / "chain2");
    fs::create_symlink("db", root / "chain3");
    fs::create_symlink("loop2", root / "loop1");
    fs::create_symlink("loop1", root / "loop2");
    fs::create_symlink(root, root / "self");
    fs::create_symlink("site/../../outside", root / "dotdot");
    return files::NewWithData(root.string(), data.string());
  }

  bool inside(const std::string& p) const {
    return p == realRoot || (p.size() > realRoot.size() && p.starts_with(realRoot) && p[realRoot.size()] == '/');
  }
};

void checkClean(std::string_view input, const std::string& c) {
  if (c.size() > 1024) fuzz::Violated("clean path over 1024 bytes", input);
  if (c.find('\\') != std::string::npos) fuzz::Violated("backslash kept", c);
  if (c.empty()) return;
  if (c.front() == '/' || c.back() == '/') fuzz::Violated("clean path begins or ends with /", c);
  for (const auto& elem : core::Split(c, "/")) {
    if (elem.empty() || elem == "." || elem == "..") fuzz::Violated("unclean element kept", c);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fx;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto clean = files::SafeRelPath(text);
  if (!clean) {
    if (!clean.error().Is(files::ErrBadPath)) fuzz::Violated("refusal without ErrBadPath", clean.error().Text());
    return 0;
  }
  checkClean(text, *clean);
  // The drive-letter test looks at the text before cleaning, so "./c:x"
  // passes as "c:x" while "c:x" itself is refused; that one case aside, a
  // clean path cleans to itself.
  const bool driveLike = clean->size() >= 2 && (*clean)[1] == ':';
  auto again = files::SafeRelPath(*clean);
  if (!driveLike && (!again || *again != *clean)) fuzz::Violated("SafeRelPath is not idempotent", *clean);

  auto rel = files::ParseRel(text);
  if (!rel) fuzz::Violated("ParseRel refuses what SafeRelPath takes", text);

  if (auto p = fx.browser.Path(*rel); p && !fx.inside(*p)) fuzz::Violated("resolved outside the folder", *p);

  if (auto listing = fx.browser.List(*rel)) {
    for (const auto& e : listing->Entries) {
      auto c = files::SafeRelPath(e.Path);
      if ((!c && !(e.Path.size() >= 2 && e.Path[1] == ':')) || (c && *c != e.Path)) {
        fuzz::Violated("listing names an unclean path", e.Path);
      }
    }
  }

  if (auto opened = fx.browser.Open(*rel)) {
    char buf[8] = {};
    auto n = opened->Stream.Read(buf, sizeof buf);
    if (!n || std::string_view(buf, *n) != "INSIDE") {
      fuzz::Violated("opened a file from outside the folder", *clean);
    }
  }
  return 0;
}
