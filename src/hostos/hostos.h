// Operating-system identification.
//
// Names a system in the three words the rest of the service acts upon: a
// distribution family (which decides its package format), a platform (an
// appliance or environment such as a NAS system, a container or a phone,
// which overrides the family where it installs software its own way) and an
// install kind (how a build of this service would be installed there).
//
// The same rules identify a remote server from what the host probe printed
// (Detect) and the machine this service runs on (DetectHost). Pure functions
// apart from DetectHost's file reads; safe from any thread; never fail.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace pelora::hostos {

// A distribution family: debian, rhel, suse, arch, openwrt, alpine, qnap,
// synology, termux or unknown.
using Family = std::string;
// linux, windows, android, docker, raspberry or an appliance code (synology,
// qnap, fnos, ugos, zspace, casaos, truenas, unraid, omv, istoreos).
using Platform = std::string;

struct Info {
  std::string ID;                   // os-release ID, or the platform code when none
  std::vector<std::string> IDLike;  // os-release ID_LIKE split at white space
  std::string Name;                 // PRETTY_NAME, or the platform's display name
  std::string Version;              // VERSION_ID
  hostos::Family Family;
  hostos::Platform Platform;
  std::string PackageKind;  // deb, rpm, pkg.tar.zst, ipk, apk, qpkg, spk, fpk, script, exe or tar.gz
  std::string Install;      // the above, or docker, docker-compose
  std::string Arch;         // as passed by the caller (amd64, arm64, arm, 386, ...)
  std::string GOOS;         // as passed by the caller (linux, windows, android)

  // {"id","idLike","name","version","family","platform","packageKind",
  //  "install","arch","goos"}; idLike, name, version, platform, arch and goos
  // are left out when empty.
  core::OrderedJson ToJson() const;
  bool operator==(const Info&) const = default;
};

// Answers whether a path exists. An empty function means "nothing exists".
using ExistsFunc = std::function<bool(const std::string& path)>;

// Identifies a system from its system name ("linux", "windows", "android"),
// architecture, /etc/os-release text, /etc/openwrt_release text and a
// file-existence test.
Info Detect(std::string_view goos, std::string_view arch, std::string_view osRelease,
            std::string_view openwrtRelease, const ExistsFunc& exists = {});

// Identifies the machine this service runs on, from its own files.
Info DetectHost();

// The display name of a platform code (the code itself when none is known).
std::string PlatformName(std::string_view platform);
// The same as a run's log line shows it: shorter where the full name is long
// ("iStoreOS" for "iStoreOS / OpenWrt").
std::string PlatformShortName(std::string_view platform);

// The os-release key/value pairs of `text`, quotes around values removed. A
// later key replaces an earlier one.
std::map<std::string, std::string> ParseOSRelease(std::string_view text);

}  // namespace pelora::hostos
