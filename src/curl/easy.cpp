// The one way this program makes an HTTP request: curl::Easy.

#include "curl/easy.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

namespace pelora::curl {

namespace {

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;

HeaderList makeList(const std::vector<std::string>& lines) {
  HeaderList list(nullptr, &curl_slist_free_all);
  for (const std::string& line : lines) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) throw std::bad_alloc();
    (void)list.release();
    list.reset(longer);
  }
  return list;
}

core::Error internalError(const std::exception& e) { return core::Error(std::string("内部错误: ") + e.what()); }

}  // namespace

// curl's C callbacks. None of them may let an exception unwind through
// curl's frames: a fault becomes the transfer's error instead.
struct Callbacks {
  static std::size_t header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* self = static_cast<Easy*>(p);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      self->headerLines_.clear();  // a new head: 1xx heads come before the real one
    } else if (!line.empty() && line != "\r\n" && line != "\n" && line.front() != ' ' && line.front() != '\t') {
      std::string_view text = line;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      self->headerLines_.emplace_back(text);
    }
    // The blank line ends a response head; 1xx heads are followed by the
    // real one.
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(static_cast<CURL*>(self->handle_), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->headersDone_ = true;
        if (self->headCheck_) {
          try {
            if (!self->headCheck_(code)) {
              self->quietStop_ = true;
              return 0;
            }
          } catch (const std::exception& e) {
            self->stop(internalError(e));
            return 0;
          }
        }
      }
    }
    return size * n;
  }

  static std::size_t body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* self = static_cast<Easy*>(p);
    const std::size_t len = size * n;
    if (self->receiver_) {
      core::Result<Flow> flow;
      try {
        flow = self->receiver_(std::string_view(data, len));
      } catch (const std::exception& e) {
        flow = core::Fail(internalError(e));
      }
      if (!flow) {
        self->stop(std::move(flow.error()));
        return 0;
      }
      if (*flow == Flow::kEnough) {
        self->quietStop_ = true;
        return 0;
      }
      return len;
    }
    const std::size_t room = self->cap_ - self->collected_.size();
    self->collected_.append(data, std::min(room, len));
    if (len <= room) return len;
    if (self->overflow_ == Overflow::kTruncate) {
      self->truncated_ = true;
      self->quietStop_ = true;
    } else {
      self->stop(core::Error("响应内容超过 " + std::to_string(self->cap_) + " 字节的上限"));
    }
    return 0;  // stops the transfer
  }

  static std::size_t read(char* buf, std::size_t size, std::size_t n, void* p) {
    auto* self = static_cast<Easy*>(p);
    const std::int64_t left = self->sourceLength_ - self->sent_;
    if (left <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size * n)));
    core::Result<std::size_t> got;
    try {
      got = self->source_(buf, want);
    } catch (const std::exception& e) {
      got = core::Fail(internalError(e));
    }
    if (got && *got > want) got = core::Fail(core::Error("内部错误: 请求内容的来源给出的字节多于所求"));
    if (got && *got == 0) got = core::Fail(core::Error("请求内容在 " + std::to_string(self->sent_) + " 字节处提前结束"));
    if (!got) {
      self->stop(std::move(got.error()));
      return CURL_READFUNC_ABORT;
    }
    self->sent_ += static_cast<std::int64_t>(*got);
    return *got;
  }

  static curl_socket_t openSocket(void* p, curlsocktype, curl_sockaddr* address) {
    auto* self = static_cast<Easy*>(p);
    std::optional<core::Error> refused;
    try {
      refused = self->guard_(&address->addr);
    } catch (const std::exception& e) {
      refused = internalError(e);
    }
    if (refused) {
      self->stop(std::move(*refused));
      return CURL_SOCKET_BAD;
    }
    self->socket_ = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return self->socket_;
  }
};

Easy::Easy() : handle_(curl_easy_init()) {
  static_assert(sizeof errbuf_ >= CURL_ERROR_SIZE);
}

