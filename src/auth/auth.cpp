// Administrator sign-in: the password hash, sessions and the limits on failed attempts.

#include "auth/auth.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/encoding.h"
#include "core/strings.h"

namespace pelora::auth {
namespace {

constexpr std::uint64_t kScryptN = 32768;
constexpr std::uint64_t kScryptR = 8;
constexpr std::uint64_t kScryptP = 1;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kTokenBytes = 32;

// Our own parameters need about 33 MiB, above OpenSSL's 32 MiB default. A
// stored hash is checked with its own parameters, so a damaged or tampered
// one must not make a sign-in allocate gigabytes or spin for hours: memory
// and work (N·r·p) are capped well above what hashPassword writes.
constexpr std::uint64_t kScryptMaxMem = 256ull << 20;
constexpr std::uint64_t kScryptMaxWork = (kScryptN * kScryptR * kScryptP) << 6;

// Sign-in traffic from many addresses must not grow the failure lists for
// ever: past this many clients, lists whose times have all expired are swept.
constexpr std::size_t kSweepFailuresAbove = 1024;

core::Error opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return core::Error(reason ? std::string(reason) : std::string(fallback));
}

core::Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return core::Fail(opensslError("random source failed"));
  }
  return out;
}

// A decimal field of the hash text, with the number parser's error texts.
core::Result<std::int64_t> parseDecimal(std::string_view field) {
  if (auto v = core::ParseInt(field)) return *v;
  std::string_view digits = field;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool allDigits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](unsigned char c) {
    return std::isdigit(c) != 0;
  });
  return core::Fail(core::Errorf("parsing {}: {}", core::Quote(field), allDigits ? "value out of range" : "invalid syntax"));
}

core::Result<std::string> scrypt(std::string_view password, std::string_view salt, std::int64_t n, std::int64_t r,
                                 std::int64_t p, std::size_t keyLen) {
  if (n < 2 || (n & (n - 1)) != 0) return core::Fail(core::Error("N must be > 1 and a power of 2"));
  if (r < 1 || p < 1) return core::Fail(core::Error("r and p must be positive"));
  const auto un = static_cast<std::uint64_t>(n), ur = static_cast<std::uint64_t>(r), up = static_cast<std::uint64_t>(p);
  if (ur > kScryptMaxWork / un || up > kScryptMaxWork / (un * ur)) {
    return core::Fail(core::Error("scrypt parameters exceed the allowed work"));
  }
  std::string key(keyLen, '\0');
  if (EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), un, ur, up, kScryptMaxMem, reinterpret_cast<unsigned char*>(key.data()),
                     key.size()) != 1) {
    return core::Fail(opensslError("scrypt failed"));
  }
  return key;
}

core::Result<std::string> hashPassword(std::string_view password) {
  auto salt = randomBytes(kSaltBytes);
  if (!salt) return core::Fail(core::Wrap("生成盐失败", salt.error()));
  auto key = scrypt(password, *salt, kScryptN, kScryptR, kScryptP, kKeyBytes);
  if (!key) return core::Fail(core::Wrap("派生密钥失败", key.error()));
  return fmt::format("scrypt${}${}${}${}${}", kScryptN, kScryptR, kScryptP,
                     core::Base64Encode(*salt, core::Base64Kind::kRawStd),
                     core::Base64Encode(*key, core::Base64Kind::kRawStd));
}

core::Result<bool> verifyPassword(std::string_view password, std::string_view hash) {
  const core::Error badFormat("密码哈希格式不正确");
  std::vector<std::string> fields = core::Split(hash, "$");
  if (fields.size() != 6 || fields[0] != "scrypt") return core::Fail(badFormat);
  std::int64_t params[3];
  for (int i = 0; i < 3; ++i) {
    auto v = parseDecimal(fields[1 + i]);
    if (!v) return core::Fail(v.error());
    params[i] = *v;
  }
  std::string why;
  auto salt = core::Base64Decode(fields[4], core::Base64Kind::kRawStd, &why);
  if (!salt) return core::Fail(core::Wrap("解码盐失败", core::Error(why)));
  auto expected = core::Base64Decode(fields[5], core::Base64Kind::kRawStd, &why);
  if (!expected) return core::Fail(core::Wrap("解码哈希失败", core::Error(why)));
  // An empty key would "match" every password.
  if (expected->empty()) return core::Fail(badFormat);
  auto derived = scrypt(password, *salt, params[0], params[1], params[2], expected->size());
  if (!derived) return core::Fail(core::Wrap("派生密钥失败", derived.error()));
  return CRYPTO_memcmp(derived->data(), expected->data(), expected->size()) == 0;
}

core::Result<std::string> newToken() {
  auto bytes = randomBytes(kTokenBytes);
  if (!bytes) return core::Fail(bytes.error());
  return core::Base64Encode(*bytes, core::Base64Kind::kRawUrl);
}

}  // namespace

