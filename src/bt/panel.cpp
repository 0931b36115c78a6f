#include "bt/panel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>

#include "bt/token.h"
#include "core/strings.h"
#include "core/timefmt.h"

namespace pelora::bt {

namespace {

constexpr const char* kUserAgent = "pelora-backup/1.0";

using Form = std::vector<std::pair<std::string, std::string>>;

// URL encoding as HTML forms use it: unreserved characters stay, a blank
// becomes "+", everything else is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Keys in sorted order; values of one key keep their order.
std::string encodeForm(Form form) {
  std::stable_sort(form.begin(), form.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out.push_back('&');
    out += queryEscape(k);
    out.push_back('=');
    out += queryEscape(v);
  }
  return out;
}

void addToken(Form& form, std::string_view key) {
  auto now = core::NowUnix();
  form.emplace_back("request_time", std::to_string(now));
  form.emplace_back("request_token", RequestToken(now, key));
}

// How one HTTP exchange ended.
struct Outcome {
  // Set when the exchange failed; the cause's text (curl's, the sink's or the
  // context's, with its identity).
  std::optional<core::Error> err;
  // The final response head had arrived: a failure now breaks the body.
  bool headersDone = false;
  long status = 0;
};

// One HTTP request on its own easy handle, driven through a multi handle so a
// cancelled context wakes the wait at once instead of at the next progress
// tick.
class Exchange {
 public:
  // Whether the receiver wants more of the body.
  enum class Flow { kMore, kEnough };
  // Receives each body chunk; an error stops the transfer and becomes the
  // outcome's error, kEnough ends it quietly.
  using BodySink = std::function<core::Result<Flow>(std::string_view)>;
  // Decides, once the status is known, whether the body is wanted.
  using HeadCheck = std::function<bool(long status)>;

  Exchange(std::string url, std::chrono::milliseconds timeout) : easy_(curl_easy_init()), url_(std::move(url)) {
    if (easy_ == nullptr) throw std::runtime_error("curl_easy_init failed");
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, kUserAgent);
    // Plain transport: no proxy from the environment, no redirects, and only
    // web schemes (a file:// or other address must not read anything).
    // "https://" never gets here; other spellings of it get curl's default
    // certificate checks.
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  }
  ~Exchange() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  void Post(std::string body) {
    body_ = std::move(body);
    headers_ = curl_slist_append(headers_, "Content-Type: application/x-www-form-urlencoded");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }

  Outcome Run(const core::Context& ctx, BodySink sink, HeadCheck check) {
    sink_ = std::move(sink);
    check_ = std::move(check);
    Outcome out;
    if (ctx.Done()) {  // nothing is sent for a call that has already ended
      out.err = ctx.ErrOrCanceled();
      return out;
    }
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
    curl_multi_add_handle(multi, easy_);
    CURLcode code = CURLE_OK;
    bool canceled = false;
    {
      core::CancelGuard wake(ctx, [multi] { curl_multi_wakeup(multi); });
      for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
          code = CURLE_FAILED_INIT;
          snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
          break;
        }
        if (running == 0) {
          int left = 0;
          while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
          }
          break;
        }
        if (ctx.Done()) {
          canceled = true;
          break;
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        if (ctx.Done()) {
          canceled = true;
          break;
        }
      }
    }
    curl_multi_remove_handle(multi, easy_);
    curl_multi_cleanup(multi);

