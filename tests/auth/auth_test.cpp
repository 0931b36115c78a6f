/*
 * Drives the password manager through its public calls, against a store and a clock that the tests
 * control. A test sets a password, or writes a hash string straight into the store, then signs in
 * and checks the token or the kind of error that comes back. Moving the clock between calls ages
 * failures and sessions without waiting. The fixture is built afresh for each test, so no
 * password, failure count or session carries over from one to the next.
 */
#include "auth/auth.h"

#include <atomic>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "core/encoding.h"
#include "core/strings.h"
#include "testutil.h"

namespace pelora::auth {
namespace {

using namespace std::chrono_literals;

// The two alphabets differ only in their last two characters. Neither holds '=', so a padded value
// fails the check.
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// True when no character lies outside the alphabet. An empty string passes as well, which is why
// the callers also compare the length.
bool inAlphabet(std::string_view s, std::string_view alphabet) {
  return s.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST_F(AuthTest, PasswordLengthCountsBytesAndHashIsSaltedScrypt) {
  // Five bytes, one below the minimum. The refusal must also leave nothing stored, so the manager
  // still counts as not configured.
  auto st = manager_.SetPassword("12345");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "密码至少 6 位");
  EXPECT_FALSE(manager_.IsConfigured());

  ASSERT_TRUE(manager_.SetPassword("密码"));  // two characters, six bytes
  EXPECT_TRUE(manager_.IsConfigured());
  std::string first = store_.hash();
  auto fields = core::Split(first, "$");
  ASSERT_EQ(fields.size(), 6u) << first;
  // The stored string carries its own parameters: scheme, N, r and p come first, then salt and
  // key, joined by '$'.
  EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + 4),
            (std::vector<std::string>{"scrypt", "32768", "8", "1"}));
  // Unpadded base64 carries 6 bits a character, so 22 characters hold a 16-byte salt (128 / 6,
  // rounded up) and 43 hold a 32-byte key (256 / 6, rounded up).
  EXPECT_TRUE(inAlphabet(fields[4], kStdAlphabet) && fields[4].size() == 22) << first;
  EXPECT_TRUE(inAlphabet(fields[5], kStdAlphabet) && fields[5].size() == 43) << first;
  ASSERT_TRUE(manager_.SetPassword("密码"));
  EXPECT_NE(store_.hash(), first) << "every hash draws its own salt";

  std::string token = login("a", "密码");
  EXPECT_TRUE(inAlphabet(token, kUrlAlphabet) && token.size() == 43) << token;
  // The trailing blank makes it another password: input is not trimmed before it is checked.
  expectLoginError("a", "密码 ", ErrWrongPassword);
}

TEST_F(AuthTest, LoginBeforeAnyPasswordIsNotConfiguredAndCountsNothing) {
  // Seven tries are more than the five failures that close a client's window. Had they been
  // counted, the sign-in at the end of this test would be refused.
  for (int i = 0; i < 7; ++i) expectLoginError("a", "whatever", ErrNotConfigured);
  auto st = manager_.ChangePassword("whatever", "newpassword");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrNotConfigured));
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  login("a", "secret1");
}

TEST_F(AuthTest, FailureWindowPerClient) {
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  // The window is measured from this first failure. The five failures fall at 0 to 4 seconds after
  // it, and the loop leaves the clock at 5 seconds.
  const TimePoint first = now_;
  for (int i = 0; i < 5; ++i) {
    expectLoginError("a", "wrong", ErrWrongPassword);
    now_ += 1s;
  }
  // Even the right password is refused now, so a guesser learns nothing from further tries.
  expectLoginError("a", "secret1", ErrTooManyAttempts);
  login("b", "secret1");  // another client is unaffected

  // At 599 seconds the first failure is still inside the ten minutes, so all five count.
  now_ = first + 10min - 1s;
  expectLoginError("a", "secret1", ErrTooManyAttempts);
  now_ = first + 10min + 1s;  // the oldest failure has left the window
  login("a", "secret1");

  // The success cleared the other four failures: five more wrong guesses are
  // wrong, not refused.
  for (int i = 0; i < 5; ++i) expectLoginError("a", "wrong", ErrWrongPassword);
  expectLoginError("a", "wrong", ErrTooManyAttempts);
}

