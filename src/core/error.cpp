// Error values: texts, identities that survive wrapping, errno.

#include "core/error.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

namespace pelora::core {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  // Identities are numbers handed out once per process; fixed values are
  // made at start-up, so the counter never wraps.
  static std::atomic<std::uintptr_t> next{1};
  e.ids_.push_back(next.fetch_add(1));
  return e;
}

Error Error::Sentinel(std::string text, const Error& kind) {
  Error e = Sentinel(std::move(text));
  e.Keep(kind);
  return e;
}

Error WithKind(Error err, const Error& kind) {
  err.Keep(kind);
  return err;
}

bool Error::Is(const Error& target) const {
  if (target.ids_.empty()) return false;
  auto id = target.ids_.front();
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
