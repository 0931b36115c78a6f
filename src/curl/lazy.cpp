// libcurl, loaded when the first outbound request is made.
//
// Most installations seldom or never post a webhook, ask for updates or call
// a panel, yet linking libcurl maps it with its whole chain (GnuTLS, LDAP,
// Kerberos, IDN, RTMP, SSH2, ...) at start: about 4 MiB of resident memory
// on a NAS or router for nothing. This file defines the part of libcurl's
// API that the program uses and forwards each call to the real library,
// opened with dlopen on first use, which also runs libcurl's global set-up
// once, so callers never call curl_global_init. Otherwise nothing changes:
// callers include <curl/curl.h> as usual.
//
// The definitions are hidden, so that they are never exported from the
// program and libcurl's own calls can never bind to them.

#define CURL_DISABLE_TYPECHECK
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include <cstdarg>
#include <string>

namespace {

struct Api {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  void (*free)(void*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  const char* (*multi_strerror)(CURLMcode);
};

// Why the library could not be used, for curl_easy_strerror's answer.
std::string& loadError() {
  static std::string e;
  return e;
}

template <typename F>
bool bind(void* lib, F& f, const char* name) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (f == nullptr) loadError() = std::string("libcurl 缺少函数 ") + name;
  return f != nullptr;
}

// The library, opened and initialised once; nullptr when that failed.
const Api* api() {
  static const Api* const loaded = []() -> const Api* {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      loadError() = std::string("无法加载 libcurl: ") + (e != nullptr ? e : "libcurl.so.4");
      return nullptr;
    }
    static Api a{};
    bool ok = bind(lib, a.global_init, "curl_global_init") && bind(lib, a.easy_init, "curl_easy_init") &&
              bind(lib, a.easy_setopt, "curl_easy_setopt") && bind(lib, a.easy_perform, "curl_easy_perform") &&
              bind(lib, a.easy_cleanup, "curl_easy_cleanup") && bind(lib, a.easy_getinfo, "curl_easy_getinfo") &&
              bind(lib, a.easy_strerror, "curl_easy_strerror") && bind(lib, a.slist_append, "curl_slist_append") &&
              bind(lib, a.slist_free_all, "curl_slist_free_all") && bind(lib, a.free, "curl_free") &&
              bind(lib, a.url, "curl_url") && bind(lib, a.url_cleanup, "curl_url_cleanup") &&
              bind(lib, a.url_set, "curl_url_set") && bind(lib, a.url_get, "curl_url_get") &&
              bind(lib, a.url_strerror, "curl_url_strerror") && bind(lib, a.multi_init, "curl_multi_init") &&
              bind(lib, a.multi_cleanup, "curl_multi_cleanup") &&
              bind(lib, a.multi_add_handle, "curl_multi_add_handle") &&
              bind(lib, a.multi_remove_handle, "curl_multi_remove_handle") &&
              bind(lib, a.multi_perform, "curl_multi_perform") && bind(lib, a.multi_poll, "curl_multi_poll") &&
              bind(lib, a.multi_info_read, "curl_multi_info_read") &&
              bind(lib, a.multi_wakeup, "curl_multi_wakeup") && bind(lib, a.multi_strerror, "curl_multi_strerror");
    if (!ok) return nullptr;
    // libcurl's global set-up is not thread-safe with every TLS backend; the
    // static's guard makes this the only call, before any handle exists.
    if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      loadError() = "libcurl 初始化失败";
      return nullptr;
    }
    return &a;
  }();
  return loaded;
}

}  // namespace

extern "C" {

CURL* curl_easy_init() {
  const Api* a = api();
  return a != nullptr ? a->easy_init() : nullptr;
}

// curl.h fixes these two prototypes with an enum before the "...", as
// libcurl's own definitions have it. clang warns that va_start after an enum
// is undefined when the enum is promoted; CURLoption and CURLINFO are int-sized
// and passed as int, so the values are where va_start looks.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Every option takes one value whose type its number's range tells; all of
// them are passed on as the same type.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = a->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = a->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = a->easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = a->easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = a->easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Api* a = api();
  return a != nullptr ? a->easy_perform(h) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* h) {
  if (const Api* a = api(); a != nullptr) a->easy_cleanup(h);
}

// Every query writes through one pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = a->easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char* curl_easy_strerror(CURLcode code) {
  const Api* a = api();
  return a != nullptr ? a->easy_strerror(code) : loadError().c_str();
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Api* a = api();
  return a != nullptr ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* a = api(); a != nullptr) a->slist_free_all(list);
}

void curl_free(void* p) {
  if (const Api* a = api(); a != nullptr) a->free(p);
}

CURLU* curl_url() {
  const Api* a = api();
  return a != nullptr ? a->url() : nullptr;
}

void curl_url_cleanup(CURLU* u) {
  if (const Api* a = api(); a != nullptr) a->url_cleanup(u);
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  const Api* a = api();
  return a != nullptr ? a->url_set(u, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  const Api* a = api();
  return a != nullptr ? a->url_get(u, part, out, flags) : CURLUE_OUT_OF_MEMORY;
}

const char* curl_url_strerror(CURLUcode code) {
  const Api* a = api();
  return a != nullptr ? a->url_strerror(code) : loadError().c_str();
}

CURLM* curl_multi_init() {
  const Api* a = api();
  return a != nullptr ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const Api* a = api();
  return a != nullptr ? a->multi_cleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const Api* a = api();
  return a != nullptr ? a->multi_add_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const Api* a = api();
  return a != nullptr ? a->multi_remove_handle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const Api* a = api();
  return a != nullptr ? a->multi_perform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int n, int timeoutMs, int* ready) {
  const Api* a = api();
  return a != nullptr ? a->multi_poll(m, extra, n, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const Api* a = api();
  return a != nullptr ? a->multi_info_read(m, left) : nullptr;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const Api* a = api();
  return a != nullptr ? a->multi_wakeup(m) : CURLM_INTERNAL_ERROR;
}

const char* curl_multi_strerror(CURLMcode code) {
  const Api* a = api();
  return a != nullptr ? a->multi_strerror(code) : loadError().c_str();
}

}  // extern "C"
