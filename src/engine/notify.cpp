// Webhook notifications: the message posted when a run ends, and the test message.

#include "engine/notify.h"

#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "alerts/message.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "curl/url.h"
#include "engine/engine.h"
#include "version/version.h"

namespace pelora::engine {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(15);
constexpr std::size_t kReplyLimit = 8192;
// How a post that never got an answer is told, by postWebhook and in the log.
constexpr std::string_view kNotSent = "发送失败";

// ---- reading messages and replies back ----

// Go-like decoding of the few fields we read: an absent key or null leaves
// the value alone, a value of another type spoils the whole document.
bool readString(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const core::Json& obj, const char* key, std::optional<std::int64_t>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

bool readInt(const core::Json& obj, const char* key, std::int64_t& out) {
  std::optional<std::int64_t> v;
  if (!readInt(obj, key, v)) return false;
  if (v) out = *v;
  return true;
}

std::optional<Summary> readSummary(std::string_view body) {
  auto doc = core::ParseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const core::Json& o = *doc;
  Summary s;
  if (!readString(o, "event", s.Event) || !readString(o, "jobName", s.JobName) || !readString(o, "status", s.Status) ||
      !readString(o, "message", s.Message) || !readString(o, "at", s.At) || !readInt(o, "bytes", s.Bytes) ||
      !readInt(o, "succeeded", s.Succeeded) || !readInt(o, "failed", s.Failed) || !readInt(o, "skipped", s.Skipped)) {
    return std::nullopt;
  }
  if (auto it = o.find("failures"); it != o.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const core::Json& f : *it) {
      if (!f.is_string()) return std::nullopt;
      s.Failures.push_back(f.get<std::string>());
    }
  }
  return s;
}

// Which robot an address belongs to: alerts::robotOf.
using alerts::Robot;
using alerts::robotOf;

}  // namespace


