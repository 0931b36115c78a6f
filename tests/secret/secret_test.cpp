/*
 * Tests Box, which seals texts under a 32-byte key kept in a file. Load creates the key file when
 * it is missing and reads it otherwise, Seal turns text into base64, and Open reverses that or
 * reports why it cannot. The first tests work on the key file itself: its modes, its reuse and the
 * states that must stop loading. The rest use a fixture that gives each test a box with its own
 * new key.
 */
#include "secret/secret.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/encoding.h"
#include "testutil.h"

namespace pelora::secret {
namespace {

using testutil::ReadFile;
using testutil::TempDir;
using testutil::WriteFile;

// The mask keeps the set-id and sticky bits as well as the permissions, so an unexpected one also
// fails the comparison.
int modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(Box, FirstStartCreatesPrivateKeyAndSecondStartReadsIt) {
  TempDir dir;
  // Two folder levels are missing, and both must be created with mode 0700, not just the
  // innermost.
  auto keyPath = dir / "data" / "nested" / "secret.key";
  auto first = Box::Load(keyPath.string());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(ReadFile(keyPath).size(), 32u);
  EXPECT_EQ(modeOf(keyPath), 0600);
  EXPECT_EQ(modeOf(dir / "data"), 0700);
  EXPECT_EQ(modeOf(keyPath.parent_path()), 0700);

  std::string plain = "ssh 密码 \n\0 with NUL";
  auto sealed = first->Seal(plain);
  ASSERT_TRUE(sealed);
  std::string keyBefore = ReadFile(keyPath);

  auto second = Box::Load(keyPath.string());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(ReadFile(keyPath), keyBefore);
  // Opening with the second box shows that the key on disk is the one the first box sealed with.
  auto opened = second->Open(*sealed);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, plain);
}

// An empty file counts as a damaged key, not a missing one. Replacing it with a new key would make
// everything sealed under the old key unreadable for good.
TEST(Box, KeyFileOfWrongLengthStopsAndIsLeftUntouched) {
  for (std::size_t len : {0u, 31u, 33u}) {
    TempDir dir;
    auto keyPath = dir / "secret.key";
    std::string content(len, 'k');
    WriteFile(keyPath, content, 0600);
    auto box = Box::Load(keyPath.string());
    ASSERT_FALSE(box) << len;
    EXPECT_EQ(box.error().Text(), "key file " + keyPath.string() + " has unexpected length " + std::to_string(len));
    EXPECT_EQ(ReadFile(keyPath), content);
  }
}

TEST(Box, UnreadableKeyFileAndUncreatableFolderAreReported) {
  TempDir dir;
  // Stand-ins that fail for root too.
  std::filesystem::create_directory(dir / "secret.key");
  // A directory in the key's place makes reading fail whatever the user's rights, where a mode of
  // 000 would not stop root.
  auto box = Box::Load((dir / "secret.key").string());
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Text(), "read key file: read " + (dir / "secret.key").string() + ": is a directory");

  // A dangling link where the key's folder should be.
  std::filesystem::create_symlink(dir / "missing", dir / "link");
  // The link's name is taken although its target is absent, so mkdir reports that the file exists.
  box = Box::Load((dir / "link" / "secret.key").string());
  ASSERT_FALSE(box);
  EXPECT_EQ(box.error().Text(), "create key dir: mkdir " + (dir / "link").string() + ": file exists");
}

class SealedBox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = Box::Load((dir_ / "secret.key").string());
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use box_ without
    // checking it.
    ASSERT_TRUE(b) << b.error().Text();
    box_.emplace(*b);
  }
  TempDir dir_;
  std::optional<Box> box_;
};

// Empty text gets no nonce or tag, so a sealed empty value is itself empty.
TEST_F(SealedBox, EmptyTextStaysEmpty) {
  EXPECT_EQ(box_->Seal("").value(), "");
  EXPECT_EQ(box_->Open("").value(), "");
}

TEST_F(SealedBox, LayoutIsNonceCiphertextTagInPaddedBase64) {
  auto sealed = box_->Seal("hello");
  ASSERT_TRUE(sealed);
  // 12 + 5 + 16 = 33 bytes, and base64 writes 4 characters for every 3 bytes: 44.
  EXPECT_EQ(sealed->size(), 44u);
  auto raw = core::Base64Decode(*sealed, core::Base64Kind::kStd);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 5u + 16u);
  EXPECT_EQ(raw->find("hello"), std::string::npos);
  EXPECT_NE(box_->Seal("hello").value(), *sealed) << "each sealing draws a new nonce";
}

TEST_F(SealedBox, RefusesAlteredForeignTruncatedAndNonBase64Texts) {
  std::string sealed = box_->Seal("database password").value();
  std::string altered = sealed;
  // Character 20 falls in the ciphertext, after the 12 nonce bytes. It is swapped for another
  // valid base64 letter, so decoding succeeds and authentication has to catch the change.
  altered[20] = altered[20] == 'A' ? 'B' : 'A';

  TempDir other;
  std::string foreign = Box::Load((other / "secret.key").string())->Seal("database password").value();

  // 20 bytes hold the 12-byte nonce and 8 more, fewer than the 16 of a tag; the 11 bytes below do
  // not even fill the nonce.
  std::string noTag = core::Base64Encode(std::string(20, 'x'));
  std::string truncated = core::Base64Encode(std::string(11, 'x'));

  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"one character changed", altered, "open secret: message authentication failed"},
      {"sealed under another key", foreign, "open secret: message authentication failed"},
      {"too short for a tag", noTag, "open secret: message authentication failed"},
      {"shorter than a nonce", truncated, "secret payload is truncated"},
      {"not base64", "not base64!", "decode secret: illegal base64 data at input byte"},
      {"unpadded", sealed.substr(0, sealed.size() - 1), "decode secret: illegal base64 data at input byte"},
  };
  for (const auto& c : cases) {
    auto opened = box_->Open(c.text);
    ASSERT_FALSE(opened) << c.name;
    // The decoder's byte offset is its own business; the prefix is ours.
    EXPECT_EQ(opened.error().Text().substr(0, c.error.size()), c.error) << c.name;
  }
}

TEST_F(SealedBox, SealsAndOpensFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // Sized before the threads start, with each thread writing only its own element, so the counts
  // need no lock. They are read after the joins.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string plain = "thread " + std::to_string(t) + " round " + std::to_string(i);
        auto sealed = box_->Seal(plain);
        // A failed Seal is passed on as a failed result, so one check below counts errors from
        // either step.
        auto opened = sealed ? box_->Open(*sealed) : core::Result<std::string>(std::unexpected(sealed.error()));
        if (!opened || *opened != plain) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace pelora::secret
