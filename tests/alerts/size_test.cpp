// Size anomalies: the median of the recent archives, both thresholds at
// their boundaries, and the byte sizes the texts show.
#include "alerts/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelora::alerts {
namespace {

TEST(HumanBytes, MatchesTheRunNotifications) {
  // The unit is chosen before rounding: 1048575 bytes are still below 1 MB, so they are divided by
  // 1024 and 1023.999 is shown as "1024.0 KB". PB is the largest unit, so 2^60 gives "1024.0 PB".
  const struct {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},
      {1024 * 1024, "1.0 MB"},
      {std::int64_t{1} << 50, "1.0 PB"},
      {std::int64_t{1} << 60, "1024.0 PB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
}

// 1.2 * 1048576 is 1258291.2, cut to whole bytes.
constexpr std::int64_t kMB12 = 1258291;  // 1.2 MB

TEST(SizeWarning, Table) {
  const struct {
    const char* name;
    // Oldest first: with ten sizes, the last five make the median.
    std::vector<std::int64_t> earlier;
    std::int64_t size;
    // The share of the median an archive must reach, not the size of the drop allowed. With 80 and
    // a median of 1000, 799 warns although it is only 20% smaller. Zero switches off the growth
    // warning too.
    int dropPercent;
    // std::nullopt means no warning. Percentages are rounded: 215040 against 1258291 is 82.9%
    // smaller and is shown as 83%. For an even count the middle two are averaged, so 100, 200, 300
    // and 400 give 250, and an archive of 100 is 60% smaller.
    std::optional<std::string> want;
  } cases[] = {
      {"two earlier archives are too few", {1000, 1000}, 1, 50, std::nullopt},
      {"three are enough", {1000, 1000, 1000}, 100, 50, "比最近 3 份的中位数小 90%（1000 B → 100 B）"},
      {"exactly half is not below half", {1000, 1000, 1000}, 500, 50, std::nullopt},
      {"one byte below half", {1000, 1000, 1000}, 499, 50, "比最近 3 份的中位数小 50%（1000 B → 499 B）"},
      {"a stricter setting", {1000, 1000, 1000}, 799, 80, "比最近 3 份的中位数小 20%（1000 B → 799 B）"},
      {"exactly ten times is not above", {1000, 1000, 1000}, 10000, 50, std::nullopt},
      {"one byte above ten times", {1000, 1000, 1000}, 10001, 50, "比最近 3 份的中位数大 10 倍（1000 B → 9.8 KB）"},
      {"off: no warning either way", {1000, 1000, 1000}, 0, 0, std::nullopt},
      {"off: growth is not warned either", {1000, 1000, 1000}, 1000000, 0, std::nullopt},
      {"shrunk, as the operator sees it",
       {kMB12, kMB12 + 5, kMB12 - 5, kMB12 + 9, kMB12},
       210 * 1024,
       50,
       "比最近 5 份的中位数小 83%（1.2 MB → 210.0 KB）"},
      {"grown, as the operator sees it",
       {kMB12, kMB12 + 5, kMB12 - 5, kMB12 + 9, kMB12},
       15099494,
       50,
       "比最近 5 份的中位数大 12 倍（1.2 MB → 14.4 MB）"},
      // The five newest (1000 each) make the median; with all ten it would be 5000.
      {"only the five newest count",
       {9000, 9000, 9000, 9000, 9000, 1000, 1000, 1000, 1000, 1000},
       400,
       50,
       "比最近 5 份的中位数小 60%（1000 B → 400 B）"},
      {"one odd archive does not move the median", {1000, 1000, 900000, 1000, 1000}, 1000, 50, std::nullopt},
      {"even count: middle two averaged", {400, 100, 300, 200}, 100, 50, "比最近 4 份的中位数小 60%（250 B → 100 B）"},
      {"a median of zero gives no yardstick", {0, 0, 0}, 5000, 50, std::nullopt},
      {"an empty archive after real ones", {1000, 1000, 1000}, 0, 50, "比最近 3 份的中位数小 100%（1000 B → 0 B）"},
  };
  // Comparing the whole optional checks both whether a warning is given and its exact text.
  for (const auto& c : cases) {
    EXPECT_EQ(sizeWarning(c.earlier, c.size, c.dropPercent), c.want) << c.name;
  }
}

TEST(SizeWarning, SettingBounds) {
  EXPECT_TRUE(ValidateSizeDropPercent(0));
  EXPECT_TRUE(ValidateSizeDropPercent(99));
  // The nearest values outside the accepted range, one on each side.
  for (int bad : {-1, 100}) {
    auto r = ValidateSizeDropPercent(bad);
    // This must stop the test, because the lines below read an error that only a failed result
    // holds.
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(core::ErrInvalid));
    EXPECT_EQ(r.error().Text(), "大小骤降阈值必须在 0 到 99 之间（0 表示不检查）");
  }
}

}  // namespace
}  // namespace pelora::alerts
