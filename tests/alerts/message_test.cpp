// Alert texts: the readable text of each kind, the robots' envelopes, the
// plain webhook body with its key order, and e-mail subjects.
#include "alerts/message.h"

#include <gtest/gtest.h>

#include <string>

#include "zone.h"

namespace pelora::alerts {
namespace {

// Pins the exact output of an alert in its four forms: readable text, chat robot envelope, plain
// webhook body and mail subject. Alerts are built by hand with the fields their kind reports, and
// whole strings are compared, so a changed word, key order or escape fails. The envelopes wrap the
// readable text as one JSON string, while the webhook body lists the fields one by one. Alerts
// hold times as seconds, yet the expected strings carry +08:00, so they depend on the zone the
// tests run in.
constexpr std::int64_t kAt = 1741547130;       // 2025-03-10T03:05:30+08:00
constexpr std::int64_t kEarlier = 1741305600;  // 2025-03-07T08:00:00+08:00
constexpr std::int64_t kSince = 1741413600;    // 2025-03-08T14:00:00+08:00

// Leaves RunKind, Object and Message unset. The texts below then omit the object and message
// lines, and a run without a kind reads as a backup.
Alert about(Kind kind) {
  Alert a;
  a.Kind = kind;
  a.At = kAt;
  a.JobID = 7;
  a.JobName = "网站";
  return a;
}

TEST(AlertText, EachKind) {
  // Takes the alert by value and returns the changed copy, so a row can be written as one
  // expression inside the const table.
  auto with = [](Alert a, auto&& change) {
    change(a);
    return a;
  };
  const struct {
    const char* name;
    Alert alert;
    const char* want;
  } cases[] = {
      {"run failed", with(about(Kind::kRunFailed), [](Alert& a) { a.Message = "连接服务器失败: 连接被拒绝"; }),
       "【沛洛备份】备份失败\n任务：网站\n说明：连接服务器失败: 连接被拒绝\n时间：2025-03-10T03:05:30+08:00"},
      {"run partial", with(about(Kind::kRunPartial), [](Alert& a) { a.Message = "成功 2 项，失败 1 项"; }),
       "【沛洛备份】备份部分成功\n任务：网站\n说明：成功 2 项，失败 1 项\n时间：2025-03-10T03:05:30+08:00"},
      {"restore failed", with(about(Kind::kRunFailed), [](Alert& a) { a.RunKind = "restore"; }),
       "【沛洛备份】恢复失败\n任务：网站\n时间：2025-03-10T03:05:30+08:00"},
      {"run succeeded", about(Kind::kRunSucceeded),
       "【沛洛备份】备份成功\n任务：网站\n时间：2025-03-10T03:05:30+08:00"},
      {"drill run succeeded", with(about(Kind::kRunSucceeded), [](Alert& a) { a.RunKind = "drill"; }),
       "【沛洛备份】恢复演练成功\n任务：网站\n时间：2025-03-10T03:05:30+08:00"},
      {"run canceled", about(Kind::kRunCanceled),
       "【沛洛备份】备份已停止\n任务：网站\n时间：2025-03-10T03:05:30+08:00"},
      {"size warning",
       with(about(Kind::kSizeWarning),
            [](Alert& a) {
              a.Object = "site/图片站";
              a.Message = "比最近 5 份的中位数小 83%（1.2 MB → 210.0 KB）";
            }),
       "【沛洛备份】备份大小异常\n任务：网站\n对象：site/图片站\n说明：比最近 5 份的中位数小 83%（1.2 MB → 210.0 "
       "KB）\n时间：2025-03-10T03:05:30+08:00"},
      {"overdue",
       with(about(Kind::kJobOverdue),
            [](Alert& a) {
              // The next row leaves this unset, and the text then says 从未 (never) instead of
              // dropping the line as it does for an empty Object.
              a.LastSuccessAt = kEarlier;
              a.OverdueSince = kSince;
            }),
       "【沛洛备份】备份逾期\n任务：网站\n上次成功：2025-03-07T08:00:00+08:00\n逾期开始：2025-03-08T14:00:00+08:00\n"
       "时间：2025-03-10T03:05:30+08:00"},
      {"overdue, never succeeded", with(about(Kind::kJobOverdue), [](Alert& a) { a.OverdueSince = kSince; }),
       "【沛洛备份】备份逾期\n任务：网站\n上次成功：从未\n逾期开始：2025-03-08T14:00:00+08:00\n"
       "时间：2025-03-10T03:05:30+08:00"},
      {"recovered", with(about(Kind::kJobRecovered), [](Alert& a) { a.Message = "失败 3 次后再次成功"; }),
       "【沛洛备份】恢复正常\n任务：网站\n说明：失败 3 次后再次成功\n时间：2025-03-10T03:05:30+08:00"},
      {"drill failed",
       with(about(Kind::kDrillFailed),
            [](Alert& a) {
              a.Object = "database/shop";
              a.Message = "导入失败: ERROR 1064";
            }),
       "【沛洛备份】恢复演练失败\n任务：网站\n对象：database/shop\n说明：导入失败: ERROR 1064\n"
       "时间：2025-03-10T03:05:30+08:00"},
      {"offsite failed", with(about(Kind::kOffsiteFailed), [](Alert& a) { a.Message = "上传失败: HTTP 403"; }),
       "【沛洛备份】异地副本上传失败\n任务：网站\n说明：上传失败: HTTP 403\n时间：2025-03-10T03:05:30+08:00"},
      {"folder nearly full, about no job",
       with(Alert{},
            [](Alert& a) {
              // Built from an empty Alert and not from about(), so no job line is expected.
              a.Kind = Kind::kFolderNearlyFull;
              a.At = kAt;
              // The product is worked out from left to right: 3 * 1024 * 1024 still fits an int,
              // and the LL factor widens it before it would overflow. Half of 3 GB gives the 1.5
              // GB in the text.
              a.FreeBytes = 3 * 1024 * 1024 * 1024LL / 2;
              a.TotalBytes = 100 * 1024 * 1024 * 1024LL;
            }),
       "【沛洛备份】备份目录空间不足\n剩余空间：1.5 GB，共 100.0 GB\n时间：2025-03-10T03:05:30+08:00"},
  };
  // Compares the whole text, so the order of the lines and the missing line break at the end count
  // too.
  for (const auto& c : cases) EXPECT_EQ(alertText(c.alert), c.want) << c.name;
}

TEST(AlertText, RobotEnvelopes) {
  Alert a = about(Kind::kRunFailed);
  a.Message = "<空间不足> & 退出";
  // The content is alertText as JSON: line breaks as \n, and <, >, &
  // escaped like every JSON text of the service.
  const std::string content =
      R"(【沛洛备份】备份失败\n任务：网站\n说明：\u003c空间不足\u003e \u0026 退出\n时间：2025-03-10T03:05:30+08:00)";
  // Two robots share one envelope. Feishu's spells the key msg_type and has content in front of
  // it.
  const struct {
    const char* address;
    Robot robot;
    std::string want;
  } cases[] = {
      {"https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k", Robot::kWeCom,
       R"({"msgtype":"text","text":{"content":")" + content + R"("}})"},
      {"https://oapi.dingtalk.com/robot/send?access_token=t", Robot::kDingTalk,
       R"({"msgtype":"text","text":{"content":")" + content + R"("}})"},
      {"https://open.feishu.cn/open-apis/bot/v2/hook/x", Robot::kFeishu,
       R"({"content":{"text":")" + content + R"("},"msg_type":"text"})"},
      {"https://OPEN.LARKSUITE.COM/open-apis/bot/v2/hook/x", Robot::kFeishu,
       R"({"content":{"text":")" + content + R"("},"msg_type":"text"})"},
  };
  for (const auto& c : cases) {
    // The row in capitals shows that the case of the host does not matter.
    EXPECT_EQ(robotOf(c.address), c.robot) << c.address;
    EXPECT_EQ(robotBody(c.robot, a), c.want) << c.address;
    // For a robot's address the payload is the envelope and nothing else.
    EXPECT_EQ(webhookPayload(c.address, a), c.want) << c.address;
  }
  EXPECT_EQ(robotOf("https://hooks.example.com/x"), Robot::kNone);
  // An address of no known robot has no envelope, and webhookPayload falls back to the plain body.
  EXPECT_EQ(robotBody(Robot::kNone, a), std::nullopt);
  EXPECT_EQ(webhookPayload("https://hooks.example.com/x", a), webhookBody(a));
}

TEST(WebhookBody, KeysInOrderWithTheDetailsOfTheKind) {
  Alert failed = about(Kind::kRunFailed);
  // All four bodies in this test begin with the same seven keys, from at to message. The details
  // of the kind, here runId, follow them.
  failed.RunID = 42;
  failed.Message = "连接被拒绝";
  EXPECT_EQ(webhookBody(failed),
            R"({"at":"2025-03-10T03:05:30+08:00","event":"alert","kind":"run.failed","jobId":7,"jobName":"网站",)"
            R"("title":"备份失败","message":"连接被拒绝","runId":42})");

  Alert overdue = about(Kind::kJobOverdue);
  // LastSuccessAt stays unset and appears as null, so a receiver finds the key even for a job that
  // has not succeeded yet.
  overdue.OverdueSince = kSince;
  EXPECT_EQ(webhookBody(overdue),
            R"({"at":"2025-03-10T03:05:30+08:00","event":"alert","kind":"job.overdue","jobId":7,"jobName":"网站",)"
            R"("title":"备份逾期","message":"","lastSuccessAt":null,"overdueSince":"2025-03-08T14:00:00+08:00"})");

  Alert size = about(Kind::kSizeWarning);
  size.Object = "site/图片站";
  size.Message = "比最近 3 份的中位数大 12 倍（1000 B → 11.7 KB）";
  EXPECT_EQ(
      webhookBody(size),
      R"({"at":"2025-03-10T03:05:30+08:00","event":"alert","kind":"size.warning","jobId":7,"jobName":"网站",)"
      R"("title":"备份大小异常","message":"比最近 3 份的中位数大 12 倍（1000 B → 11.7 KB）","object":"site/图片站"})");

  // An alert about no job keeps both job keys, with null for the ID and an empty name.
  Alert folder;
  folder.Kind = Kind::kFolderNearlyFull;
  folder.At = kAt;
  folder.FreeBytes = 10;
  folder.TotalBytes = 1000;
  EXPECT_EQ(webhookBody(folder),
            R"({"at":"2025-03-10T03:05:30+08:00","event":"alert","kind":"folder.nearly_full","jobId":null,)"
            R"("jobName":"","title":"备份目录空间不足","message":"","freeBytes":10,"totalBytes":1000})");
}

TEST(MailSubject, WithAndWithoutJob) {
  EXPECT_EQ(mailSubject(about(Kind::kJobOverdue)), "【沛洛备份】备份逾期：网站");
  Alert folder;
  folder.Kind = Kind::kFolderNearlyFull;
  // Without a job name the subject ends after the title, with no colon.
  EXPECT_EQ(mailSubject(folder), "【沛洛备份】备份目录空间不足");
}

}  // namespace
}  // namespace pelora::alerts