TEST_F(AuthTest, ParallelGuessesCannotOutrunTheLimit) {
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  std::atomic<int> wrong{0}, refused{0};
  // All twelve threads use one client name, so five may fail on the password and the other seven
  // must be refused. If a failure were counted only after the slow hash check, more than five
  // could pass the limit test before the first was recorded.
  testutil::RunTogether(12, [&](int) {
    auto token = manager_.Login("a", "wrong");
    if (!token && token.error().Is(ErrWrongPassword)) ++wrong;
    if (!token && token.error().Is(ErrTooManyAttempts)) ++refused;
  });
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(refused.load(), 7);
}

TEST_F(AuthTest, FailuresFromManyClientsShareOneCapThatDrainsWithTime) {
  useCheapHash();
  // Successes are not failures: any number of sign-ins from new addresses
  // stays open.
  for (std::size_t i = 0; i < 2 * kMaxGlobalFailures; ++i) login("ok" + std::to_string(i), "secret1");

  // A guesser rotating addresses stays under each address's own limit.
  const TimePoint start = now_;
  // The division gives each name kMaxFailures - 1 guesses in a row. With a limit of five, guesses
  // 0 to 3 belong to guesser0 and 4 to 7 to guesser1, so only the shared cap can fill up.
  for (std::size_t i = 0; i < kMaxGlobalFailures; ++i) {
    expectLoginError("guesser" + std::to_string(i / (kMaxFailures - 1)), "wrong", ErrWrongPassword);
    // One second between guesses lets the failures leave the window one at a time later on.
    now_ += 1s;
  }
  // This client has no failures of its own and gives the right password. The refusal comes from
  // the shared cap alone.
  expectLoginError("admin", "secret1", ErrTooManyAttempts);
  expectLoginError("new guesser", "wrong", ErrTooManyAttempts);

  // The oldest failure leaves the window: one slot, and the administrator's
  // success gives its slot back.
  now_ = start + kFailureWindow;
  // Exactly one window after the first guess that failure no longer counts, while the one made a
  // second later still does. That leaves a single slot.
  login("admin", "secret1");
  // The second sign-in works only if the first gave the slot back. The wrong guess after it then
  // uses the slot up, and the next client is refused.
  login("admin", "secret1");
  expectLoginError("new guesser", "wrong", ErrWrongPassword);
  expectLoginError("another guesser", "wrong", ErrTooManyAttempts);

  // Refused attempts were not counted: ten minutes after the last counted
  // guess every slot is free again.
  now_ = start + 2 * kFailureWindow;
  // Here each name makes kMaxFailures guesses, its full allowance, and the last of them must still
  // be answered as wrong rather than refused.
  for (std::size_t i = 0; i < kMaxGlobalFailures; ++i) {
    expectLoginError("later" + std::to_string(i / kMaxFailures), "wrong", ErrWrongPassword);
  }
  expectLoginError("admin", "secret1", ErrTooManyAttempts);
}

TEST_F(AuthTest, SuccessTakesItsClientsFailuresOutOfTheSharedCap) {
  useCheapHash();
  // One short of the cap, because the sign-in below needs a free slot to be tried at all.
  const std::size_t failures = kMaxGlobalFailures - 1;
  for (std::size_t i = 0; i < failures; ++i) {
    expectLoginError("typo" + std::to_string(i / (kMaxFailures - 1)), "wrong", ErrWrongPassword);
  }
  login("typo0", "secret1");  // its own failures leave the shared count too
  // The cap cancels out: one slot was left and typo0 gives back its kMaxFailures - 1, so
  // kMaxFailures are free. With a limit of five that is 1 + 4 = 5.
  const std::size_t free = kMaxGlobalFailures - (failures - (kMaxFailures - 1));
  // A new name for each guess keeps the per-client limit out of play.
  for (std::size_t i = 0; i < free; ++i) expectLoginError("other" + std::to_string(i), "wrong", ErrWrongPassword);
  expectLoginError("admin", "secret1", ErrTooManyAttempts);
}

