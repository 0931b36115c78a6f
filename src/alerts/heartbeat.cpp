// Heartbeat ping addresses.

#include "alerts/heartbeat.h"

#include "core/strings.h"

namespace pelora::alerts {

core::Result<std::string> ValidateHeartbeat(std::string_view address) {
  const std::string_view trimmed = core::TrimSpace(address);
  if (trimmed.empty()) return std::string();
  const std::string lower = core::ToLower(trimmed.substr(0, 8));
  std::size_t hostStart = 0;
  if (core::HasPrefix(lower, "https://")) {
    hostStart = 8;
  } else if (core::HasPrefix(lower, "http://")) {
    hostStart = 7;
  } else {
    return core::Fail(core::Invalid("心跳地址必须以 http:// 或 https:// 开头"));
  }
  for (const char c : trimmed) {
    const auto b = static_cast<unsigned char>(c);
    // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
    // and be refused as control characters.
    if (b <= 0x20 || b == 0x7f) return core::Fail(core::Invalid("心跳地址不能包含空格或控制字符"));
  }
  const std::size_t hostEnd = trimmed.find_first_of("/?#", hostStart);
  const std::string_view authority =
      trimmed.substr(hostStart, hostEnd == std::string_view::npos ? std::string_view::npos : hostEnd - hostStart);
  // What follows a user-info part's "@" is the host.
  const std::size_t at = authority.rfind('@');
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return core::Fail(core::Invalid("心跳地址缺少主机名"));
  return std::string(trimmed);
}

core::Result<std::string> heartbeatUrl(std::string_view address, Ping ping) {
  auto valid = ValidateHeartbeat(address);
  if (!valid) return valid;
  if (valid->empty()) return core::Fail(core::Invalid("心跳地址为空"));
  std::string url = std::move(*valid);
  if (const std::size_t hash = url.find('#'); hash != std::string::npos) url.erase(hash);
  const std::size_t queryAt = url.find('?');
  std::string query = queryAt == std::string::npos ? std::string() : url.substr(queryAt);
  std::string base = url.substr(0, queryAt);
  const std::string_view suffix = ping == Ping::kStart ? "/start" : ping == Ping::kFail ? "/fail" : "";
  if (suffix.empty()) return base + query;
  // The slashes of "https://" stay: only those that end a path are dropped.
  const std::size_t pathStart = base.find('/', base.find("://") + 3);
  if (pathStart != std::string::npos) {
    while (base.size() > pathStart && base.back() == '/') base.pop_back();
  }
  return base + std::string(suffix) + query;
}

}  // namespace pelora::alerts
