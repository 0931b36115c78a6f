#include "core/error.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace pelora::core {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  // The identity is a heap cell owned by nothing: it lives as long as the
  // process, like the fixed value it names.
  e.ids_.push_back(new char(0));
  return e;
}

bool Error::Is(const Error& target) const {
  if (target.ids_.empty()) return false;
  const void* id = target.ids_.front();
  return std::find(ids_.begin(), ids_.end(), id) != ids_.end();
}

Error Error::Wrap(std::string_view prefix) const {
  Error e(std::string(prefix) + ": " + text_);
  e.ids_ = ids_;
  e.errno_ = errno_;
  return e;
}

Error& Error::Keep(const Error& cause) {
  ids_.insert(ids_.end(), cause.ids_.begin(), cause.ids_.end());
  return *this;
}

Error FromErrno(int e) {
  char buf[256];
  std::string text = strerror_r(e, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text)).WithErrno(e);
}

Error PathError(std::string_view op, std::string_view path, int e) {
  return FromErrno(e).Wrap(fmt::format("{} {}", op, path));
}

}  // namespace pelora::core
