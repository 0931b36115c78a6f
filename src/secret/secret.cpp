// The secret box: seals server credentials with AES-256-GCM and opens them.

#include "secret/secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/encoding.h"

namespace pelora::secret {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// EVP lengths are ints; larger texts go through in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

using Key = std::array<unsigned char, kKeySize>;

// The reason of the most recent OpenSSL failure, or `fallback` when the
// library left none on its error queue.
core::Error opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code ? ERR_reason_error_string(code) : nullptr;
  return core::Error(reason ? std::string(reason) : std::string(fallback));
}

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

core::Status writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::FromErrno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// mkdir -p with mode 0700 for every folder it creates; folders that already
// exist keep their permissions.
core::Status makeKeyDir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Fail(core::PathError("mkdir", dir.string(), ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto st2 = makeKeyDir(dir.parent_path()); !st2) return st2;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; anything but a folder is wrong.
    if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return core::Fail(core::PathError("mkdir", dir.string(), err));
    }
  }
  return {};
}

// Writes a fresh key file that is never readable by anyone else, not even
// for a moment: created exclusively with 0600, then flushed to disk together
// with its folder entry, since credentials sealed under it are useless
// without it. A file that could not be written completely is removed, so the
// next start is not stopped by a short key.
core::Status writeKeyFile(const std::string& path, const Key& key) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  Fd guard{fd};
  auto fail = [&](core::Error e) {
    ::unlink(path.c_str());
    return core::Fail(std::move(e));
  };
  if (auto st = writeAll(fd, key.data(), key.size()); !st) return fail(st.error().Wrap("write " + path));
  if (::fsync(fd) != 0) return fail(core::PathError("sync", path, errno));
  guard.fd = -1;
  if (::close(fd) != 0) return fail(core::PathError("close", path, errno));

  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // Some file systems refuse fsync on a folder; the file itself is safe.
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

core::Result<Key> loadOrCreateKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Fd guard{fd};
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::Fail(core::Wrap("read key file", core::PathError("read", path, errno)));
      }
      if (n == 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Key key{};
    bool ok = data.size() == kKeySize;
    if (ok) std::copy(data.begin(), data.end(), key.begin());
    OPENSSL_cleanse(data.data(), data.size());
    if (!ok) return core::Fail(core::Errorf("key file {} has unexpected length {}", path, data.size()));
    return key;
  }
  if (errno != ENOENT) return core::Fail(core::Wrap("read key file", core::PathError("open", path, errno)));

  if (auto st = makeKeyDir(std::filesystem::path(path).parent_path()); !st) {
    return core::Fail(core::Wrap("create key dir", st.error()));
  }
  Key key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    return core::Fail(core::Wrap("generate key", opensslError("random source failed")));
  }
  if (auto st = writeKeyFile(path, key); !st) {
    OPENSSL_cleanse(key.data(), key.size());
    return core::Fail(core::Wrap("write key file", st.error()));
  }
  return key;
}

// Fetched on first use rather than at start: OpenSSL's set-up costs over
// 2 MiB of resident memory, which an idle service need not pay. A fetched
// cipher may be shared by many threads, each with its own context; it lives
// as long as the process.
const EVP_CIPHER* aesGcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

}  // namespace

struct Box::State {
  Key key{};
  ~State() { OPENSSL_cleanse(key.data(), key.size()); }
};

core::Result<Box> Box::Load(const std::string& path) {
  auto key = loadOrCreateKey(path);
  if (!key) return core::Fail(key.error());
  auto state = std::make_shared<State>();
  state->key = *key;
  OPENSSL_cleanse(key->data(), key->size());
  return Box(std::move(state));
}

core::Result<std::string> Box::Seal(std::string_view plain) const {
  if (plain.empty()) return std::string();
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes, static_cast<int>(kNonceSize)) != 1) {
    return core::Fail(core::Wrap("generate nonce", opensslError("random source failed")));
  }
  auto fail = [] { return core::Fail(core::Wrap("seal secret", opensslError("encryption failed"))); };
  const EVP_CIPHER* cipher = aesGcm();
  if (!cipher) return core::Fail(core::Wrap("seal secret", opensslError("AES-256-GCM is not available")));
  CipherCtx c;
  if (!c.ctx || EVP_EncryptInit_ex2(c.ctx, cipher, aead_->key.data(), bytes, nullptr) != 1) return fail();
  unsigned char* dst = bytes + kNonceSize;
  const auto* src = reinterpret_cast<const unsigned char*>(plain.data());
  for (std::size_t done = 0; done < plain.size();) {
    int len = static_cast<int>(std::min(kChunk, plain.size() - done));
    int outl = 0;
    if (EVP_EncryptUpdate(c.ctx, dst + done, &outl, src + done, len) != 1) return fail();
    done += static_cast<std::size_t>(outl);
  }
  int finl = 0;
  if (EVP_EncryptFinal_ex(c.ctx, dst + plain.size(), &finl) != 1) return fail();
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), dst + plain.size()) != 1) {
    return fail();
  }
  return core::Base64Encode(out, core::Base64Kind::kStd);
}

core::Result<std::string> Box::Open(std::string_view sealed) const {
  if (sealed.empty()) return std::string();
  std::string why;
  auto payload = core::Base64Decode(sealed, core::Base64Kind::kStd, &why);
  if (!payload) return core::Fail(core::Wrap("decode secret", core::Error(why)));
  if (payload->size() < kNonceSize) return core::Fail(core::Error("secret payload is truncated"));
  // A wrong key, an altered text and a text too short to hold a tag all fail
  // the same way: the text is not authentic.
  auto fail = [] { return core::Fail(core::Error("open secret: message authentication failed")); };
  if (payload->size() < kNonceSize + kTagSize) return fail();

  auto* bytes = reinterpret_cast<unsigned char*>(payload->data());
  std::size_t textSize = payload->size() - kNonceSize - kTagSize;
  unsigned char* text = bytes + kNonceSize;
  unsigned char* tag = text + textSize;
  std::string plain(textSize, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());

  const EVP_CIPHER* cipher = aesGcm();
  if (!cipher) return core::Fail(core::Wrap("open secret", opensslError("AES-256-GCM is not available")));
  CipherCtx c;
  if (!c.ctx || EVP_DecryptInit_ex2(c.ctx, cipher, aead_->key.data(), bytes, nullptr) != 1) {
    return core::Fail(core::Wrap("open secret", opensslError("decryption failed")));
  }
  for (std::size_t done = 0; done < textSize;) {
    int len = static_cast<int>(std::min(kChunk, textSize - done));
    int outl = 0;
    if (EVP_DecryptUpdate(c.ctx, dst + done, &outl, text + done, len) != 1) return fail();
    done += static_cast<std::size_t>(outl);
  }
  int finl = 0;
  if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + textSize, &finl) != 1) {
    // Nothing of an unauthenticated text leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    ERR_clear_error();
    return fail();
  }
  return plain;
}

}  // namespace pelora::secret
