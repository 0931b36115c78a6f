// URLs read by libcurl's own parser, so checks agree with what libcurl will fetch.

#include "curl/url.h"

#include <curl/curl.h>

#include <stdexcept>

namespace pelora::curl {

Url::Url(const std::string& text) : handle_(curl_url()) {
  // Null only when libcurl could not be loaded; its text says why.
  if (handle_ == nullptr) throw std::runtime_error(curl_easy_strerror(CURLE_FAILED_INIT));
  code_ = curl_url_set(static_cast<CURLU*>(handle_), CURLUPART_URL, text.c_str(), 0);
}

Url::~Url() { curl_url_cleanup(static_cast<CURLU*>(handle_)); }

std::string Url::ErrorText() const { return curl_url_strerror(static_cast<CURLUcode>(code_)); }

std::optional<std::string> Url::part(int which, unsigned flags) const {
  if (code_ != CURLUE_OK) return std::nullopt;
  char* value = nullptr;
  if (curl_url_get(static_cast<CURLU*>(handle_), static_cast<CURLUPart>(which), &value, flags) != CURLUE_OK ||
      value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

std::optional<std::string> Url::Host() const { return part(CURLUPART_HOST, 0); }
std::optional<std::string> Url::Port() const { return part(CURLUPART_PORT, CURLU_DEFAULT_PORT); }
std::optional<std::string> Url::User() const { return part(CURLUPART_USER, 0); }
std::optional<std::string> Url::Password() const { return part(CURLUPART_PASSWORD, 0); }
std::optional<std::string> Url::Text() const { return part(CURLUPART_URL, 0); }

}  // namespace pelora::curl
