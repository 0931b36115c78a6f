// The secret box: seals server credentials for the database and opens them
// again, with AES-256-GCM under a random key kept in a file of its own.
//
// Sealed text: standard base64 (padded) of nonce(12) || ciphertext || tag(16),
// no prefix or version mark. The empty text seals and opens to the empty
// text, so an unset credential stays empty in the database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pelora::secret {

// Built once at start-up and read-only afterwards. Seal and Open may be
// called from any number of threads at once: each call uses its own cipher
// context. Copies share the same key.
class Box {
 public:
  // Reads the key file at `path`, or creates it (0600, in folders created
  // 0700) with 32 random bytes when it does not exist. A key file of any
  // other length than 32 bytes is an error and is left untouched.
  static core::Result<Box> Load(const std::string& path);

  core::Result<std::string> Seal(std::string_view plain) const;
  core::Result<std::string> Open(std::string_view sealed) const;

 private:
  struct State;  // the cipher and the key; the key is wiped when the last copy goes
  explicit Box(std::shared_ptr<const State> aead) : aead_(std::move(aead)) {}
  std::shared_ptr<const State> aead_;
};

}  // namespace pelora::secret
