// libssh, loaded when the first SSH connection is dialled.
//
// Linking libssh maps it with Kerberos and GSSAPI at start: close to 1 MiB
// of resident memory in a service that, on a NAS or router, may sit idle for
// hours between backups. This file defines the part of libssh's API that the
// SSH layer uses and forwards each call to the real library, opened with
// dlopen by LoadLibssh. ssh.cpp includes <libssh/libssh.h> as usual and
// calls LoadLibssh before anything else; should a call still come without
// the library, it fails the way libssh reports a failure.
//
// The definitions are hidden, so that they are never exported from the
// program and libssh's own calls can never bind to them.

#define LIBSSH_STATIC 1  // plain declarations: no default visibility forced on them
#pragma GCC visibility push(hidden)
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#pragma GCC visibility pop

#include <dlfcn.h>

#include <string>

#include "bt/libssh_lazy.h"

// Every forwarded function: its result, name, parameters, the arguments
// passed on, and what it answers when the library is missing.
#define PELORA_LIBSSH_FUNCTIONS(X, V)                                                                                \
  X(int, ssh_init, (), (), SSH_ERROR)                                                                                \
  X(ssh_session, ssh_new, (), (), nullptr)                                                                           \
  V(ssh_free, (ssh_session s), (s))                                                                                  \
  X(int, ssh_options_set, (ssh_session s, enum ssh_options_e t, const void* v), (s, t, v), SSH_ERROR)                \
  V(ssh_set_blocking, (ssh_session s, int b), (s, b))                                                                \
  X(int, ssh_connect, (ssh_session s), (s), SSH_ERROR)                                                               \
  V(ssh_disconnect, (ssh_session s), (s))                                                                            \
  X(int, ssh_is_connected, (ssh_session s), (s), 0)                                                                  \
  X(int, ssh_get_status, (ssh_session s), (s), SSH_CLOSED_ERROR)                                                     \
  X(socket_t, ssh_get_fd, (ssh_session s), (s), SSH_INVALID_SOCKET)                                                  \
  X(const char*, ssh_get_error, (void* e), (e), "无法加载 libssh")                                                   \
  X(int, ssh_send_keepalive, (ssh_session s), (s), SSH_ERROR)                                                        \
  X(int, ssh_get_server_publickey, (ssh_session s, ssh_key * k), (s, k), SSH_ERROR)                                  \
  X(int, ssh_get_publickey_hash, (const ssh_key k, enum ssh_publickey_hash_type t, unsigned char** h, size_t* n),    \
    (k, t, h, n), SSH_ERROR)                                                                                         \
  V(ssh_clean_pubkey_hash, (unsigned char** h), (h))                                                                 \
  X(int, ssh_pki_import_privkey_base64, (const char* b, const char* p, ssh_auth_callback f, void* d, ssh_key* k),    \
    (b, p, f, d, k), SSH_ERROR)                                                                                      \
  V(ssh_key_free, (ssh_key k), (k))                                                                                  \
  X(int, ssh_userauth_publickey, (ssh_session s, const char* u, const ssh_key k), (s, u, k), SSH_AUTH_ERROR)         \
  X(int, ssh_userauth_password, (ssh_session s, const char* u, const char* p), (s, u, p), SSH_AUTH_ERROR)            \
  X(int, ssh_channel_cancel_forward, (ssh_session s, const char* a, int p), (s, a, p), SSH_ERROR)                    \
  X(ssh_event, ssh_event_new, (), (), nullptr)                                                                       \
  V(ssh_event_free, (ssh_event e), (e))                                                                              \
  X(int, ssh_event_add_session, (ssh_event e, ssh_session s), (e, s), SSH_ERROR)                                     \
  X(int, ssh_event_remove_session, (ssh_event e, ssh_session s), (e, s), SSH_ERROR)                                  \
  X(int, ssh_event_add_fd, (ssh_event e, socket_t fd, short ev, ssh_event_callback cb, void* u), (e, fd, ev, cb, u), \
    SSH_ERROR)                                                                                                       \
  X(int, ssh_event_remove_fd, (ssh_event e, socket_t fd), (e, fd), SSH_ERROR)                                        \
  X(int, ssh_event_dopoll, (ssh_event e, int t), (e, t), SSH_ERROR)                                                  \
  X(ssh_channel, ssh_channel_new, (ssh_session s), (s), nullptr)                                                     \
  V(ssh_channel_free, (ssh_channel c), (c))                                                                          \
  X(int, ssh_channel_open_session, (ssh_channel c), (c), SSH_ERROR)                                                  \
  X(int, ssh_channel_request_exec, (ssh_channel c, const char* cmd), (c, cmd), SSH_ERROR)                            \
  X(int, ssh_channel_request_send_signal, (ssh_channel c, const char* sig), (c, sig), SSH_ERROR)                     \
  X(int, ssh_channel_is_open, (ssh_channel c), (c), 0)                                                               \
  X(int, ssh_channel_poll, (ssh_channel c, int e), (c, e), SSH_ERROR)                                                \
  X(int, ssh_channel_read_timeout, (ssh_channel c, void* d, uint32_t n, int e, int t), (c, d, n, e, t), SSH_ERROR)   \
  X(int, ssh_channel_read_nonblocking, (ssh_channel c, void* d, uint32_t n, int e), (c, d, n, e), SSH_ERROR)         \
  X(int, ssh_channel_write, (ssh_channel c, const void* d, uint32_t n), (c, d, n), SSH_ERROR)                        \
  X(int, ssh_channel_send_eof, (ssh_channel c), (c), SSH_ERROR)                                                      \
  X(int, ssh_channel_close, (ssh_channel c), (c), SSH_ERROR)                                                         \
  X(int, ssh_set_channel_callbacks, (ssh_channel c, ssh_channel_callbacks cb), (c, cb), SSH_ERROR)                   \
  X(int, ssh_remove_channel_callbacks, (ssh_channel c, ssh_channel_callbacks cb), (c, cb), SSH_ERROR)