TEST_F(AuthTest, InitialPasswordIsSetOnceWhateverTheRace) {
  auto tooShort = manager_.SetInitialPassword("12345");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().Text(), "密码至少 6 位");
  EXPECT_FALSE(manager_.IsConfigured());

  constexpr int kRacers = 8;
  // Prefilled with an error of another kind, so a racer that never stored its result fails the
  // check below. Each thread writes only its own element, so the vector needs no lock.
  std::vector<core::Result<std::string>> results(kRacers, core::Fail(core::Error("not run")));
  testutil::RunTogether(kRacers,
                        [&](int i) { results[i] = manager_.SetInitialPassword("password-" + std::to_string(i)); });

  int winner = -1;
  for (int i = 0; i < kRacers; ++i) {
    if (results[i]) {
      // winner is still -1 when the first success is met; a second success trips this check.
      EXPECT_EQ(winner, -1) << "two set-ups won: " << winner << " and " << i;
      winner = i;
    } else {
      EXPECT_TRUE(results[i].error().Is(ErrAlreadyConfigured)) << results[i].error().Text();
      EXPECT_EQ(results[i].error().Text(), "访问密码已设置");
    }
  }
  // Must stop the test here: without a winner the next line would index the vector with -1.
  ASSERT_NE(winner, -1);
  // Setting the first password also signs the caller in, so the result is a working session token.
  EXPECT_TRUE(manager_.Validate(*results[winner]));
  login("a", "password-" + std::to_string(winner));
  // The neighbour's password must not have replaced the winner's. The remainder wraps racer 7
  // round to 0.
  expectLoginError("b", "password-" + std::to_string((winner + 1) % kRacers), ErrWrongPassword);

  auto again = manager_.SetInitialPassword("password-x");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyConfigured));
}

TEST_F(AuthTest, SessionsAreKnownTokensUntilSignOutOrRestart) {
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  std::string token = login("a", "secret1");
  std::string other = login("a", "secret1");
  EXPECT_NE(token, other);
  EXPECT_FALSE(manager_.Validate(""));
  EXPECT_FALSE(manager_.Validate("unknown"));

  EXPECT_TRUE(manager_.Validate(other));
  manager_.Logout(other);
  EXPECT_FALSE(manager_.Validate(other));
  EXPECT_TRUE(manager_.Validate(token));
  // Signing out a token that was never issued must leave the live session alone, as the last check
  // of this test confirms.
  manager_.Logout("never issued");

  // A second manager on the same store stands for a restart. It finds the same password hash but
  // not the token, because sessions are held by the manager and not written to the store.
  Manager restarted(store_, [this] { return now_; });
  EXPECT_FALSE(restarted.Validate(token));
  EXPECT_TRUE(manager_.Validate(token));
}

