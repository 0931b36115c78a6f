// Client of the BT panel's HTTP API: signed requests, site and database lists, downloads.

#include "bt/panel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "bt/token.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "curl/easy.h"

namespace pelora::bt {

namespace {

// Talks to the panel over plain HTTP and turns its loosely typed answers into sites, databases and
// archive paths. The calls that expect a JSON answer go through post, which signs the form, sends
// it, and rejects HTTP errors and refused keys before the caller reads anything. The helpers above
// the methods then read the JSON leniently: missing values become 0 or empty text, while a wrong
// container type is an error. Download builds its own signed request, because its body goes
// straight to a writer instead of into memory. Nothing is shared between calls except the panel's
// address, key and time limit.
constexpr const char* kUserAgent = "pelora-backup/1.0";

using Form = std::vector<std::pair<std::string, std::string>>;

// URL encoding as HTML forms use it: unreserved characters stay, a blank
// becomes "+", everything else is %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: with a signed char, a byte of 0x80 or above would give a negative
  // index into kHex. UTF-8 text is escaped byte by byte, and "/" (0x2F) becomes "%2F".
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
  // The form is taken by value, so sorting leaves the caller's copy alone. For example, p=1
  // followed by limit=1000 is sent as "limit=1000&p=1".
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

// The clock is read once, because the token is computed from the same time that is sent beside it.
// Two readings could fall in different seconds and no longer match.
void addToken(Form& form, std::string_view key) {
  auto now = core::NowUnix();
  form.emplace_back("request_time", std::to_string(now));
  form.emplace_back("request_token", RequestToken(now, key));
}

// A request to the panel on its own handle, bounded by `timeout` as a whole.
// The transport is plain (no proxy, no redirects, web schemes only).
// "https://" never gets here; other spellings of it get curl's default
// certificate checks.
void prepare(curl::Easy& easy, std::string url, std::chrono::milliseconds timeout) {
  // This is the one failure here reported by an exception rather than a result, and neither post
  // nor Download catches it.
  if (!easy) throw std::runtime_error("curl handle could not be made");
  easy.SetURL(std::move(url));
  easy.AddHeader(std::string("User-Agent: ") + kUserAgent);
  easy.SetTimeouts(std::chrono::milliseconds(0), timeout);
}

// --- reading the panel's loosely typed JSON ---------------------------------

std::int64_t readNumber(const core::Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      auto u = v->get<std::uint64_t>();
      // Values above the int64 range are held at its maximum; a plain cast would turn them
      // negative.
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    return v->get<std::int64_t>();
  }
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    // The largest int64 has no exact double and rounds up to 2^63, hence ">=" against that value.
    // Casting a double outside the range would be undefined behaviour. Within the range the
    // fraction is dropped: 12.9 gives 12 and -12.9 gives -12.
    if (d >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  // A number sent as text is accepted, so "17" reads as 17; text that does not parse reads as 0.
  if (v->is_string()) return core::ParseInt(v->get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The shortest decimal that reads back as `d`, written without an exponent.
std::string plainDecimal(double d) {
  std::string s = fmt::format("{}", d);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // stoi accepts the sign and leading zeros of the exponent, so "e-05" gives -5 and "e+20" gives
  // 20.
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  auto dot = mant.find('.');
  // Counted before the dot is erased, since afterwards its place is lost. For "1.5e+20" the digits
  // become "15" with one integer digit, so the point belongs at 1 + 20 = 21.
  int intLen = static_cast<int>(dot == std::string::npos ? mant.size() : dot);
  if (dot != std::string::npos) mant.erase(dot, 1);
  int point = intLen + exp;  // position of the decimal point in `mant`
  std::string out;
  // The point lies before the first digit: "2.5e-05" has digits "25" and point -4, which gives
  // "0." plus four zeros plus "25", or 0.000025.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + mant;
  } else if (point >= static_cast<int>(mant.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: digits "15" with point 21
    // get 19 zeros.
    out = mant + std::string(static_cast<size_t>(point) - mant.size(), '0');
  } else {
    out = mant.substr(0, static_cast<size_t>(point)) + "." + mant.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

// Absent and null both read as empty text, so callers cannot tell them apart. A number is accepted
// as well: a name sent as 123 becomes "123".
std::string readText(const core::Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) return plainDecimal(v->get<double>());
  return v->dump();  // true, false; nested values as their JSON text
}

// The result points into `obj` and is usable only while `obj` lives unchanged. A null pointer
// means the key is absent; a key holding JSON null gives a valid pointer, so callers that care
// test for both.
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
  // Length is counted and cut in runes, not bytes, so multi-byte text is not split in the middle
  // of a character.
  if (!doc && core::RuneCount(doc.error().Text()) > kMaxMessageRunes) {
    return core::Fail(core::Error(std::string(core::TruncateRunes(doc.error().Text(), kMaxMessageRunes)) + "..."));
  }
  return doc;
}

// The "data" rows of a list answer: objects with any fields. A null row or a
// missing "data" reads as nothing.
core::Result<std::vector<core::Json>> dataRows(const core::Result<core::Json>& doc) {
  // A parse error is handed back unprefixed; each caller adds which list it was reading.
  if (!doc) return core::Fail(doc.error());
  std::vector<core::Json> rows;
  if (doc->is_null()) return rows;
  if (!doc->is_object()) return core::Fail(typeError(*doc, "object"));
  const core::Json* data = field(*doc, "data");
  if (data == nullptr || data->is_null()) return rows;
  if (!data->is_array()) return core::Fail(typeError(*data, "array"));
  for (const auto& row : *data) {
    if (row.is_null()) {
      // An empty object keeps the row in the list, where it later reads as ID 0 with empty texts.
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
  // Only a real boolean false counts as a refusal; a status of 0 or "false" does not.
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
  // Tested before the form is signed, so neither a token nor any other data leaves for such a
  // panel.
  if (core::HasPrefix(baseURL_, "https://")) return core::Fail(ErrPanelHTTPS);
  addToken(form, key_);
  curl::Easy easy;
  prepare(easy, baseURL_ + std::string(path), timeout_);
  easy.SetMethod("POST");
  easy.AddHeader("Content-Type: application/x-www-form-urlencoded");
  easy.SetBody(encodeForm(std::move(form)));
  // Answers beyond the cap are cut off silently.
  easy.CollectBody(kMaxAnswerBytes, curl::Overflow::kTruncate);

  // Whether the headers had arrived decides the message: a failure after them means the answer
  // broke off, one before them that the panel was not properly reached.
  if (core::Status done = easy.Perform(ctx); !done) {
    return core::Fail(core::Wrap(easy.HeadersDone() ? "读取面板响应失败" : "连接面板失败", done.error()));
  }
  // Comes before parsing, so an HTML error page is reported by its HTTP code and not as bad JSON.
  if (easy.Status() >= 400) return core::Fail(core::Errorf("面板返回 HTTP {}", easy.Status()));
  std::string body = easy.TakeBody();
  // Bad JSON is not a failure here. It travels inside the Answer, because Ping accepts any
  // non-empty body while the other callers report it with their own prefix.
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
    // A missing field does not fail the list; it leaves 0 or empty text in that one site.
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
  // The kind becomes part of the request path and of the backup folder, so any other value is
  // refused before a request is made.
  if (kind != "site" && kind != "database") return core::Fail(core::Errorf("未知备份类型 {}", core::Quote(kind)));
  auto answer = post(ctx, "/" + std::string(kind) + "?action=ToBackup",
                     {{"id", std::to_string(id)}, {"type", std::string(kind)}});
  if (!answer) return core::Fail(answer.error());

  const auto& doc = answer->json;
  if (!doc) return core::Fail(core::Wrap("解析备份响应失败", doc.error()));
  // Kept optional to tell "no status given" from an explicit false.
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
  // An empty optional does not equal false, so only an explicit refusal stops here; an answer
  // without a status goes on to the folder search.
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
    // A missing or null list leaves `files` empty, which ends in the "not found" error below.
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
    // With "a.gz;10;100", "b.gz;12;100" and "c.txt;1;200", a.gz is taken first, b.gz replaces it
    // on the equal time, and c.txt was already skipped for its suffix. The test for an empty
    // `best` lets the first archive in whatever its time.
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
  // Each error return below goes through this, so `written` holds the partial count on failure
  // too, and 0 when nothing was sent.
  auto finish = [&](core::Error err) {
    if (written != nullptr) *written = bytes;
    return core::Fail(std::move(err));
  };
  if (core::HasPrefix(baseURL_, "https://")) return finish(ErrPanelHTTPS);
  Form query{{"filename", std::string(remotePath)}};
  addToken(query, key_);
  curl::Easy easy;
  prepare(easy, baseURL_ + "/download?" + encodeForm(std::move(query)), timeout_);
  easy.StreamBody([&](std::string_view chunk) -> core::Result<curl::Flow> {
    // A chunk is counted only after the writer took it, and a write error ends the transfer. The
    // lambda holds `w` and `bytes` by reference, so both must outlive Perform.
    if (auto st = w.Write(chunk); !st) return core::Fail(st.error());
    bytes += static_cast<std::int64_t>(chunk.size());
    return curl::Flow::kMore;
  });
  // Keeps the body of an error page out of `w`.
  easy.SetHeadCheck([](long status) { return status == 200; });

  const core::Status done = easy.Perform(ctx);
  // Tested before `done`, so a refused status is reported by its HTTP code even when the transfer
  // itself also ended in an error.
  if (easy.HeadersDone() && easy.Status() != 200) return finish(core::Errorf("下载返回 HTTP {}", easy.Status()));
  if (!done) return finish(core::Wrap(easy.HeadersDone() ? "下载中断" : "下载失败", done.error()));
  if (written != nullptr) *written = bytes;
  return bytes;
}

}  // namespace pelora::bt
