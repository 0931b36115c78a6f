// Size anomalies: an archive much smaller or much larger than the object's
// recent good archives is usually a silent failure (an emptied site, a dump
// of the wrong database, a log folder that started to grow). Pure functions,
// safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"

namespace pelora::alerts {

// The setting's default: warn when an archive is below half the median.
inline constexpr int kDefaultSizeDropPercent = 50;
// Growth beyond this many times the median is warned about; not a setting.
inline constexpr int kSizeGrowthFactor = 10;
// How many of the newest earlier archives the median is taken over, and how
// many there must be before any judgement is made.
inline constexpr std::size_t kSizeHistory = 5;
inline constexpr std::size_t kSizeMinHistory = 3;

// The warning for a new archive of `size` bytes, given the sizes of the
// object's earlier good archives (oldest first; the newest kSizeHistory are
// used). None when there are fewer than kSizeMinHistory of them, when their
// median is 0, when `dropPercent` is 0 (the check is off, both ways), or
// when the size is within bounds: at or above dropPercent % of the median
// and at or below kSizeGrowthFactor times it. The texts:
//   "比最近 5 份的中位数小 83%（1.2 MB → 210.0 KB）"
//   "比最近 5 份的中位数大 12 倍（1.2 MB → 14.4 MB）"
// where 5 is how many archives the median was taken over, the percentage
// and the factor are rounded to whole numbers, and the sizes are humanBytes.
std::optional<std::string> sizeWarning(std::span<const std::int64_t> earlier, std::int64_t size, int dropPercent);

// The setting as the settings form checks it: 0 (off) to 99.
core::Status ValidateSizeDropPercent(int dropPercent);

// "1023 B", "1.0 KB", "1.5 MB", … up to "PB" (1024-based, one decimal), the
// form the run notifications use.
std::string humanBytes(std::int64_t n);

}  // namespace pelora::alerts
