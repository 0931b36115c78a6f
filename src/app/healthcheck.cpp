#include "app/healthcheck.h"

#include <fmt/format.h>

#include <chrono>

#include "core/context.h"
#include "curl/easy.h"

namespace pelora::app {
namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Splits "host:port", "[v6]:port" and ":port" the way listen addresses are
// written; nullopt for anything else (no colon, stray brackets, an IPv6
// host without brackets).
std::optional<HostPort> splitHostPort(std::string_view s) {
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t no_open_from = 0;   // no '[' may appear from here on
  std::size_t no_close_from = 0;  // no ']' may appear from here on
  if (s.front() == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.find('[', no_open_from) != std::string_view::npos) return std::nullopt;
  if (s.find(']', no_close_from) != std::string_view::npos) return std::nullopt;
  return HostPort{host, s.substr(colon + 1)};
}

}  // namespace

std::optional<std::string> healthcheckURL(std::string_view listen) {
  auto hp = splitHostPort(listen);
  if (!hp || hp->port.empty()) return std::nullopt;
  std::string_view host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string_view::npos) return fmt::format("http://[{}]:{}/healthz", host, hp->port);
  return fmt::format("http://{}:{}/healthz", host, hp->port);
}

int healthcheck(std::string_view listen, std::ostream& err) {
  const std::optional<std::string> url = healthcheckURL(listen);
  if (!url) {
    err << "监听地址无效，无法做健康检查\n";
    return 2;
  }
  curl::Easy easy;
  if (!easy) {
    err << "健康检查失败: 无法初始化 HTTP 客户端\n";
    return 1;
  }
  // The service is on this machine: the client never lets a proxy from the
  // environment answer in its place, and never follows a redirect, which is
  // not a healthy answer either. Only the status matters: the body is read
  // and dropped.
  easy.SetURL(*url);
  easy.SetTimeouts(std::chrono::milliseconds(0), std::chrono::milliseconds(5000));
  easy.StreamBody([](std::string_view) -> core::Result<curl::Flow> { return curl::Flow::kMore; });
  if (const core::Status done = easy.Perform(core::Context::Background()); !done) {
    err << fmt::format("健康检查失败: Get \"{}\": {}\n", *url, done.error().Text());
    return 1;
  }
  const long status = easy.Status();
  if (status == 200) return 0;
  err << fmt::format("健康检查返回 HTTP {}\n", status);
  return 1;
}

}  // namespace pelora::app
