// Feedback to the maker: checks, the report and its delivery.
#include "feedback/feedback.h"

#include <ctime>

#include "build_identity.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "version/version.h"

namespace pelora::feedback {

namespace {

// Turns a submitted form into a report and posts it as JSON to a single receiver address. Data
// runs from DecodeFields through Normalize, which trims and checks it, into Build, which copies
// the fields without checking them again, and on to Sender::Deliver. Normalize therefore has to
// succeed before Build is called. A Sender fixes its address and HTTP client when it is made;
// Deliver only reads them and reports every outcome through its result.
constexpr auto kSendLimit = std::chrono::seconds(25);
constexpr std::size_t kReplyLimit = 4096;
constexpr std::size_t kTitleRunes = 40;

// gmtime_r fills the caller's own struct, so concurrent reports do not share the static buffer
// that gmtime uses.
std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

std::string appName() { return fmt::format("pelora-backup/{} ({})", version::kVersion, version::Target()); }

}  // namespace

std::string_view BuiltinReceiverURL() { return build::kFeedbackURL; }

void DecodeFields(core::ObjectReader& r, Submission& s) {
  r.Field("kind", s.Kind).Field("content", s.Content).Field("contact", s.Contact).Field("diagnostics", s.Diagnostics);
}

// Trims in place, so `s` is changed even when a check then fails. Kind is compared exactly,
// without trimming.
core::Status Normalize(Submission& s) {
  s.Content = std::string(core::TrimSpace(s.Content));
  s.Contact = std::string(core::TrimSpace(s.Contact));
  if (s.Kind != "bug" && s.Kind != "idea" && s.Kind != "question" && s.Kind != "other") {
    return core::Fail(core::Error("请选择反馈类型"));
  }
  // Counted in runes, not bytes: ten Chinese characters are 30 bytes in UTF-8 but count as 10
  // here.
  const std::size_t n = core::RuneCount(s.Content);
  if (n < kMinContent || n > kMaxContent) {
    return core::Fail(core::Errorf("反馈内容需要 {}-{} 个字", kMinContent, kMaxContent));
  }
  if (core::RuneCount(s.Contact) > kMaxContact) return core::Fail(core::Errorf("联系方式最长 {} 个字", kMaxContact));
  if (s.Contact.find('\n') != std::string::npos) return core::Fail(core::Error("联系方式不能换行"));
  return {};
}

std::string KindLabel(std::string_view kind) {
  if (kind == "bug") return "问题反馈";
  if (kind == "idea") return "功能建议";
  if (kind == "question") return "使用疑问";
  if (kind == "other") return "其他";
  // An unknown kind becomes its own label, so a report built without Normalize still gets a
  // readable title.
  return std::string(kind);
}

core::OrderedJson Diagnostics::ToJson() const {
  core::OrderedJson j;
  j["version"] = Version;
  j["install"] = Install;
  j["platform"] = Platform;
  j["uptime"] = Uptime;
  j["servers"] = Servers;
  j["jobs"] = Jobs;
  j["maxParallel"] = MaxParallel;
  j["verify"] = Verify;
  return j;
}

core::OrderedJson Report::ToJson() const {
  core::OrderedJson j;
  j["kind"] = Kind;
  j["content"] = Content;
  if (!Contact.empty()) j["contact"] = Contact;
  if (Diagnostics) j["diagnostics"] = Diagnostics->ToJson();
  j["app"] = App;
  j["at"] = core::FormatRFC3339NanoUTC(At);
  j["title"] = Title;
  j["body"] = Body;
  return j;
}

std::string title(std::string_view kind, std::string_view content) {
  // Without a line break find returns npos, and substr then takes the whole content.
  std::string_view first = core::TrimSpace(content.substr(0, content.find('\n')));
  std::string line(first);
  // The limit covers the line alone, not the "[label] " prefix: 40 runes stay as they are, 41 are
  // cut to 40 plus the ellipsis.
  if (core::RuneCount(first) > kTitleRunes) line = std::string(core::TruncateRunes(first, kTitleRunes)) + "…";
  return fmt::format("[{}] {}", KindLabel(kind), line);
}

std::string body(const Report& r) {
  std::string out = fmt::format("### 类型\n\n{}\n\n### 内容\n\n{}\n\n", KindLabel(r.Kind), r.Content);
  if (!r.Contact.empty()) out += fmt::format("### 联系方式\n\n{}\n\n", r.Contact);
  const std::tm tm = utc(r.At);
  // tm_year counts from 1900 and tm_mon from 0: March 2024 is held as 124 and 2.
  out += fmt::format("---\n\n沛洛备份 {} · {:04}-{:02}-{:02} {:02}:{:02} UTC\n", r.App, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  if (const auto& d = r.Diagnostics) {
    out += fmt::format(
        "\n### 诊断信息\n\n- 版本：{}\n- 安装方式：{}\n- 运行环境：{}\n- 已运行：{}\n- 服务器数：{}\n- 任务数：{}\n"
        "- 同时传输数量：{}\n- 完整性校验：{}\n",
        d->Version, d->Install, d->Platform, d->Uptime, d->Servers, d->Jobs, d->MaxParallel,
        d->Verify ? "开启" : "关闭");
  }
  return out;
}

Report Build(const Submission& s, std::chrono::system_clock::time_point at,
             const std::optional<Diagnostics>& diagnostics) {
  Report r;
  r.Kind = s.Kind;
  r.Content = s.Content;
  r.Contact = s.Contact;
  // Needs both the form's flag and a block from the caller; if either is missing, the JSON and the
  // body omit diagnostics.
  if (s.Diagnostics && diagnostics) r.Diagnostics = *diagnostics;
  r.App = appName();
  r.At = at;
  r.Title = title(r.Kind, r.Content);
  // Comes after the other fields because body reads Kind, Content, Contact, Diagnostics, App and
  // At from `r`.
  r.Body = body(r);
  return r;
}

core::OrderedJson DeliverResult::ToJson() const {
  core::OrderedJson j;
  j["mode"] = "endpoint";
  // Fixed, because Deliver returns a failed delivery as an error and never as a DeliverResult.
  j["ok"] = true;
  if (!Message.empty()) j["message"] = Message;
  return j;
}

// Prefers a non-empty message, then error, else an empty string: {"message":"","error":"x"} gives
// "x", while {"message":"ok","error":5} gives "".
std::string replyMessage(std::string_view reply) {
  auto doc = core::ParseJson(reply);
  if (!doc || !doc->is_object()) return "";
  // A reply whose fields have other types than strings is not one we can
  // read, as a strict decoder would judge it.
  for (const char* key : {"message", "error"}) {
    if (auto it = doc->find(key); it != doc->end() && !it->is_string() && !it->is_null()) return "";
  }
  // The type is tested again because null passes the loop above, and get_ref would throw on it.
  if (auto it = doc->find("message"); it != doc->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return it->get<std::string>();
  if (auto it = doc->find("error"); it != doc->end() && it->is_string()) return it->get<std::string>();
  return "";
}

core::OrderedJson Config::ToJson() const {
  const version::Maker& m = version::MakerInfo();
  core::OrderedJson j;
  j["mode"] = "endpoint";
  j["endpointConfigured"] = EndpointConfigured;
  j["site"] = m.Site;
  j["downloads"] = m.Downloads;
  j["authorName"] = m.AuthorName;
  j["authorURL"] = m.AuthorURL;
  j["authorSiteLabel"] = m.AuthorSiteLabel;
  j["receiver"] = Receiver;
  return j;
}

core::Result<Sender> Sender::New(std::string_view address, SenderOptions options) {
  return make(address, std::move(options), false);
}

core::Result<Sender> Sender::NewAllowPrivate(std::string_view address, SenderOptions options) {
  return make(address, std::move(options), true);
}

core::Result<Sender> Sender::make(std::string_view address, SenderOptions options, bool allowPrivate) {
  std::string endpoint(core::TrimSpace(address));
  // If the built-in address is empty too, a Sender is still made; Config then reports no receiver
  // and Deliver fails with ErrNoReceiver.
  if (endpoint.empty()) endpoint = std::string(BuiltinReceiverURL());
  if (!endpoint.empty()) {
    if (!allowPrivate) {
      if (auto url = netguard::Validate(endpoint); !url) return core::Fail(url.error());
    } else if (!netguard::ParseURL(endpoint)) {
      return core::Fail(core::Error("反馈接收端地址无效"));
    }
  }
  netguard::ClientOptions client;
  client.timeout = kSendLimit;
  client.resolve = std::move(options.resolve);
  if (allowPrivate) {
    client.allowPrivate = true;
    client.tooManyRedirects = "反馈接收端重定向次数过多";
  }
  return Sender(std::move(endpoint), netguard::Client(std::move(client)));
}

feedback::Config Sender::Config() const {
  feedback::Config c;
  // Compared as text, so entering the built-in address explicitly still counts as not configured.
  c.EndpointConfigured = endpoint_ != BuiltinReceiverURL();
  c.Receiver = !endpoint_.empty();
  return c;
}

core::Result<DeliverResult> Sender::Deliver(const core::Context& ctx, const Report& report) const {
  if (endpoint_.empty()) return core::Fail(ErrNoReceiver);
  netguard::Request req;
  req.method = "POST";
  req.url = endpoint_;
  req.headers = {"Content-Type: application/json", fmt::format("User-Agent: pelora-backup/{}", version::kVersion)};
  req.body = core::DumpJson(report.ToJson());
  req.maxBody = kReplyLimit;
  auto res = client_.Do(ctx, std::move(req));
  if (!res) return core::Fail(res.error().Wrap("发送反馈失败"));
  if (res->status < 200 || res->status > 299) return core::Fail(core::Errorf("反馈接收端返回 HTTP {}", res->status));
  // An unreadable reply to a 2xx status is still a success; its Message is empty and ToJson leaves
  // it out.
  return DeliverResult{replyMessage(res->body)};
}

}  // namespace pelora::feedback
