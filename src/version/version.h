// Build identity and the process-wide install method.
#pragma once

#include <string>

namespace pelora::version {

inline constexpr const char* kVersion = "3.3.4";

// The short commit of the build, fixed at configure time; empty when unknown.
const std::string& Commit();
// The build target's operating system ("linux") and processor architecture
// ("amd64"), in the usual short names; Target() joins them: "linux/amd64".
std::string Os();
std::string Arch();
std::string Target();
// "3.3.4+1a2b3c4 (linux/amd64)"; without "+commit" when the commit is empty.
std::string Full();
std::string FullWith(const std::string& version, const std::string& commit, const std::string& target);

// How the service was installed ("unknown" until set at start-up). Safe from
// any thread.
std::string InstallMethod();
void SetInstallMethod(std::string method);

}  // namespace pelora::version