Manager::Manager(SecretStore& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

bool Manager::IsConfigured() { return store_.GetSecret(kPasswordKey).has_value(); }

core::Status Manager::SetPassword(std::string_view password) {
  if (auto stored = storePassword(password, Mode::kAny, false); !stored) return core::Fail(stored.error());
  return {};
}

core::Result<std::string> Manager::SetInitialPassword(std::string_view password) {
  // Answered before hashing, so that set-up requests to a configured
  // service cost nothing; storePassword checks again under writeMu_.
  if (IsConfigured()) return core::Fail(ErrAlreadyConfigured);
  return storePassword(password, Mode::kOnlyFirst, true);
}

core::Result<std::string> Manager::ChangePassword(std::string_view current, std::string_view next) {
  if (auto st = checkPassword(current); !st) return core::Fail(st.error());
  return storePassword(next, Mode::kAny, true);
}

// The hash and the token are made before any lock is taken: hashing takes a
// tenth of a second, and sign-ins and set-ups must not queue behind it.
core::Result<std::string> Manager::storePassword(std::string_view password, Mode mode, bool newSession) {
  if (password.size() < kMinPasswordBytes) return core::Fail(core::Error("密码至少 6 位"));
  auto hash = hashPassword(password);
  if (!hash) return core::Fail(hash.error());
  std::string token;
  if (newSession) {
    auto fresh = newToken();
    if (!fresh) return core::Fail(core::Wrap("生成会话令牌失败", fresh.error()));
    token = std::move(*fresh);
  }

  std::uint64_t write = 0;
  {
    std::lock_guard lock(writeMu_);
    if (mode == Mode::kOnlyFirst && IsConfigured()) return core::Fail(ErrAlreadyConfigured);
    if (auto st = store_.SetSecret(kPasswordKey, *hash); !st) return core::Fail(st.error());
    write = ++writes_;
  }

  std::lock_guard lock(mu_);
  // Two writes may get here in the other order than they stored their
  // hashes. The later hash is the one in the store, and its sign-out has
  // already been applied: this earlier password no longer opens anything,
  // so it must not leave a session behind.
  if (write < generation_) {
    if (newSession) return core::Fail(core::Error("密码已被同时进行的另一次修改替换，请重新登录"));
    return token;
  }
  generation_ = write;
  sessions_.clear();
  if (newSession) {
    const TimePoint now = clock_();
    sessions_[token] = Session{now + kSessionLifetime, now};
  }
  return token;
}

core::Result<std::string> Manager::Login(std::string_view clientKey, std::string_view password) {
  if (!IsConfigured()) return core::Fail(ErrNotConfigured);
  const std::string client(clientKey);
  if (!allowAttempt(client)) return core::Fail(ErrTooManyAttempts);
  for (;;) {
    // A password set while this attempt was checked must win: a session
    // granted by the old password after the change would survive it.
    const std::uint64_t generation = passwordGeneration();
    if (auto st = checkPassword(password); !st) return core::Fail(st.error());
    auto token = newToken();
    if (!token) return core::Fail(core::Wrap("生成会话令牌失败", token.error()));
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) continue;
      const TimePoint now = clock_();
      sessions_[*token] = Session{now + kSessionLifetime, now};
      std::erase_if(sessions_, [&](const auto& s) { return ended(s.second, now); });
    }
    clearFailures(client);
    return *token;
  }
}

void Manager::Logout(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

bool Manager::Validate(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return false;
  const TimePoint now = clock_();
  if (ended(it->second, now)) {
    sessions_.erase(it);
    return false;
  }
  it->second.lastUsed = now;
  return true;
}

// Valid up to the fixed end itself; the idle limit ends the session once
// the full 7 days have passed.
bool Manager::ended(const Session& s, TimePoint now) {
  return now > s.expires || now - s.lastUsed >= kSessionIdleLimit;
}

core::Status Manager::checkPassword(std::string_view password) {
  auto hash = store_.GetSecret(kPasswordKey);
  if (!hash) return core::Fail(ErrNotConfigured);
  auto match = verifyPassword(password, *hash);
  if (!match) return core::Fail(match.error());
  if (!*match) return core::Fail(ErrWrongPassword);
  return {};
}

// Counts the attempt as a failure up front, in the same critical section as
// the check: otherwise a client could start any number of guesses at once,
// all passing the check before the first of them was recorded. A successful
// sign-in removes it again with the rest of the client's failures.
//
// Past the cap over all clients, attempts are refused at once rather than
// delayed. A delay would hold a worker thread (and a connection) per
// attempt, so a stream of guesses would starve the whole interface, and it
// would not even slow an attacker who sends guesses side by side. A refusal
// costs nothing (no hashing), and refused attempts are not counted: each
// counted failure frees its slot 10 minutes after it was made, so the
// administrator can sign in again at the latest 10 minutes after the
// guessing stops, and during it as soon as a slot is free.
bool Manager::allowAttempt(const std::string& clientKey) {
  std::lock_guard lock(mu_);
  const TimePoint now = clock_();
  const TimePoint cutoff = now - kFailureWindow;
  std::erase_if(allFailures_, [&](const auto& f) { return f.first <= cutoff; });
  auto [entry, added] = failures_.try_emplace(clientKey);
  std::erase_if(entry->second, [&](TimePoint t) { return t <= cutoff; });
  if (entry->second.size() >= kMaxFailures || allFailures_.size() >= kMaxGlobalFailures) {
    if (entry->second.empty()) failures_.erase(entry);
    return false;
  }
  entry->second.push_back(now);
  allFailures_.emplace_back(now, clientKey);
  if (added && failures_.size() > kSweepFailuresAbove) {
    std::erase_if(failures_, [&](const auto& f) { return f.second.empty() || f.second.back() <= cutoff; });
  }
  return true;
}

void Manager::clearFailures(const std::string& clientKey) {
  std::lock_guard lock(mu_);
  if (auto it = failures_.find(clientKey); it != failures_.end()) failures_.erase(it);
  std::erase_if(allFailures_, [&](const auto& f) { return f.second == clientKey; });
}

std::uint64_t Manager::passwordGeneration() {
  std::lock_guard lock(mu_);
  return generation_;
}

}  // namespace pelora::auth
