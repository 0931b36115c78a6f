// The one-shot -healthcheck: asks the running service on this machine for /healthz.

#include "app/healthcheck.h"

#include <fmt/format.h>

#include <chrono>

#include "core/context.h"
#include "core/strings.h"
#include "curl/easy.h"

namespace pelora::app {

std::optional<std::string> healthcheckURL(std::string_view listen) {
  auto hp = core::SplitHostPort(listen);
  if (!hp || hp->port.empty()) return std::nullopt;
  std::string_view host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return fmt::format("http://{}/healthz", core::JoinHostPort(host, hp->port));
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
