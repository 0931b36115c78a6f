// Webhook notifications: the message posted when a run ends, the test
// message of the settings page, and the text forms that the group robots of
// WeCom, DingTalk and Feishu / Lark accept in its place.
//
// Delivery is best-effort and tried once; a run notification's outcome only
// reaches the process log (Engine::notify). Everything here is safe from
// any thread; only postWebhook and TestWebhook touch the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/size.h"
#include "backup/runner.h"
#include "core/context.h"
#include "core/error.h"
#include "netguard/netguard.h"
#include "store/records.h"

namespace pelora::engine {

// What a robot's text is built from, read back from a run or test message.
struct Summary {
  std::string Event;
  std::string JobName;
  std::string Status;
  std::string Message;
  std::int64_t Bytes = 0;
  std::int64_t Succeeded = 0;
  std::int64_t Failed = 0;
  std::int64_t Skipped = 0;
  std::vector<std::string> Failures;
  std::string At;
};

// The run message as JSON text: keys "at", "bytes", "event", "failed",
// "failures" (null when there are none), "jobId", "jobName", "kind" (the
// run's: "backup", "restore" or "drill"), "message", "runId", "skipped",
// "status", "succeeded", in that (alphabetical) order. `at` is the sending
// time, written as local RFC 3339 with whole seconds.
std::string runMessage(std::int64_t runID, const store::Job& job, const std::string& status, const std::string& message,
                       const backup::Result& result, std::int64_t at, std::string_view kind = "backup");

// The test message: {"app","at","event":"test","message"}.
std::string testMessage(std::int64_t at);

// The robot body for `body` (a run or test message) when `address` belongs
// to a known robot service; none when it does not, or when `body` is not
// such a message (it then goes out unchanged).
std::optional<std::string> botEnvelope(std::string_view address, std::string_view body);

// The readable Chinese summary a robot shows.
std::string botText(const Summary& s);

// "1023 B", "1.0 KB", "1.5 MB", … up to "PB".
using alerts::humanBytes;

// Why a receiver that answered below 300 still refused the message
// ("errcode %d: %s", "code %d: %s", "StatusCode %d: %s"); empty when it
// accepted it, including any reply that is not such a JSON object.
std::string botRejection(std::string_view reply);

// The address with white space trimmed; empty means notifications off.
// Anything else must begin with "http://" or "https://".
core::Result<std::string> ValidateWebhook(std::string_view address);

// Posts `body` (in its robot form where the address calls for one) and
// judges the reply. Bounded by 15 s and by `ctx`. The receiver may be on a
// private network or on this machine, but never at a link-local or cloud
// metadata address: the address as written, every address its name
// resolves to (through `resolve`, the system's when empty) and the address
// connected to are checked. A redirect is an answer, not followed. Errors:
// "构建请求失败: …", "发送失败: …" (netguard::ErrLinkLocal, the context's
// error, or a short class of the failure such as "连接被拒绝", never the
// transport's text with addresses and ports), "对方返回 HTTP %d" (the body
// is not shown), "接收端拒绝: …" (botRejection).
core::Status postWebhook(const core::Context& ctx, const std::string& address, const std::string& body,
                         const netguard::Resolver& resolve = {});

// The settings page's test action: validates the address, then posts the
// test message under the caller's context.
core::Status TestWebhook(const core::Context& ctx, std::string_view address, const netguard::Resolver& resolve = {});

}  // namespace pelora::engine