namespace {

struct Api {
#define PELORA_FIELD(R, N, P, A, F) R(*N) P;
#define PELORA_FIELD_V(N, P, A) void(*N) P;
  PELORA_LIBSSH_FUNCTIONS(PELORA_FIELD, PELORA_FIELD_V)
#undef PELORA_FIELD
#undef PELORA_FIELD_V
};

struct Loaded {
  const Api* api = nullptr;
  std::string error;  // why api is null
};

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded out;
    void* lib = dlopen("libssh.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* e = dlerror();
      out.error = std::string("无法加载 libssh: ") + (e != nullptr ? e : "libssh.so.4");
      return out;
    }
    static Api a{};
    // Every function is looked up before any is used: a library without one
    // of them is refused whole rather than failing in the middle of a run.
#define PELORA_BIND(N)                                   \
  a.N = reinterpret_cast<decltype(a.N)>(dlsym(lib, #N)); \
  if (a.N == nullptr) {                                  \
    out.error = std::string("libssh 缺少函数 ") + #N;    \
    return out;                                          \
  }
#define PELORA_BIND_X(R, N, P, A, F) PELORA_BIND(N)
#define PELORA_BIND_V(N, P, A) PELORA_BIND(N)
    PELORA_LIBSSH_FUNCTIONS(PELORA_BIND_X, PELORA_BIND_V)
#undef PELORA_BIND_X
#undef PELORA_BIND_V
#undef PELORA_BIND
    out.api = &a;
    return out;
  }();
  return l;
}

}  // namespace

namespace pelora::bt::detail {

core::Status LoadLibssh() {
  const Loaded& l = loaded();
  if (l.api == nullptr) return core::Fail(core::Error(l.error));
  return {};
}

}  // namespace pelora::bt::detail

extern "C" {

#define PELORA_FORWARD(R, N, P, A, F)     \
  R N P {                                 \
    const Api* api = loaded().api;        \
    return api != nullptr ? api->N A : F; \
  }
#define PELORA_FORWARD_V(N, P, A)  \
  void N P {                       \
    const Api* api = loaded().api; \
    if (api != nullptr) api->N A;  \
  }
PELORA_LIBSSH_FUNCTIONS(PELORA_FORWARD, PELORA_FORWARD_V)
#undef PELORA_FORWARD
#undef PELORA_FORWARD_V

}  // extern "C"
