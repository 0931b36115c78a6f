// Size anomalies against the median of the recent good archives.

#include "alerts/size.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelora::alerts {

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static constexpr char kUnits[] = "KMGTP";
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t m = n / 1024; m >= 1024 && exp < 4; m /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), kUnits[exp]);
}

std::optional<std::string> sizeWarning(std::span<const std::int64_t> earlier, std::int64_t size, int dropPercent) {
  if (dropPercent <= 0 || earlier.size() < kSizeMinHistory) return std::nullopt;
  const std::size_t used = std::min(earlier.size(), kSizeHistory);
  std::vector<std::int64_t> recent(earlier.end() - static_cast<std::ptrdiff_t>(used), earlier.end());
  std::sort(recent.begin(), recent.end());
  // The median, not the mean: one odd archive among the recent ones (a
  // first full dump, a day with a huge upload) must not move the yardstick.
  const double median = used % 2 == 1
                            ? static_cast<double>(recent[used / 2])
                            : (static_cast<double>(recent[used / 2 - 1]) + static_cast<double>(recent[used / 2])) / 2;
  // Nothing to compare against: objects that are legitimately empty stay quiet.
  if (median <= 0) return std::nullopt;
  const double s = static_cast<double>(size);
  const std::string change =
      fmt::format("（{} → {}）", humanBytes(static_cast<std::int64_t>(std::llround(median))), humanBytes(size));
  // Both sides scaled rather than divided, exact in a double for any real
  // size, so that a size of exactly dropPercent % is not warned about.
  if (s * 100 < median * dropPercent) {
    const long long smaller = std::llround((median - s) * 100 / median);
    return fmt::format("比最近 {} 份的中位数小 {}%{}", used, smaller, change);
  }
  if (s > median * kSizeGrowthFactor) {
    return fmt::format("比最近 {} 份的中位数大 {} 倍{}", used, std::llround(s / median), change);
  }
  return std::nullopt;
}

core::Status ValidateSizeDropPercent(int dropPercent) {
  if (dropPercent < 0 || dropPercent > 99) {
    return core::Fail(core::Invalid("大小骤降阈值必须在 0 到 99 之间（0 表示不检查）"));
  }
  return {};
}

}  // namespace pelora::alerts
