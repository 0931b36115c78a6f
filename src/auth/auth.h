// Administrator sign-in: one password, kept as a salted scrypt hash under the
// secret key "auth_password"; random session tokens held in memory; a limit
// on wrong guesses per client; and a password reset from a file dropped into
// the data directory.
//
// Sessions and failure counts live only in memory: a restart signs every
// browser out and forgets all failures. The module logs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace pelora::auth {

// The fixed sign-in errors; callers compare with Is() and map them to HTTP
// statuses.
inline const core::Error ErrNotConfigured = core::Error::Sentinel("尚未设置访问密码");
inline const core::Error ErrWrongPassword = core::Error::Sentinel("密码不正确");
inline const core::Error ErrTooManyAttempts = core::Error::Sentinel("尝试次数过多，请稍后再试");

// What the Manager needs from the database. Any error from GetSecret,
// a missing key included, means "no password set".
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual core::Result<std::string> GetSecret(const std::string& key) = 0;
  virtual core::Status SetSecret(const std::string& key, const std::string& value) = 0;
};

inline constexpr const char* kPasswordKey = "auth_password";
inline constexpr const char* kResetFileName = "reset-password";
inline constexpr std::size_t kMinPasswordBytes = 6;
inline constexpr std::chrono::hours kSessionLifetime{24 * 30};
inline constexpr std::chrono::minutes kFailureWindow{10};
inline constexpr std::size_t kMaxFailures = 5;

// Safe to call from any thread. One mutex guards the sessions and the
// failure lists; it is held only for map work, never while hashing or while
// the store is called.
class Manager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `store` must outlive the Manager. `clock` is for tests.
  explicit Manager(SecretStore& store, Clock clock = [] { return std::chrono::system_clock::now(); });

  // True when a password hash can be read from the store.
  bool IsConfigured();

  // Hashes and stores a new password (at least 6 UTF-8 bytes), then signs
  // every session out. On failure nothing changes, sessions included.
  core::Status SetPassword(std::string_view password);

  // SetPassword(next) after checking `current`. Does not count towards the
  // client's failed attempts (the caller is already signed in).
  core::Status ChangePassword(std::string_view current, std::string_view next);

  // A new session token (43 characters of URL-safe base64) valid for 30
  // days, or ErrNotConfigured, ErrTooManyAttempts, ErrWrongPassword or
  // another error. `clientKey` names the client whose failures are limited:
  // after 5 failures within 10 minutes further attempts are refused until
  // the oldest of them is 10 minutes old. A success clears its failures.
  core::Result<std::string> Login(std::string_view clientKey, std::string_view password);

  void Logout(std::string_view token);

  // True for a known, unexpired token. Use does not extend the expiry.
  bool Validate(std::string_view token);

  // Applies the password in `dir`/reset-password, if that file exists, and
  // deletes the file. Answers whether a new password was applied. A file that
  // group or others may access in any way, or that is not a regular file
  // (a symbolic link, say), is deleted unread and reported as an error.
  // Trailing CR and LF are not part of the password; an empty file is
  // deleted and changes nothing.
  core::Result<bool> ConsumeResetFile(const std::filesystem::path& dir);

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  core::Status checkPassword(std::string_view password);
  bool allowAttempt(const std::string& clientKey);
  void clearFailures(const std::string& clientKey);
  std::uint64_t passwordGeneration();

  SecretStore& store_;
  const Clock clock_;

  std::mutex mu_;
  std::map<std::string, TimePoint, std::less<>> sessions_;            // token -> expiry; guarded by mu_
  std::map<std::string, std::vector<TimePoint>, std::less<>> failures_;  // client -> attempt times; guarded by mu_
  std::uint64_t generation_ = 0;  // bumped by every SetPassword; guarded by mu_
};

}  // namespace pelora::auth
