// Feedback to the maker: the administrator's submission is checked, turned
// into a report with a readable title and a Markdown body (optionally with
// a short diagnostics block) and posted as JSON to the feedback receiver
// through the outbound address guard. Nothing is stored or retried.
//
// Pure functions apart from Sender::Deliver (network); safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "netguard/netguard.h"

namespace pelora::feedback {

// No receiver address is set, neither by the build nor by QB_FEEDBACK_URL:
// a submission is answered with this and posted nowhere.
inline const core::Error ErrNoReceiver = core::Error::Sentinel("还没有设置反馈接收端，这条反馈没有发出");

// The built-in receiver address, a build setting (PELORA_FEEDBACK_URL);
// empty unless the build sets one.
std::string_view BuiltinReceiverURL();

inline constexpr std::size_t kMinContent = 5;
inline constexpr std::size_t kMaxContent = 1500;
inline constexpr std::size_t kMaxContact = 100;

// The body of "POST /api/feedback".
struct Submission {
  std::string Kind;  // "bug", "idea", "question" or "other"
  std::string Content;
  std::string Contact;
  bool Diagnostics = false;
};
void DecodeFields(core::ObjectReader& r, Submission& s);

// Trims content and contact, then checks, in this order: the kind
// ("请选择反馈类型"), the content length in characters ("反馈内容需要 5-1500 个字"),
// the contact length ("联系方式最长 100 个字") and a line feed in the contact
// ("联系方式不能换行").
core::Status Normalize(Submission& s);

// "问题反馈", "功能建议", "使用疑问", "其他"; any other text is its own label.
std::string KindLabel(std::string_view kind);

// The short description of this installation a report may carry (filled by
// the engine).
struct Diagnostics {
  std::string Version;
  std::string Install;
  std::string Platform;
  std::string Uptime;
  int Servers = 0;
  int Jobs = 0;
  int MaxParallel = 0;
  bool Verify = false;

  // {"version","install","platform","uptime","servers","jobs","maxParallel","verify"}
  core::OrderedJson ToJson() const;
};

// The document posted to the receiver.
struct Report {
  std::string Kind;
  std::string Content;
  std::string Contact;
  std::optional<feedback::Diagnostics> Diagnostics;
  std::string App;  // "pelora-backup/3.3.4 (linux/amd64)"
  std::chrono::system_clock::time_point At;
  std::string Title;
  std::string Body;

  // {"kind","content","contact"?,"diagnostics"?,"app","at","title","body"};
  // "at" in UTC, RFC 3339 with fractional seconds.
  core::OrderedJson ToJson() const;
};

// "[label] first line", the first line cut to 40 characters and "…".
std::string title(std::string_view kind, std::string_view content);
// The Markdown body of a report whose other fields are filled.
std::string body(const Report& r);

// A report of a normalized submission at `at`; the diagnostics are kept only
// when the submission asks for them.
Report Build(const Submission& s, std::chrono::system_clock::time_point at,
             const std::optional<Diagnostics>& diagnostics);

// The success answer of a delivery.
struct DeliverResult {
  std::string Message;  // what the receiver said, may be empty

  // {"mode":"endpoint","ok":true,"message"?}
  core::OrderedJson ToJson() const;
};

// The receiver's words in a reply: its "message" when that is a non-empty
// string, else its "error" when that is a string; empty for anything else.
std::string replyMessage(std::string_view reply);

// The feedback settings the browser shows: where feedback goes and the
// maker's texts (version::MakerInfo), fixed when the program is built.
struct Config {
  bool EndpointConfigured = false;  // the receiver differs from the built-in one
  bool Receiver = false;            // there is a receiver at all: without one nothing can be sent

  // {"mode","endpointConfigured","site","downloads","authorName","authorURL","authorSiteLabel","receiver"}
  core::OrderedJson ToJson() const;
};

struct SenderOptions {
  netguard::Resolver resolve;  // empty: the system resolver
};

class Sender {
 public:
  // The receiver at `address` (trimmed; empty means the built-in one, and
  // when that is empty too the sender has no receiver). The address must
  // pass the outbound check (its message otherwise). 25-second client.
  static core::Result<Sender> New(std::string_view address, SenderOptions options = {});
  // The same for a receiver deliberately put on a private network: the
  // address needs only to parse as http or https with a host ("反馈接收端地址无效")
  // and connections go to any address; redirects are still limited to 2
  // ("反馈接收端重定向次数过多") and their targets still checked.
  static core::Result<Sender> NewAllowPrivate(std::string_view address, SenderOptions options = {});

  const std::string& Endpoint() const { return endpoint_; }
  feedback::Config Config() const;

  // POSTs the report and reads at most 4096 bytes of the reply. Errors:
  // ErrNoReceiver, "发送反馈失败: %w" (the guard's refusals included),
  // "反馈接收端返回 HTTP %d".
  core::Result<DeliverResult> Deliver(const core::Context& ctx, const Report& report) const;

 private:
  Sender(std::string endpoint, netguard::Client client) : endpoint_(std::move(endpoint)), client_(std::move(client)) {}
  static core::Result<Sender> make(std::string_view address, SenderOptions options, bool allowPrivate);

  std::string endpoint_;
  netguard::Client client_;
};

}  // namespace pelora::feedback
