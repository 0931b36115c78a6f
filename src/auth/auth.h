// Administrator sign-in: one password, kept as a salted scrypt hash under the
// secret key "auth_password"; random session tokens held in memory; a limit
// on wrong guesses per client and one over all clients together; and a
// password reset from a file dropped into the data directory.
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
#include <utility>
#include <vector>

#include "core/error.h"

namespace pelora::auth {

// The fixed sign-in errors; callers compare with Is() and map them to HTTP
// statuses.
// Refusals in the present state (core::ErrConflict): no password yet, or one already.
inline const core::Error ErrNotConfigured = core::Error::Sentinel("尚未设置访问密码", core::ErrConflict);
inline const core::Error ErrAlreadyConfigured = core::Error::Sentinel("访问密码已设置", core::ErrConflict);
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
inline constexpr std::chrono::hours kSessionIdleLimit{24 * 7};
inline constexpr std::chrono::minutes kFailureWindow{10};
inline constexpr std::size_t kMaxFailures = 5;         // per client key
inline constexpr std::size_t kMaxGlobalFailures = 50;  // all client keys together

// Safe to call from any thread. One mutex guards the sessions and the
// failure lists; it is held only for map work, never while hashing or while
// the store is called. A second one serialises writes of the password hash
// (so that a first set-up's check and store are one step); it is held only
// around the store's read and write, never while hashing, and never
// together with the first.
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

  // The first set-up: SetPassword only while no password is stored, and a
  // session for the caller. Of set-ups racing each other exactly one stores
  // its password; the others, and every set-up once a password exists, fail
  // with ErrAlreadyConfigured and change nothing. Outside the sign-in limits.
  core::Result<std::string> SetInitialPassword(std::string_view password);

  // Checks `current`, stores `next` as SetPassword does, and answers a new
  // session for the caller, granted in the same step that signs every other
  // session out. Does not count towards the failed attempts, and is not
  // refused by them: the caller is already signed in and proved the current
  // password. Fails, granting nothing, when another change replaced `next`
  // before this one had taken effect.
  core::Result<std::string> ChangePassword(std::string_view current, std::string_view next);

  // A new session token (43 characters of URL-safe base64), or
  // ErrNotConfigured, ErrTooManyAttempts, ErrWrongPassword or another error.
  // `clientKey` names the client whose failures are limited: after 5
  // failures within 10 minutes further attempts are refused until the oldest
  // of them is 10 minutes old. Over all clients together the same holds for
  // 50 failures, so that guessing from ever new addresses is slowed too. A
  // success clears its client's failures, from both counts.
  core::Result<std::string> Login(std::string_view clientKey, std::string_view password);

  void Logout(std::string_view token);

  // True for a known session that has not ended, and records the use. A
  // session ends 30 days after its sign-in, or once 7 days pass without a
  // use, whichever comes first.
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

  struct Session {
    TimePoint expires;   // the fixed end, 30 days after sign-in
    TimePoint lastUsed;  // sign-in or the last successful Validate
  };
  enum class Mode { kAny, kOnlyFirst };

  core::Status checkPassword(std::string_view password);
  core::Result<std::string> storePassword(std::string_view password, Mode mode, bool newSession);
  bool allowAttempt(const std::string& clientKey);
  void clearFailures(const std::string& clientKey);
  std::uint64_t passwordGeneration();
  static bool ended(const Session& s, TimePoint now);

  SecretStore& store_;
  const Clock clock_;

  std::mutex writeMu_;
  std::uint64_t writes_ = 0;  // password hashes stored so far; guarded by writeMu_

  std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;                 // token -> session; guarded by mu_
  std::map<std::string, std::vector<TimePoint>, std::less<>> failures_;  // client -> attempt times; guarded by mu_
  // Every client's attempts within the window, as (time, client key) in the
  // order they were made; at most kMaxGlobalFailures entries. Guarded by mu_.
  std::vector<std::pair<TimePoint, std::string>> allFailures_;
  // The number (writes_) of the newest stored hash whose sign-out has been
  // applied; sessions granted under an older one are gone. Guarded by mu_.
  std::uint64_t generation_ = 0;
};

}  // namespace pelora::auth