    out.headersDone = headersDone_;
    out.status = status_;
    if (canceled) {
      out.err = ctx.ErrOrCanceled();
    } else if (sinkErr_) {
      out.err = *sinkErr_;
    } else if (code != CURLE_OK && !(stopped_ && code == CURLE_WRITE_ERROR)) {
      out.err = core::Error(errbuf_[0] != '\0' ? std::string(errbuf_) : curl_easy_strerror(code));
    }
    return out;
  }

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * n);
    // The blank line ends a response head; 1xx heads are followed by the real one.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->headersDone_ = true;
        self->status_ = code;
        if (self->check_ && !self->check_(code)) {
          self->stopped_ = true;
          return 0;
        }
      }
    }
    return size * n;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    core::Result<Flow> flow;
    // An exception must not unwind through curl's C frames.
    try {
      flow = self->sink_(std::string_view(data, size * n));
    } catch (const std::exception& e) {
      flow = core::Fail(core::Error(std::string("内部错误: ") + e.what()));
    }
    if (!flow) {
      self->sinkErr_ = std::move(flow.error());
      return 0;
    }
    if (*flow == Flow::kEnough) {
      self->stopped_ = true;
      return 0;
    }
    return size * n;
  }

  CURL* easy_;
  std::string url_;
  std::string body_;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  BodySink sink_;
  HeadCheck check_;
  bool headersDone_ = false;
  long status_ = 0;
  bool stopped_ = false;
  std::optional<core::Error> sinkErr_;
};

// --- reading the panel's loosely typed JSON ---------------------------------