// A session ends 30 days after sign-in however busy, or after 7 days unused.
TEST_F(AuthTest, SessionsEndAtThirtyDaysOrAfterSevenIdleDays) {
  constexpr auto kDay = std::chrono::hours(24);
  // A check that answers true also counts as a use. Checks at 7 days - 1 s and 14 days - 2 s are
  // each 7 days - 1 s after the previous use, so both pass, while uses at day 3 and day 10 lie a
  // full seven days apart and the second fails.
  struct Case {
    const char* name;
    // Checks at these times after sign-in, in order, and what each answers.
    std::vector<std::pair<std::chrono::seconds, bool>> checks;
  } cases[] = {
      {"used every six days lives to day thirty",
       {{6 * kDay, true}, {12 * kDay, true}, {18 * kDay, true}, {24 * kDay, true}, {30 * kDay, true},
        {30 * kDay + 1s, false}}},
      {"unused for seven days", {{7 * kDay, false}}},
      {"just under seven idle days, twice", {{7 * kDay - 1s, true}, {14 * kDay - 2s, true}}},
      {"seven idle days after the last use", {{3 * kDay, true}, {10 * kDay, false}}},
      {"gone stays gone", {{8 * kDay, false}, {9 * kDay, false}}},
  };
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  const TimePoint start = now_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = start;
    const std::string token = login(c.name, "secret1");
    for (const auto& [after, want] : c.checks) {
      // Times count from the sign-in, not from the previous check.
      now_ = start + after;
      EXPECT_EQ(manager_.Validate(token), want) << "at " << after.count() << " s";
    }
  }
  // Sign-ins sweep ended sessions too: the first case's session, ended at
  // day 30, is not brought back by turning the clock back.
  now_ = start + 31 * kDay;
  const std::string fresh = login("sweep", "secret1");
  now_ = start;
  // The clock now stands before this session's own sign-in, and that must not end it.
  EXPECT_TRUE(manager_.Validate(fresh));
}

TEST_F(AuthTest, PasswordChangesSignEveryoneOutButFailedChangesDoNot) {
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  std::string a = login("a", "secret1");
  std::string b = login("b", "secret1");

  auto changed = manager_.ChangePassword("wrong", "secret2");
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Is(ErrWrongPassword));
  changed = manager_.ChangePassword("secret1", "short");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "密码至少 6 位");
  // From here the store refuses writes, so both calls pass their checks and fail at the last step.
  // Sessions may be dropped only once the new hash is stored, or a full disk would sign everyone
  // out for nothing.
  store_.failSet = true;
  auto st = manager_.SetPassword("secret2");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "set secret: disk I/O error");
  changed = manager_.ChangePassword("secret1", "secret2");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "set secret: disk I/O error");
  store_.failSet = false;
  EXPECT_TRUE(manager_.Validate(a));
  EXPECT_TRUE(manager_.Validate(b));

  // The caller's own new session survives the sign-out of everyone else.
  changed = manager_.ChangePassword("secret1", "secret2");
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(manager_.Validate(a));
  EXPECT_FALSE(manager_.Validate(b));
  EXPECT_TRUE(manager_.Validate(*changed));
  expectLoginError("a", "secret1", ErrWrongPassword);
  std::string c = login("a", "secret2");

  ASSERT_TRUE(manager_.SetPassword("secret3"));
  EXPECT_FALSE(manager_.Validate(c));
}

TEST_F(AuthTest, SignInRacingAPasswordChangeGetsNoSessionFromTheOldPassword) {
  ASSERT_TRUE(manager_.SetPassword("secret1"));
  // Login reads the hash twice: to see that a password is set, then to check
  // it. The change lands right after the second read.
  store_.hookAtRead = store_.reads + 1;
  // The store runs the hook after releasing its lock, so SetPassword can write to it from inside
  // the read. The read counter has moved on by then, so the hook fires once.
  store_.afterRead = [this] { ASSERT_TRUE(manager_.SetPassword("secret2")); };
  // secret1 matches the hash that was read, yet the sign-in must fail: a session created now would
  // outlive the change that was meant to end it.
  expectLoginError("a", "secret1", ErrWrongPassword);
  login("b", "secret2");
}

