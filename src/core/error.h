// Error values and results shared by every module.
//
// An Error carries the full text the user sees and the identities of the fixed
// error values it wraps, so a caller can test `err.Is(store::ErrNotFound)`
// however many prefixes were put in front of it. Fallible functions return
// Result<T>; exceptions are reserved for programming faults.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelora::core {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A fixed error value with its own identity. Define each one once, as a
  // namespace-scope `inline const Error X = Error::Sentinel("...")`.
  static Error Sentinel(std::string text);
  // The same, also of `kind` (one of the kinds below): whatever wraps it is
  // then of that kind too.
  static Error Sentinel(std::string text, const Error& kind);

  const std::string& Text() const { return text_; }
  const char* what() const { return text_.c_str(); }

  // True when this error is `target` or wraps it (identity, not text).
  bool Is(const Error& target) const;

  // The errno value of the system call that caused this error, 0 if none.
  int Errno() const { return errno_; }

  // "prefix: <this text>", keeping identities and errno.
  Error Wrap(std::string_view prefix) const;

  // Adds the identities of `cause` to this error (for "%w" inside a format
  // that is not a plain prefix, such as "%w（已记录 %s）").
  Error& Keep(const Error& cause);
  Error& WithErrno(int e) {
    errno_ = e;
    return *this;
  }

 private:
  std::string text_;
  std::vector<std::uintptr_t> ids_;
  int errno_ = 0;
};

// ---- Kinds ----
// What sort of failure an error is for whoever asked, as an identity like any
// fixed error value: it survives wrapping and Keep, and a fixed value can
// carry one (Sentinel(text, kind)). The HTTP layer chooses its status from
// the kind alone, so the layers below never speak HTTP. An error of no kind
// is an internal failure. Tag an error where its kind is known: at the
// source (the store knows a record is missing) or at the boundary that
// judges a request (a decoder, a validation).
inline const Error ErrInvalid = Error::Sentinel("invalid argument");   // the request itself is wrong
inline const Error ErrNotFound = Error::Sentinel("not found");         // what it names does not exist
inline const Error ErrConflict = Error::Sentinel("conflict");          // refused in the present state
inline const Error ErrUpstream = Error::Sentinel("upstream failure");  // a service we called failed

// `err` with `kind` added to its identities; its text and errno unchanged.
Error WithKind(Error err, const Error& kind);
// New errors of one kind, with `text` as they are.
inline Error Invalid(std::string text) { return WithKind(Error(std::move(text)), ErrInvalid); }
inline Error NotFound(std::string text) { return WithKind(Error(std::move(text)), ErrNotFound); }
inline Error Conflict(std::string text) { return WithKind(Error(std::move(text)), ErrConflict); }
inline Error Upstream(std::string text) { return WithKind(Error(std::move(text)), ErrUpstream); }

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error with fmt-formatted text.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause", keeping the cause's identities ("%w" as a prefix).
inline Error Wrap(std::string_view prefix, const Error& cause) { return cause.Wrap(prefix); }

// Wraps `cause` inside a formatted text that names it with "{}" once
// (the first argument), keeping its identities.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<const std::string&, Args...> f, Args&&... args) {
  Error e(fmt::format(f, cause.Text(), std::forward<Args>(args)...));
  e.Keep(cause);
  e.WithErrno(cause.Errno());
  return e;
}

// An error for a failed system call, with the C library's text in lower case
// as the platform prints it ("no such file or directory").
Error FromErrno(int e);
// "<op> <path>: <errno text>", the form file operations report.
Error PathError(std::string_view op, std::string_view path, int e);

}  // namespace pelora::core

template <>
struct fmt::formatter<pelora::core::Error> : fmt::formatter<std::string_view> {
  auto format(const pelora::core::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
