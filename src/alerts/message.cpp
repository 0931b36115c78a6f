// Alert texts for webhooks, robots and e-mail.

#include "alerts/message.h"

#include <fmt/format.h>

#include "alerts/size.h"
#include "core/json.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "store/records.h"

namespace pelora::alerts {

namespace {

constexpr std::string_view kBrand = "【沛洛备份】";

// An empty or unrecognised kind falls through to the backup noun, so an alert that leaves RunKind
// unset still gets a complete title.
std::string_view runNoun(std::string_view runKind) {
  if (runKind == store::kRunRestore) return "恢复";
  if (runKind == store::kRunDrill) return "恢复演练";
  return "备份";
}

}  // namespace

// The noun varies only the four run-end titles; the other kinds have fixed text and ignore
// RunKind. A kRunFailed alert for a drill and a kDrillFailed alert therefore come out with the
// same title, 恢复演练失败.
std::string alertTitle(const Alert& alert) {
  const std::string_view noun = runNoun(alert.RunKind);
  switch (alert.Kind) {
    case Kind::kRunSucceeded:
      return fmt::format("{}成功", noun);
    case Kind::kRunCanceled:
      return fmt::format("{}已停止", noun);
    case Kind::kRunFailed:
      return fmt::format("{}失败", noun);
    case Kind::kRunPartial:
      return fmt::format("{}部分成功", noun);
    case Kind::kSizeWarning:
      return "备份大小异常";
    case Kind::kJobOverdue:
      return "备份逾期";
    case Kind::kJobRecovered:
      return "恢复正常";
    case Kind::kDrillFailed:
      return "恢复演练失败";
    case Kind::kOffsiteFailed:
      return "异地副本上传失败";
    case Kind::kFolderNearlyFull:
      return "备份目录空间不足";
  }
  // Reached only by a Kind value outside the cases above. Because the switch has no default label,
  // compilers can warn when a new Kind is added without a title.
  return "通知";
}

// Each optional line brings its own leading line break, so an omitted field leaves no blank line
// behind.
std::string alertText(const Alert& alert) {
  std::string out = fmt::format("{}{}", kBrand, alertTitle(alert));
  if (!alert.JobName.empty()) out += fmt::format("\n任务：{}", alert.JobName);
  if (!alert.Object.empty()) out += fmt::format("\n对象：{}", alert.Object);
  if (!alert.Message.empty()) out += fmt::format("\n说明：{}", alert.Message);
  if (alert.Kind == Kind::kJobOverdue) {
    out += fmt::format("\n上次成功：{}", alert.LastSuccessAt > 0 ? core::FormatRFC3339(alert.LastSuccessAt) : "从未");
    if (alert.OverdueSince > 0) out += fmt::format("\n逾期开始：{}", core::FormatRFC3339(alert.OverdueSince));
  }
  if (alert.Kind == Kind::kFolderNearlyFull) {
    out += fmt::format("\n剩余空间：{}，共 {}", humanBytes(alert.FreeBytes), humanBytes(alert.TotalBytes));
  }
  if (alert.At > 0) out += fmt::format("\n时间：{}", core::FormatRFC3339(alert.At));
  return out;
}

std::string webhookBody(const Alert& alert) {
  // Keys come out in the order they are first assigned, so moving an assignment below changes the
  // documented key order.
  core::OrderedJson doc;
  doc["at"] = core::FormatRFC3339(alert.At);
  doc["event"] = "alert";
  doc["kind"] = kindName(alert.Kind);
  // Both branches are wrapped in OrderedJson because the conditional operator needs one common
  // type for a number and null.
  doc["jobId"] = alert.JobID > 0 ? core::OrderedJson(alert.JobID) : core::OrderedJson(nullptr);
  doc["jobName"] = alert.JobName;
  doc["title"] = alertTitle(alert);
  doc["message"] = alert.Message;
  if (alert.RunID > 0) doc["runId"] = alert.RunID;
  if (!alert.Object.empty()) doc["object"] = alert.Object;
  if (alert.Kind == Kind::kJobOverdue) {
    doc["lastSuccessAt"] = alert.LastSuccessAt > 0 ? core::OrderedJson(core::FormatRFC3339(alert.LastSuccessAt))
                                                   : core::OrderedJson(nullptr);
    if (alert.OverdueSince > 0) doc["overdueSince"] = core::FormatRFC3339(alert.OverdueSince);
  }
  // Plain byte counts go out here, while alertText passes the same two fields through humanBytes.
  if (alert.Kind == Kind::kFolderNearlyFull) {
    doc["freeBytes"] = alert.FreeBytes;
    doc["totalBytes"] = alert.TotalBytes;
  }
  return core::DumpJson(doc);
}

Robot robotOf(std::string_view address) {
  // Lower-casing first lets the lower-case patterns below match an address typed as
  // OAPI.DingTalk.com.
  const std::string a = core::ToLower(address);
  auto has = [&a](std::string_view part) { return a.find(part) != std::string::npos; };
  if (has("qyapi.weixin.qq.com")) return Robot::kWeCom;
  if (auto at = a.find("work.weixin.qq.com");
      at != std::string::npos && a.find("/cgi-bin/webhook", at) != std::string::npos) {
    return Robot::kWeCom;
  }
  if (has("oapi.dingtalk.com")) return Robot::kDingTalk;
  if (has("open.feishu.cn") || has("open.larksuite.com")) return Robot::kFeishu;
  return Robot::kNone;
}

std::optional<std::string> robotBody(Robot robot, const Alert& alert) {
  core::OrderedJson doc;
  switch (robot) {
    case Robot::kWeCom:
    case Robot::kDingTalk:
      doc["msgtype"] = "text";
      doc["text"] = {{"content", alertText(alert)}};
      break;
    case Robot::kFeishu:
      doc["content"] = {{"text", alertText(alert)}};
      doc["msg_type"] = "text";
      break;
    case Robot::kNone:
      // No body tells the caller to fall back, as webhookPayload does with webhookBody.
      return std::nullopt;
  }
  return core::DumpJson(doc);
}

std::string webhookPayload(std::string_view address, const Alert& alert) {
  if (auto body = robotBody(robotOf(address), alert)) return *body;
  return webhookBody(alert);
}

// The job name goes in as it stands, and buildMail refuses a subject that contains a line break.
std::string mailSubject(const Alert& alert) {
  if (alert.JobName.empty()) return fmt::format("{}{}", kBrand, alertTitle(alert));
  return fmt::format("{}{}：{}", kBrand, alertTitle(alert), alert.JobName);
}

}  // namespace pelora::alerts