// RFC 7914's second test vector: a stored hash with other parameters than
// ours is checked with its own.
TEST_F(AuthTest, StoredHashWithOtherParametersIsHonoured) {
  const std::string key =
      "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a83ee"
      "6d8360cbdfa2cc0640";
  std::string raw;
  // Two hex digits make one byte, for example "fd" gives 253.
  for (std::size_t i = 0; i < key.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(key.substr(i, 2), nullptr, 16)));
  // N is 1024 and p is 16 here, and the key is 64 bytes rather than 32, so the length to derive
  // must come from the stored string too.
  store_.values[kPasswordKey] = "scrypt$1024$8$16$" + core::Base64Encode("NaCl", core::Base64Kind::kRawStd) + "$" +
                                core::Base64Encode(raw, core::Base64Kind::kRawStd);
  login("a", "password");
  expectLoginError("a", "Password", ErrWrongPassword);
}

TEST_F(AuthTest, DamagedHashesFailTheSignInAndCountAsFailures) {
  // Salt and key are well formed, so a case fails because of the field it damages.
  const std::string salt = core::Base64Encode(std::string(16, 's'), core::Base64Kind::kRawStd);
  const std::string key = core::Base64Encode(std::string(32, 'k'), core::Base64Kind::kRawStd);
  struct Case {
    const char* name;
    std::string hash;
    std::string error;  // the whole text, or its start when it ends in ": "
  } cases[] = {
      {"five fields", "scrypt$32768$8$1$" + salt, "密码哈希格式不正确"},
      {"seven fields", "scrypt$32768$8$1$" + salt + "$" + key + "$", "密码哈希格式不正确"},
      {"other first word", "bcrypt$32768$8$1$" + salt + "$" + key, "密码哈希格式不正确"},
      {"empty key", "scrypt$32768$8$1$" + salt + "$", "密码哈希格式不正确"},
      {"N not a number", "scrypt$abc$8$1$" + salt + "$" + key, R"(parsing "abc": invalid syntax)"},
      {"r too large for a number", "scrypt$32768$99999999999999999999$1$" + salt + "$" + key,
       R"(parsing "99999999999999999999": value out of range)"},
      {"salt not base64", "scrypt$32768$8$1$!!$" + key, "解码盐失败: "},
      {"padded salt", "scrypt$32768$8$1$" + salt + "==$" + key, "解码盐失败: "},
      {"key not base64", "scrypt$32768$8$1$" + salt + "$k*y", "解码哈希失败: "},
      {"N not a power of two", "scrypt$1000$8$1$" + salt + "$" + key, "派生密钥失败: N must be > 1 and a power of 2"},
      {"N zero", "scrypt$0$8$1$" + salt + "$" + key, "派生密钥失败: N must be > 1 and a power of 2"},
      {"p negative", "scrypt$32768$8$-1$" + salt + "$" + key, "派生密钥失败: r and p must be positive"},
      {"memory in gigabytes", "scrypt$1048576$16$1$" + salt + "$" + key, "派生密钥失败: "},
      {"hours of work", "scrypt$16384$1$1048576$" + salt + "$" + key, "派生密钥失败: "},
  };
  // scrypt needs about 128 * N * r bytes, so "memory in gigabytes" asks for 128 * 1048576 * 16,
  // which is 2 GiB. Such parameters must come back as an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_.values[kPasswordKey] = c.hash;
    // Each case signs in under its own name, so failures do not add up to a refusal.
    auto token = manager_.Login(c.name, "secret1");
    ASSERT_FALSE(token);
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(token.error().Text().starts_with(c.error)) << token.error().Text();
      // Something must follow the prefix, so the underlying cause is not lost.
      EXPECT_GT(token.error().Text().size(), c.error.size());
    } else {
      EXPECT_EQ(token.error().Text(), c.error);
    }
  }

  store_.values[kPasswordKey] = cases[0].hash;
  // After five failures on a damaged hash the sixth try reports the limit instead of the format
  // error, so a broken hash does not open the way to unlimited tries.
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(manager_.Login("c", "secret1"));
  expectLoginError("c", "secret1", ErrTooManyAttempts);
}

}  // namespace
}  // namespace pelora::auth
