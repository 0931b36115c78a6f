// Alert kinds, the channels' event filter and the folder-space rule.

#include "alerts/kinds.h"

#include <array>
#include <utility>

#include "core/strings.h"
#include "store/records.h"

namespace pelora::alerts {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 10> kNames = {{
    {Kind::kRunSucceeded, "run.succeeded"},
    {Kind::kRunCanceled, "run.canceled"},
    {Kind::kRunFailed, "run.failed"},
    {Kind::kRunPartial, "run.partial"},
    {Kind::kSizeWarning, "size.warning"},
    {Kind::kJobOverdue, "job.overdue"},
    {Kind::kJobRecovered, "job.recovered"},
    {Kind::kDrillFailed, "drill.failed"},
    {Kind::kOffsiteFailed, "offsite.failed"},
    {Kind::kFolderNearlyFull, "folder.nearly_full"},
}};

}  // namespace

std::string_view kindName(Kind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

std::optional<Kind> parseKind(std::string_view name) {
  for (const auto& [k, n] : kNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

bool isProblem(Kind kind) { return kind != Kind::kRunSucceeded && kind != Kind::kRunCanceled; }

std::optional<Kind> runEndKind(std::string_view runKind, std::string_view status) {
  const bool drill = runKind == store::kRunDrill;
  if (status == store::kRunSuccess) return Kind::kRunSucceeded;
  if (status == store::kRunCanceled) return Kind::kRunCanceled;
  if (status == store::kRunPartial) return drill ? Kind::kDrillFailed : Kind::kRunPartial;
  if (status == store::kRunFailed) return drill ? Kind::kDrillFailed : Kind::kRunFailed;
  return std::nullopt;
}

bool wants(std::string_view events, Kind kind) { return events != kEventsProblems || isProblem(kind); }

core::Result<std::string> ValidateEvents(std::string_view events) {
  const std::string_view trimmed = core::TrimSpace(events);
  if (trimmed.empty()) return std::string(kEventsAll);
  if (trimmed != kEventsAll && trimmed != kEventsProblems) {
    return core::Fail(core::Invalid("通知范围只能是 all（每次运行结束都通知）或 problems（只通知问题）"));
  }
  return std::string(trimmed);
}

bool folderNearlyFull(std::int64_t freeBytes, std::int64_t totalBytes, std::int64_t largestRunBytes) {
  // free < 5 % of total, that is free × 20 < total, without the product
  // (which could overflow for absurd inputs): with total = 20q + r it holds
  // exactly when free < q, or free == q and r > 0.
  if (totalBytes > 0) {
    const std::int64_t q = totalBytes / 20;
    if (freeBytes < q || (freeBytes == q && totalBytes % 20 != 0)) return true;
  }
  // free < 2 × largest, likewise without the doubling.
  return largestRunBytes > 0 && (freeBytes < largestRunBytes || freeBytes - largestRunBytes < largestRunBytes);
}

}  // namespace pelora::alerts
