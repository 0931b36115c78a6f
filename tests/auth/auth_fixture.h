// The in-memory store and the fake clock shared by the auth suites.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "auth/auth.h"
#include "testutil.h"

namespace pelora::auth {

using TimePoint = std::chrono::system_clock::time_point;

class FakeStore : public SecretStore {
 public:
  core::Result<std::string> GetSecret(const std::string& key) override {
    core::Result<std::string> value = core::Fail(core::Error("记录不存在"));
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      if (auto it = values.find(key); it != values.end()) value = it->second;
      if (reads++ == hookAtRead) hook = std::move(afterRead);
    }
    if (hook) hook();  // after the value was read, before the caller sees it
    return value;
  }
  core::Status SetSecret(const std::string& key, const std::string& value) override {
    std::lock_guard lock(mu);
    if (failSet) return core::Fail(core::Error("set secret: disk I/O error"));
    values[key] = value;
    return {};
  }
  std::string hash() {
    std::lock_guard lock(mu);
    return values[kPasswordKey];
  }

  std::mutex mu;
  std::map<std::string, std::string> values;
  bool failSet = false;
  int reads = 0;
  int hookAtRead = -1;
  std::function<void()> afterRead;
};

class AuthTest : public ::testing::Test {
 protected:
  FakeStore store_;
  // The fake clock only moves between calls, never while threads read it.
  TimePoint now_ = TimePoint{} + std::chrono::hours(24 * 365 * 56);
  Manager manager_{store_, [this] { return now_; }};

  // Stores testutil::kCheapSecret1Hash, for tests that make hundreds of attempts.
  void useCheapHash() {
    std::lock_guard lock(store_.mu);
    store_.values[kPasswordKey] = testutil::kCheapSecret1Hash;
  }

  std::string login(const std::string& client, const std::string& password) {
    auto token = manager_.Login(client, password);
    EXPECT_TRUE(token) << token.error().Text();
    return token.value_or("");
  }
  void expectLoginError(const std::string& client, const std::string& password, const core::Error& want) {
    auto token = manager_.Login(client, password);
    ASSERT_FALSE(token);
    EXPECT_TRUE(token.error().Is(want)) << token.error().Text();
  }
};

}  // namespace pelora::auth
