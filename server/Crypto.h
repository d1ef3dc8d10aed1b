#pragma once
// The test passwords' lock: XChaCha20-Poly1305 (libsodium) under a 32-byte
// key file that only the server's user may read. The service id is bound in
// as associated data, so a sealed password copied to another row fails to open.

#include <optional>
#include <stdexcept>
#include <string>

namespace server {

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretBox {
 public:
  // Reads the key file, or creates it (mode 0600) when missing and create is
  // set. Throws when it is missing otherwise, has the wrong size or
  // group/other may read it.
  explicit SecretBox(const std::string& keyFile, bool create = true);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // nonce + ciphertext + tag, as bytes.
  std::string Seal(const std::string& plain, const std::string& context) const;
  // nullopt when the bytes were not sealed under this key and context.
  std::optional<std::string> Open(const std::string& sealed, const std::string& context) const;

 private:
  unsigned char key_[32];
};

}  // namespace server