Easy::~Easy() {
  if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

void Easy::stop(core::Error why) {
  // The first reason is the real one; whatever follows is its echo.
  if (!stopped_) stopped_ = std::move(why);
}

core::Status Easy::Perform(const core::Context& ctx) {
  // Null only when libcurl could not be loaded; its text says why.
  if (handle_ == nullptr) return core::Fail(core::Error(curl_easy_strerror(CURLE_FAILED_INIT)));
  if (ctx.Done()) return core::Fail(ctx.ErrOrCanceled());  // nothing is sent for a call that has ended
  CURL* h = static_cast<CURL*>(handle_);

  std::vector<std::string> lines = headers_;
  lines.emplace_back("Expect:");  // no 100-continue pause before a body
  const HeaderList headers = makeList(lines);
  const HeaderList resolve = makeList(resolve_);

  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  // Only web schemes: a file:// or other address must not read anything.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment would answer in the receiver's place and
  // connect to an address no guard saw.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  if (connectLimit_.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit_.count()));
  if (totalLimit_.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalLimit_.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  if (guard_) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Callbacks::openSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Callbacks::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Callbacks::body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  sent_ = 0;
  if (source_) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &Callbacks::read);
    curl_easy_setopt(h, CURLOPT_READDATA, this);
  }
  if (method_ == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (source_) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sourceLength_));
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
  } else if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method_ != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (source_) {
      // An upload with its size known up front: a Content-Length, never a
      // chunked body, which S3 servers refuse.
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(sourceLength_));
    } else if (!body_.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    }
  }

  const CURLcode rc = static_cast<CURLcode>(run(ctx));
  if (stopped_) return core::Fail(*stopped_);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && quietStop_)) return {};
  code_ = rc;
  return core::Fail(core::Error(errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(rc)));
}

// Cancellation: the transfer runs on a multi handle of its own, whose wait
// a cancelled context interrupts at once (curl_multi_wakeup from the
// context's callback); the wait is also bounded by the watch's tick. The
// alternative, a progress callback, only runs once curl is connected and
// then about once a second, so neither a cancel nor a guard's phase limit
// would be seen while curl resolves, connects or shakes hands.
int Easy::run(const core::Context& ctx) {
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!multi) throw std::runtime_error("curl_multi_init failed");
  CURL* h = static_cast<CURL*>(handle_);
  curl_multi_add_handle(multi.get(), h);
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    const core::CancelGuard wake(ctx, [m] { curl_multi_wakeup(m); });
    const int tickMs = static_cast<int>(std::max<std::int64_t>(1, tick_.count()));
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
        result = CURLE_SEND_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        stop(ctx.ErrOrCanceled());
        break;
      }
      if (watch_) {
        std::optional<core::Error> why;
        try {
          why = watch_();
        } catch (const std::exception& e) {
          why = internalError(e);
        }
        if (why) {
          stop(std::move(*why));
          break;
        }
      }
      curl_multi_poll(m, nullptr, 0, tickMs, nullptr);
      if (ctx.Done()) {
        stop(ctx.ErrOrCanceled());
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return result;
}

long Easy::Status() const {
  long status = 0;
  if (handle_ != nullptr) curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Easy::Header(std::string_view name) const {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const std::string& line : headerLines_) {
    const std::size_t colon = line.find(':');
    if (colon != name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(), [&](char a, char b) { return lower(a) == lower(b); })) {
      continue;
    }
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string Easy::RedirectURL() const {
  char* location = nullptr;
  if (handle_ == nullptr ||
      curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return "";
  }
  return location;
}

long Easy::OsErrno() const {
  long osErrno = 0;
  if (handle_ != nullptr) curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_OS_ERRNO, &osErrno);
  return osErrno;
}

bool Easy::Connected() const {
  // curl reports its connect time only once TLS is up as well, so the
  // socket itself tells when TCP is done.
  if (socket_ < 0) return false;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

bool Easy::TlsDone() const {
  curl_off_t handshakeUs = 0;
  if (handle_ != nullptr) curl_easy_getinfo(static_cast<CURL*>(handle_), CURLINFO_APPCONNECT_TIME_T, &handshakeUs);
  return handshakeUs != 0;
}

}  // namespace pelora::curl
