// Alert kinds, the channels' event filter and the backup folder's space rule.
#include "alerts/kinds.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace pelora::alerts {
namespace {

// Pins down the rules that decide which alerts exist and who gets them, with tables of inputs and
// expected answers and no outside resources. The first two tests walk the list below, checking the
// names in both directions and then the channel filter, so a new kind is covered there once it is
// added by hand. The tests after them carry their own tables, for run endings, the events setting
// and free space, and share no state.
constexpr Kind kAll[] = {Kind::kRunSucceeded,  Kind::kRunCanceled,     Kind::kRunFailed,    Kind::kRunPartial,
                         Kind::kSizeWarning,   Kind::kJobOverdue,      Kind::kJobRecovered, Kind::kDrillFailed,
                         Kind::kOffsiteFailed, Kind::kFolderNearlyFull};

TEST(Kinds, NamesAreDistinctAndReadBack) {
  std::set<std::string_view> seen;
  for (Kind k : kAll) {
    // insert() reports false for a name already in the set, so two kinds sharing a name fail here.
    EXPECT_TRUE(seen.insert(kindName(k)).second) << kindName(k);
    EXPECT_EQ(parseKind(kindName(k)), k) << kindName(k);
  }
  EXPECT_EQ(parseKind("run.finished"), std::nullopt);
  EXPECT_EQ(parseKind(""), std::nullopt);
}

TEST(Kinds, WhichChannelsWantWhat) {
  for (Kind k : kAll) {
    // A recovery is not ordinary, so a "problems" channel gets kJobRecovered as well.
    const bool ordinary = k == Kind::kRunSucceeded || k == Kind::kRunCanceled;
    EXPECT_TRUE(wants("all", k)) << kindName(k);
    EXPECT_EQ(wants("problems", k), !ordinary) << kindName(k);
    // A channel saved before the setting existed keeps getting every run end.
    EXPECT_TRUE(wants("", k)) << kindName(k);
    // An unknown setting lets everything through, as "all" does.
    EXPECT_TRUE(wants("garbled", k)) << kindName(k);
  }
}

TEST(Kinds, RunEnds) {
  const struct {
    const char* runKind;
    const char* status;
    std::optional<Kind> want;
  } cases[] = {
      {"backup", "success", Kind::kRunSucceeded}, {"backup", "partial", Kind::kRunPartial},
      {"backup", "failed", Kind::kRunFailed},     {"backup", "canceled", Kind::kRunCanceled},
      {"restore", "failed", Kind::kRunFailed},    {"drill", "failed", Kind::kDrillFailed},
      {"drill", "partial", Kind::kDrillFailed},   {"drill", "success", Kind::kRunSucceeded},
      {"backup", "running", std::nullopt},        {"backup", "", std::nullopt},
  };
  // A partial drill counts as a failed one, while a partial backup keeps its own kind. A status
  // that is not an ending gives no kind.
  for (const auto& c : cases) EXPECT_EQ(runEndKind(c.runKind, c.status), c.want) << c.runKind << " " << c.status;
}

TEST(Kinds, EventsSetting) {
  EXPECT_EQ(ValidateEvents(""), "all");
  EXPECT_EQ(ValidateEvents(" problems\n"), "problems");
  EXPECT_EQ(ValidateEvents("all"), "all");
  // After trimming, the match is exact: a capital letter or a list of two valid words is refused.
  for (const char* bad : {"none", "Problems", "all,problems"}) {
    auto r = ValidateEvents(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(core::ErrInvalid));
    EXPECT_EQ(r.error().Text(), "通知范围只能是 all（每次运行结束都通知）或 problems（只通知问题）");
  }
}

TEST(Kinds, FolderNearlyFull) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    // An alert is due when free is under 5 % of total or under twice largest. For 1001 in total
    // the limit is 50.05, so 50 is below it; dividing 1001 by 20 in whole numbers would give 50
    // and miss that. Doubling kMax / 2 + 1 gives 2^63, one more than the type can hold.
    std::int64_t free, total, largest;
    bool want;
  } cases[] = {
      {"plenty", 500, 1000, 100, false},
      {"exactly 5 % free is not below", 50, 1000, 0, false},
      {"below 5 %", 49, 1000, 0, true},
      {"5 % of 1001 is 50.05", 50, 1001, 0, true},
      {"exactly twice the largest run fits", 200, 1000, 100, false},
      {"less than twice the largest run", 199, 1000, 100, true},
      {"less than the largest run", 99, 1000, 100, true},
      {"unknown total: only the run rule", 0, 0, 0, false},
      {"unknown total, big run", 10, 0, 100, true},
      {"no run yet: only the share rule", 60, 1000, 0, false},
      {"huge values do not overflow", kMax / 2, kMax, kMax / 2 + 1, true},
      {"huge values, enough room", kMax, kMax, kMax / 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(folderNearlyFull(c.free, c.total, c.largest), c.want) << c.name;
}

}  // namespace
}  // namespace pelora::alerts