std::int64_t readNumber(const core::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  if (v->is_string()) return core::ParseInt(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The shortest decimal that reads back as `d`, written without an exponent.
std::string plainDecimal(double d) {
  std::string s = fmt::format("{}", d);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  auto dot = mant.find('.');
  int intLen = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
  if (dot != std::string::npos) mant.erase(dot, 1);
  int point = intLen + exp;  // position of the decimal point in `mant`
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + mant;
  } else if (point >= static_cast<int>(mant.size())) {
    out = mant + std::string(static_cast<size_t>(point) - mant.size(), '0');
  } else {
    out = mant.substr(0, static_cast<size_t>(point)) + "." + mant.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

std::string readText(const core::Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) return plainDecimal(v->get<double>());
  return v->dump();  // true, false; nested values as their JSON text
}

const core::Json* field(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

core::Error typeError(const core::Json& v, std::string_view into) {
  return core::Errorf("json: cannot unmarshal {} into {}", core::JsonTypeName(v), into);
}

// Parses an answer. The parser's message quotes the text it last read, which
// for a cut-off answer can be megabytes: keep the message short.
core::Result<core::Json> parseAnswer(const std::string& body) {
  constexpr std::size_t kMaxMessageRunes = 200;
  auto doc = core::ParseJson(body);
  if (!doc && core::RuneCount(doc.error().Text()) > kMaxMessageRunes) {
    return core::Fail(core::Error(std::string(core::TruncateRunes(doc.error().Text(), kMaxMessageRunes)) + "..."));
  }
  return doc;
}

// The "data" rows of a list answer: objects with any fields. A null row or a
// missing "data" reads as nothing.
core::Result<std::vector<core::Json>> dataRows(const core::Result<core::Json>& doc) {
  if (!doc) return core::Fail(doc.error());
  std::vector<core::Json> rows;
  if (doc->is_null()) return rows;
  if (!doc->is_object()) return core::Fail(typeError(*doc, "object"));
  const core::Json* data = field(*doc, "data");
  if (data == nullptr || data->is_null()) return rows;
  if (!data->is_array()) return core::Fail(typeError(*data, "array"));
  for (const auto& row : *data) {
    if (row.is_null()) {
      rows.emplace_back(core::Json::object());
    } else if (!row.is_object()) {
      return core::Fail(typeError(row, "object"));
    } else {
      rows.push_back(row);
    }
  }
  return rows;
}

// True when the panel answered {"status": false, "msg": "...密钥..."}.
bool keyRejected(const core::Result<core::Json>& doc) {
  if (!doc || !doc->is_object()) return false;
  const core::Json* status = field(*doc, "status");
  const core::Json* msg = field(*doc, "msg");
  if (status == nullptr || !status->is_boolean() || status->get<bool>()) return false;
  if (msg == nullptr || !msg->is_string()) return false;
  return msg->get_ref<const std::string&>().find("密钥") != std::string::npos;
}

}  // namespace

core::OrderedJson Site::ToJson() const { return {{"id", ID}, {"name", Name}, {"path", Path}}; }

core::OrderedJson Database::ToJson() const { return {{"id", ID}, {"name", Name}, {"type", Type}}; }

Panel NewPanel(std::string_view address, std::string key) {
  std::string base(core::TrimSpace(address));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.find("://") == std::string::npos) base = "http://" + base;
  return Panel(std::move(base), std::move(key));
}

core::Result<Panel::Answer> Panel::post(const core::Context& ctx, std::string_view path, Form form) const {
  if (core::HasPrefix(baseURL_, "https://")) return core::Fail(ErrPanelHTTPS);
  addToken(form, key_);
  Exchange ex(baseURL_ + std::string(path), timeout_);
  ex.Post(encodeForm(std::move(form)));

  std::string body;
  Outcome out = ex.Run(
      ctx,
      [&body](std::string_view chunk) -> core::Result<Exchange::Flow> {
        // Answers beyond the cap are cut off silently.
        body.append(chunk.substr(0, kMaxAnswerBytes - body.size()));
        return body.size() >= kMaxAnswerBytes ? Exchange::Flow::kEnough : Exchange::Flow::kMore;
      },
      nullptr);
  if (out.err) {
    return core::Fail(core::Wrap(out.headersDone ? "读取面板响应失败" : "连接面板失败", *out.err));
  }
  if (out.status >= 400) return core::Fail(core::Errorf("面板返回 HTTP {}", out.status));
  auto json = parseAnswer(body);
  if (keyRejected(json)) return core::Fail(ErrPanelAuth);
  return Answer{std::move(body), std::move(json)};
}

core::Status Panel::Ping(const core::Context& ctx) const {
  auto answer = post(ctx, "/system?action=GetSystemTotal", {});
  if (!answer) return core::Fail(answer.error());
  if (answer->body.empty()) return core::Fail(core::Error("面板返回空响应"));
  return {};
}

core::Result<std::vector<Site>> Panel::ListSites(const core::Context& ctx) const {
  auto answer = post(ctx, "/data?action=getData&table=sites", {{"limit", "1000"}, {"p", "1"}, {"type", "-1"}});
  if (!answer) return core::Fail(answer.error());
  auto rows = dataRows(answer->json);
  if (!rows) return core::Fail(core::Wrap("解析站点列表失败", rows.error()));
  std::vector<Site> sites;
  sites.reserve(rows->size());
  for (const auto& row : *rows) {
    sites.push_back(Site{readNumber(field(row, "id")), readText(field(row, "name")), readText(field(row, "path"))});
  }
  return sites;
}

core::Result<std::vector<Database>> Panel::ListDatabases(const core::Context& ctx) const {
  auto answer = post(ctx, "/data?action=getData&table=databases", {{"limit", "1000"}, {"p", "1"}});
  if (!answer) return core::Fail(answer.error());
  auto rows = dataRows(answer->json);
  if (!rows) return core::Fail(core::Wrap("解析数据库列表失败", rows.error()));
  std::vector<Database> dbs;
  dbs.reserve(rows->size());
  for (const auto& row : *rows) {
    dbs.push_back(
        Database{readNumber(field(row, "id")), readText(field(row, "name")), readText(field(row, "type"))});
  }
  return dbs;
}

core::Result<std::string> Panel::BackupItem(const core::Context& ctx, std::string_view kind, std::int64_t id,
                                            std::string_view name) const {
  if (kind != "site" && kind != "database") return core::Fail(core::Errorf("未知备份类型 {}", core::Quote(kind)));
  auto answer = post(ctx, "/" + std::string(kind) + "?action=ToBackup",
                     {{"id", std::to_string(id)}, {"type", std::string(kind)}});
  if (!answer) return core::Fail(answer.error());

  const auto& doc = answer->json;
  if (!doc) return core::Fail(core::Wrap("解析备份响应失败", doc.error()));
  std::optional<bool> status;
  std::string msg;
  if (!doc->is_null()) {
    if (!doc->is_object()) return core::Fail(core::Wrap("解析备份响应失败", typeError(*doc, "object")));
    if (const core::Json* s = field(*doc, "status"); s != nullptr && !s->is_null()) {
      if (!s->is_boolean()) return core::Fail(core::Wrap("解析备份响应失败", typeError(*s, "bool")));
      status = s->get<bool>();
    }
    if (const core::Json* m = field(*doc, "msg"); m != nullptr && !m->is_null()) {
      if (!m->is_string()) return core::Fail(core::Wrap("解析备份响应失败", typeError(*m, "string")));
      msg = m->get<std::string>();
    }
  }
  if (status == false) return core::Fail(core::Errorf("面板备份失败: {}", msg));
  return newestArchive(ctx, kind, name);
}

core::Result<std::string> Panel::newestArchive(const core::Context& ctx, std::string_view kind,
                                               std::string_view name) const {
  std::string folder = "/www/backup/" + std::string(kind) + "/" + std::string(name);
  auto answer = post(ctx, "/files?action=GetDir", {{"path", folder}, {"p", "1"}, {"showRow", "20"}});
  if (!answer) return core::Fail(answer.error());

  const auto& doc = answer->json;
  if (!doc) return core::Fail(core::Wrap("解析备份目录失败", doc.error()));
  std::vector<std::string> files;
  if (!doc->is_null()) {
    if (!doc->is_object()) return core::Fail(core::Wrap("解析备份目录失败", typeError(*doc, "object")));
    if (const core::Json* list = field(*doc, "FILES"); list != nullptr && !list->is_null()) {
      if (!list->is_array()) return core::Fail(core::Wrap("解析备份目录失败", typeError(*list, "array")));
      for (const auto& entry : *list) {
        if (!entry.is_string()) return core::Fail(core::Wrap("解析备份目录失败", typeError(entry, "string")));
        files.push_back(entry.get<std::string>());
      }
    }
  }

  // Entries read "name;size;mtime;...": the newest ".gz" wins, and of equal
  // times the later entry.
  std::optional<std::string> best;
  std::int64_t bestTime = 0;
  for (const auto& entry : files) {
    auto parts = core::Split(entry, ";");
    if (parts.size() < 3 || !core::HasSuffix(parts[0], ".gz")) continue;
    std::int64_t mtime = core::ParseInt(parts[2]).value_or(0);
    if (!best || mtime >= bestTime) {
      best = parts[0];
      bestTime = mtime;
    }
  }
  if (!best) return core::Fail(core::Error("面板备份目录中没找到新生成的压缩包"));
  return folder + "/" + *best;
}

core::Result<std::int64_t> Panel::Download(const core::Context& ctx, std::string_view remotePath, core::Writer& w,
                                           std::int64_t* written) const {
  std::int64_t bytes = 0;
  auto finish = [&](core::Error err) {
    if (written != nullptr) *written = bytes;
    return core::Fail(std::move(err));
  };
  if (core::HasPrefix(baseURL_, "https://")) return finish(ErrPanelHTTPS);
  Form query{{"filename", std::string(remotePath)}};
  addToken(query, key_);
  Exchange ex(baseURL_ + "/download?" + encodeForm(std::move(query)), timeout_);

  Outcome out = ex.Run(
      ctx,
      [&](std::string_view chunk) -> core::Result<Exchange::Flow> {
        if (auto st = w.Write(chunk); !st) return core::Fail(st.error());
        bytes += static_cast<std::int64_t>(chunk.size());
        return Exchange::Flow::kMore;
      },
      [](long status) { return status == 200; });
  if (out.headersDone && out.status != 200) return finish(core::Errorf("下载返回 HTTP {}", out.status));
  if (out.err) return finish(core::Wrap(out.headersDone ? "下载中断" : "下载失败", *out.err));
  if (written != nullptr) *written = bytes;
  return bytes;
}

}  // namespace pelora::bt
