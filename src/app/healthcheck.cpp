#include "app/healthcheck.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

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

std::size_t discardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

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
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    err << "健康检查失败: 无法初始化 HTTP 客户端\n";
    return 1;
  }
  char detail[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url->c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The service is on this machine: a proxy from the environment must not
  // answer in its place. A redirect is not a healthy answer either.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const char* why = detail[0] != '\0' ? detail : curl_easy_strerror(rc);
    err << fmt::format("健康检查失败: Get \"{}\": {}\n", *url, why);
    return 1;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status == 200) return 0;
  err << fmt::format("健康检查返回 HTTP {}\n", status);
  return 1;
}

}  // namespace pelora::app
