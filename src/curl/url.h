// A URL as libcurl reads it (curl_url), for checks that must agree with what
// a transfer to that URL would do.
//
// One Url parses one text at construction; the getters read its parts.
// Immutable afterwards, so it may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace pelora::curl {

class Url {
 public:
  // Parses `text` as an absolute URL under curl's default rules. Throws
  // std::runtime_error, with the reason, when libcurl cannot be loaded.
  explicit Url(const std::string& text);
  ~Url();
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // curl's CURLUcode of the parse: 0 when the text was understood.
  int Code() const { return code_; }
  // curl's text for Code().
  std::string ErrorText() const;

  // A part of the parsed URL; nullopt when it is absent or the parse
  // failed. Port() gives the scheme's default when none is written; Text()
  // is the whole URL in curl's normalised form.
  std::optional<std::string> Host() const;
  std::optional<std::string> Port() const;
  std::optional<std::string> User() const;
  std::optional<std::string> Password() const;
  std::optional<std::string> Text() const;

 private:
  std::optional<std::string> part(int which, unsigned flags) const;

  void* handle_ = nullptr;  // CURLU*
  int code_ = 0;
};

}  // namespace pelora::curl