std::string botText(const Summary& s) {
  if (s.Event == "test") return "【沛洛备份】测试通知\n如果你看到这条消息，说明 Webhook 已经配置成功。";
  std::string label = s.Status;
  if (s.Status == store::kRunSuccess) {
    label = "成功";
  } else if (s.Status == store::kRunPartial) {
    label = "部分成功";
  } else if (s.Status == store::kRunFailed) {
    label = "失败";
  } else if (s.Status == store::kRunCanceled) {
    label = "已停止";
  }
  std::string out = fmt::format("【沛洛备份】{}\n", label);
  if (!s.JobName.empty()) out += fmt::format("任务：{}\n", s.JobName);
  out += fmt::format("结果：成功 {}，失败 {}", s.Succeeded, s.Failed);
  if (s.Skipped > 0) out += fmt::format("，跳过 {}", s.Skipped);
  out += '\n';
  if (s.Bytes > 0) out += fmt::format("大小：{}\n", humanBytes(s.Bytes));
  if (!s.Message.empty()) out += fmt::format("说明：{}\n", s.Message);
  if (!s.Failures.empty()) out += fmt::format("首个错误：{}\n", s.Failures.front());
  if (!s.At.empty()) out += fmt::format("时间：{}", s.At);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::string> botEnvelope(std::string_view address, std::string_view body) {
  const std::optional<Summary> summary = readSummary(body);
  if (!summary) return std::nullopt;
  core::OrderedJson doc;
  switch (robotOf(address)) {
    case Robot::kWeCom:
    case Robot::kDingTalk:
      doc["msgtype"] = "text";
      doc["text"] = {{"content", botText(*summary)}};
      break;
    case Robot::kFeishu:
      doc["content"] = {{"text", botText(*summary)}};
      doc["msg_type"] = "text";
      break;
    case Robot::kNone:
      return std::nullopt;
  }
  return core::DumpJson(doc);
}

std::string botRejection(std::string_view reply) {
  auto doc = core::ParseJson(reply);
  if (!doc || !doc->is_object()) return "";
  std::optional<std::int64_t> errcode, code, statusCode;
  std::string errmsg, msg, statusMessage;
  const core::Json& o = *doc;
  if (!readInt(o, "errcode", errcode) || !readInt(o, "code", code) || !readInt(o, "StatusCode", statusCode) ||
      !readString(o, "errmsg", errmsg) || !readString(o, "msg", msg) ||
      !readString(o, "StatusMessage", statusMessage)) {
    return "";  // not a reply of that form: nothing to judge by
  }
  if (errcode && *errcode != 0) return fmt::format("errcode {}: {}", *errcode, errmsg);
  if (code && *code != 0) return fmt::format("code {}: {}", *code, msg);
  if (statusCode && *statusCode != 0) return fmt::format("StatusCode {}: {}", *statusCode, statusMessage);
  return "";
}

core::Result<std::string> ValidateWebhook(std::string_view address) {
  const std::string_view trimmed = core::TrimSpace(address);
  if (trimmed.empty()) return std::string();
  if (!core::HasPrefix(trimmed, "http://") && !core::HasPrefix(trimmed, "https://")) {
    return core::Fail(core::Error("webhook 地址必须以 http:// 或 https:// 开头"));
  }
  return std::string(trimmed);
}

std::string runMessage(std::int64_t runID, const store::Job& job, const std::string& status, const std::string& message,
                       const backup::Result& result, std::int64_t at, std::string_view kind) {
  core::OrderedJson doc;
  doc["at"] = core::FormatRFC3339(at);
  doc["bytes"] = result.Bytes;
  doc["event"] = "run.finished";
  doc["failed"] = result.Failed;
  doc["failures"] = result.Failures.empty() ? core::OrderedJson(nullptr) : core::OrderedJson(result.Failures);
  doc["jobId"] = job.ID;
  doc["jobName"] = job.Name;
  doc["kind"] = kind;
  doc["message"] = message;
  doc["runId"] = runID;
  doc["skipped"] = result.Skipped;
  doc["status"] = status;
  doc["succeeded"] = result.Succeeded;
  return core::DumpJson(doc);
}

std::string testMessage(std::int64_t at) {
  core::OrderedJson doc;
  doc["app"] = std::string("pelora-backup/") + version::kVersion;
  doc["at"] = core::FormatRFC3339(at);
  doc["event"] = "test";
  doc["message"] = "这是一条来自沛洛备份的测试通知";
  return core::DumpJson(doc);
}

core::Status postWebhook(const core::Context& parent, const std::string& address, const std::string& body,
                         const netguard::Resolver& resolve) {
  const core::Context ctx = parent.WithTimeout(kSendLimit);
  const std::string payload = botEnvelope(address, body).value_or(body);

  if (const curl::Url url(address); url.Code() != 0) {
    return core::Fail(core::Wrap("构建请求失败", core::Error(url.ErrorText())));
  }

  netguard::ClientOptions options;
  options.timeout = kSendLimit;
  // A receiver on the administrator's own network is a real use, so private
  // and loopback addresses are allowed; link-local and metadata addresses
  // are refused as written, as resolved and as connected. The answer is the
  // receiver's own: no redirect is followed. Failures are told as short
  // classes, so that the settings page's test cannot serve to probe the
  // network behind the service.
  options.allowPrivate = true;
  options.followRedirects = false;
  options.shortErrors = true;
  options.resolve = resolve;
  netguard::Request req;
  req.method = "POST";
  req.url = address;
  req.headers = {"Content-Type: application/json", std::string("User-Agent: pelora-backup/") + version::kVersion};
  req.body = payload;
  req.maxBody = kReplyLimit;

  auto reply = netguard::Client(std::move(options)).Do(ctx, std::move(req));
  if (!reply) {
    // The address is left out of the text: a robot's address carries its
    // access key, and this error ends up in the process log. The client's
    // own limit is the context's deadline, and may notice it a moment
    // before the context does.
    const core::Error& err = reply.error();
    core::Error cause = ctx.Done()                          ? ctx.ErrOrCanceled()
                        : err.Is(core::ErrDeadlineExceeded) ? core::ErrDeadlineExceeded
                                                            : err;
    return core::Fail(core::Wrap(kNotSent, cause));
  }
  // Only the status and the robots' own error fields are told, never the
  // body itself, whatever answered.
  if (reply->status >= 300) return core::Fail(core::Errorf("对方返回 HTTP {}", reply->status));
  if (std::string why = botRejection(reply->body); !why.empty()) {
    return core::Fail(core::Error("接收端拒绝: " + why));
  }
  return {};
}

core::Status TestWebhook(const core::Context& ctx, std::string_view address, const netguard::Resolver& resolve) {
  auto cleaned = ValidateWebhook(address);
  if (!cleaned) return core::Fail(cleaned.error());
  if (cleaned->empty()) return core::Fail(core::Error("请先填写 Webhook 地址"));
  return postWebhook(ctx, *cleaned, testMessage(core::NowUnix()), resolve);
}

namespace {

// Posts `body` on a detached thread, without the engine: a notification may
// outlive it (the service stopping does not cut it short), bounded by its
// own 15 s. `sentLine`, when not empty, is logged once it was delivered.
void deliverDetached(std::string address, std::string body, std::string sentLine) {
  auto deliver = [address = std::move(address), body = std::move(body), sentLine = std::move(sentLine)] {
    try {
      const core::Status sent = postWebhook(core::Context::Background(), address, body);
      if (sent) {
        if (!sentLine.empty()) core::LogLine(sentLine);
      } else {
        // A post without an answer already says so; an answer that refused
        // it (an HTTP status, a robot's error) is told as a failure here.
        const core::Error& why = sent.error();
        core::Logf("webhook: {}", why.Text().starts_with(kNotSent) ? why : why.Wrap(kNotSent));
      }
    } catch (const std::exception& e) {
      core::Logf("webhook: 发送失败: 内部错误: {}", e.what());
    }
  };
  try {
    std::thread(std::move(deliver)).detach();
  } catch (const std::system_error& e) {
    core::Logf("webhook: 发送失败: 内部错误: {}", e.what());
  }
}

}  // namespace

void Engine::notify(std::int64_t runID, const store::Job& job, const std::string& status, const std::string& message,
                    const backup::Result& result, std::string_view kind) {
  std::string address = Settings().WebhookURL;
  if (address.empty()) return;
  deliverDetached(std::move(address), runMessage(runID, job, status, message, result, now(), kind),
                  fmt::format("webhook: 已发送（任务 {}，状态 {}）", job.ID, status));
}

void Engine::notifyOffsiteFailure(const store::OffsiteCopy& copy, const std::string& targetName,
                                  const std::string& jobName) {
  std::string address = Settings().WebhookURL;
  if (address.empty()) return;
  core::OrderedJson doc;
  doc["at"] = core::FormatRFC3339(now());
  doc["error"] = copy.Error;
  doc["event"] = "offsite.failed";
  doc["jobId"] = copy.JobID;
  doc["jobName"] = jobName;
  doc["key"] = copy.Key;
  doc["runId"] = copy.RunID;
  doc["target"] = targetName;
  deliverDetached(std::move(address), core::DumpJson(doc), {});
}

}  // namespace pelora::engine
