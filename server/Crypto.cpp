/*
 * Holds a 32-byte key read from a file and uses it to encrypt and authenticate strings with
 * libsodium. The constructor loads the key, creating the file first if allowed, or throws, so a
 * constructed box can be used at once. Seal puts a fresh random nonce in front of its output and
 * Open reads it from there, so only the key and the same context are needed again.
 */
#include "server/Crypto.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace server {
namespace {

constexpr size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// key_ in the header and the error text below both count on 32 bytes.
static_assert(kKeyBytes == 32);

// read may return fewer bytes than asked for, hence the loop; the further read then tells a longer
// file from an exact one.
bool ReadAll(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  unsigned char extra;
  return ::read(fd, &extra, 1) == 0;  // exactly n bytes
}

}  // namespace

SecretBox::SecretBox(const std::string& keyFile, bool create) {
  if (sodium_init() < 0) throw CryptoError("libsodium cannot start");
  int fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    // O_EXCL: two processes starting at once do not both write a key.
    int wfd = ::open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // If another process created the file first, wfd is negative and the open below turns to that
    // file.
    if (wfd >= 0) {
      crypto_aead_xchacha20poly1305_ietf_keygen(key_);
      bool ok = ::write(wfd, key_, kKeyBytes) == static_cast<ssize_t>(kKeyBytes) && ::fsync(wfd) == 0;
      ::close(wfd);
      // The new key is wiped and read back, so a fresh file passes the same checks as an old one.
      sodium_memzero(key_, sizeof key_);
      if (!ok) {
        ::unlink(keyFile.c_str());
        throw CryptoError("cannot write key file " + keyFile);
      }
    }
    fd = ::open(keyFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) throw CryptoError("cannot open key file " + keyFile + ": " + std::strerror(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the checks concern the very file that is
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw CryptoError("key file " + keyFile + " is not a regular file");
  }
  // 077 covers the group and other bits: 0640 leaves 040 and is refused, 0600 leaves 0.
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    throw CryptoError("key file " + keyFile + " may be read by others; make it mode 0600 (chmod 600)");
  }
  bool ok = ReadAll(fd, key_, kKeyBytes);
  ::close(fd);
  if (!ok) throw CryptoError("key file " + keyFile + " does not hold exactly 32 bytes");
}

SecretBox::~SecretBox() { sodium_memzero(key_, sizeof key_); }

std::string SecretBox::Seal(const std::string& plain, const std::string& context) const {
  // With a 24-byte nonce and a 16-byte tag, 8 bytes of text become 48.
  std::string out(kNonceBytes + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(buf, kNonceBytes);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      buf + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(context.data()), context.size(), nullptr, buf, key_);
  out.resize(kNonceBytes + len);
  return out;
}

std::optional<std::string> SecretBox::Open(const std::string& sealed, const std::string& context) const {
  // Without this test the subtraction below would wrap for short input. Exactly 40 bytes is a
  // sealed empty string.
  if (sealed.size() < kNonceBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES) return std::nullopt;
  const auto* buf = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(sealed.size() - kNonceBytes - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr,
                                                 buf + kNonceBytes, sealed.size() - kNonceBytes,
                                                 reinterpret_cast<const unsigned char*>(context.data()),
                                                 context.size(), buf, key_) != 0)
    return std::nullopt;
  plain.resize(len);
  return plain;
}

}  // namespace server
