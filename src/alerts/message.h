// The texts an alert goes out as: the JSON body of a plain webhook, the text
// bodies of the WeCom, DingTalk and Feishu / Lark group robots (the same
// forms as the run notifications of engine/notify), and the subject and
// body of an e-mail. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "alerts/kinds.h"

namespace pelora::alerts {

// One alert. Fields that do not apply to its kind stay at their zero value
// and are left out of every text.
struct Alert {
  alerts::Kind Kind = alerts::Kind::kRunFailed;
  std::int64_t At = 0;     // when it is sent, Unix seconds
  std::int64_t JobID = 0;  // 0: about no job (the folder, the off-site queue)
  std::string JobName;
  std::string RunKind;     // the run's kind for run ends: "backup" (also when empty), "restore", "drill"
  std::int64_t RunID = 0;  // the run it is about; 0: none
  std::string Object;      // the object, as Target::Key() ("site/图片站"), for size and drill alerts
  std::string Message;     // what happened, in the words of whatever found it
  // job.overdue: the last success (0 = never) and when the job became overdue.
  std::int64_t LastSuccessAt = 0;
  std::int64_t OverdueSince = 0;
  // folder.nearly_full: the backup folder's space.
  std::int64_t FreeBytes = 0;
  std::int64_t TotalBytes = 0;
};

// The short Chinese title of the alert: "备份失败", "备份部分成功",
// "备份成功", "备份已停止" (with "恢复" or "恢复演练" in place of "备份" for
// those runs), "备份大小异常", "备份逾期", "恢复正常", "恢复演练失败",
// "异地副本上传失败", "备份目录空间不足".
std::string alertTitle(const Alert& alert);

// The readable text a robot or an e-mail shows: "【沛洛备份】<title>", then
// one line each, where they apply, for 任务, 对象, 说明 (the message),
// 上次成功 (a time, or 从未), 逾期开始, 剩余空间 ("1.2 GB，共 100.0 GB"),
// and 时间 last. Times are local RFC 3339.
std::string alertText(const Alert& alert);

// The JSON body posted to a plain webhook, keys in this order: "at" (local
// RFC 3339), "event" ("alert"), "kind" (kindName), "jobId" (null without a
// job), "jobName", "title", "message", then only where they apply "runId",
// "object", "lastSuccessAt" (RFC 3339, null for never) and "overdueSince",
// "freeBytes" and "totalBytes". Like every JSON text of the service, <, >
// and & are escaped.
std::string webhookBody(const Alert& alert);

// The group robots, told apart by the webhook address as engine/notify does.
enum class Robot { kNone, kWeCom, kDingTalk, kFeishu };
Robot robotOf(std::string_view address);

// The robot's text message carrying alertText:
//   WeCom, DingTalk: {"msgtype":"text","text":{"content":…}}
//   Feishu / Lark:   {"content":{"text":…},"msg_type":"text"}
// None for kNone (a plain webhook gets webhookBody).
std::optional<std::string> robotBody(Robot robot, const Alert& alert);

// What to post to `address`: its robot's body, or webhookBody.
std::string webhookPayload(std::string_view address, const Alert& alert);

// An e-mail subject: "【沛洛备份】<title>：<job name>", or without the job
// part for an alert about no job.
std::string mailSubject(const Alert& alert);

}  // namespace pelora::alerts
