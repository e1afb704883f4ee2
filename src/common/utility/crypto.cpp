/*
 * Wraps OpenSSL for the program's key derivation and decryption: HMAC-SHA256, a one-block HKDF
 * built on it, PBKDF2 key derivation, and AES-256-CTR decryption. A salted blob carries its salt
 * and IV ahead of the ciphertext. DecryptSaltedBlob splits the blob, derives the key from the
 * secret and the salt with PBKDF2, and decrypts the rest. The Base64 and file entry points only
 * turn their input into such a blob first. Every failure is thrown, with the OpenSSL error text
 * wherever OpenSSL reported one.
 */
#include "common/utility/crypto.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/utility/string_utils.h"

namespace halvo::crypto {
namespace {

constexpr std::size_t kErrorTextSize = 256;
// EVP takes int lengths; larger inputs go through in pieces (CTR has no state
// beyond the counter, so the result is the same).
constexpr std::size_t kMaxUpdateSize = std::size_t{1} << 30;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

}  // namespace

std::string LastOpenSslError() {
  const unsigned long code = ERR_get_error();
  // ERR_get_error takes the oldest error queued for this thread; 0 means the queue held none.
  if (code == 0) return "Unknown OpenSSL error";
  char text[kErrorTextSize] = {};
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int length = 0;
  // A null data pointer is what OpenSSL takes as "no data", so give it a real one.
  static const unsigned char kNothing = 0;
  const auto* data = message.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(message.data());
  const void* keyData = key.empty() ? static_cast<const void*>(&kNothing) : key.data();
  // HMAC returns null on failure. A zero length is also treated as failure, so an empty digest is
  // never returned.
  const unsigned char* result =
      HMAC(EVP_sha256(), keyData, static_cast<int>(key.size()), data, message.size(), digest, &length);
  if (result == nullptr || length == 0) throw std::runtime_error("HMAC-SHA256 failed: " + LastOpenSslError());
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string HmacSha256Base64(std::string_view secret, std::string_view message) {
  if (secret.empty()) throw std::invalid_argument("secret must not be empty");
  if (message.empty()) throw std::invalid_argument("message must not be empty");
  return string_utils::Base64Encode(HmacSha256(secret, message));
}

std::string HkdfSha256(std::string_view master_secret, std::string_view context) {
  if (master_secret.empty()) throw std::invalid_argument("master_secret must not be empty");
  if (context.empty()) throw std::invalid_argument("context must not be empty");
  // This is the extract step, with a salt of kDigestSize zero bytes. The size check below guards
  // the expand step, which needs a full-length key.
  const std::string zeroSalt(kDigestSize, '\0');
  const std::string prk = HmacSha256(zeroSalt, master_secret);
  if (prk.size() != kDigestSize) throw std::runtime_error("HKDF-Expand: PRK must be 32 bytes");
  // The expand step is done for one block only: T(1) = HMAC(PRK, context followed by 0x01), so the
  // output is one digest long. For example, context "abc" hashes the four bytes abc followed by
  // 0x01.
  std::string info(context);
  info += '\x01';
  return HmacSha256(prk, info);
}

std::array<std::uint8_t, kKeySize> DeriveKeyPbkdf2(std::string_view secret, ByteSpan salt) {
  std::array<std::uint8_t, kKeySize> key{};
  // PKCS5_PBKDF2_HMAC returns 1 on success. The key length is fixed by kKeySize and the iteration
  // count by kPbkdf2Iterations.
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(kPbkdf2Iterations), EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    throw std::runtime_error("Failed to derive key: " + LastOpenSslError());
  }
  return key;
}

ByteVector DecryptAes256Ctr(ByteSpan ciphertext, ByteSpan key, ByteSpan iv) {
  if (key.size() != kKeySize || iv.size() != kIvSize) {
    throw std::runtime_error("Failed to initialize decryption: key must be 32 bytes and IV 16 bytes");
  }
  // CTR writes one output byte for each input byte, so the buffer is sized to the ciphertext up
  // front.
  ByteVector plaintext(ciphertext.size(), 0);
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
  if (!context) throw std::runtime_error("Failed to allocate context");
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) {
    throw std::runtime_error("Failed to initialize decryption: " + LastOpenSslError());
  }
  EVP_CIPHER_CTX_set_padding(context.get(), 0);
  std::size_t written = 0;
  for (std::size_t offset = 0; offset < ciphertext.size();) {
    // For example, a 3 GiB ciphertext goes through in three updates of 2^30 bytes each, so every
    // length fits the int that EVP takes.
    const std::size_t piece = std::min(kMaxUpdateSize, ciphertext.size() - offset);
    int length = 0;
    if (EVP_DecryptUpdate(context.get(), plaintext.data() + written, &length, ciphertext.data() + offset,
                          static_cast<int>(piece)) != 1) {
      throw std::runtime_error("Failed to decrypt: " + LastOpenSslError());
    }
    written += static_cast<std::size_t>(length);
    offset += piece;
  }
  // CTR is a stream mode: the final step writes nothing, but gets room for a block.
  unsigned char tail[EVP_MAX_BLOCK_LENGTH] = {};
  int tailLength = 0;
  if (EVP_DecryptFinal_ex(context.get(), tail, &tailLength) != 1) {
    throw std::runtime_error("Decryption failed, likely due to wrong key or corrupted ciphertext: " +
                             LastOpenSslError());
  }
  // Trims the buffer to what the updates wrote, then appends whatever the final step gave, which
  // is nothing in CTR.
  plaintext.resize(written);
  plaintext.insert(plaintext.end(), tail, tail + tailLength);
  return plaintext;
}

ByteVector DecryptSaltedBlob(ByteSpan blob, std::string_view secret) {
  if (secret.empty()) throw std::invalid_argument("Secret must not be empty");
  // The salt is in the first kSaltSize bytes, the IV in the next kIvSize bytes, and the ciphertext
  // runs from kBlobHeaderSize on. A blob of exactly the header size decrypts to nothing.
  if (blob.size() < kBlobHeaderSize) throw std::invalid_argument("Encrypted data too small");
  const ByteSpan salt = blob.subspan(0, kSaltSize);
  const ByteSpan iv = blob.subspan(kSaltSize, kIvSize);
  const auto key = DeriveKeyPbkdf2(secret, salt);
  return DecryptAes256Ctr(blob.subspan(kBlobHeaderSize), key, iv);
}

std::string DecryptBase64Ciphertext(std::string_view base64, std::string_view secret) {
  const std::string blob = string_utils::Base64Decode(base64);
  // An empty decoded text is rejected before any key is derived.
  if (blob.empty()) throw std::invalid_argument("Invalid Base64 ciphertext");
  const ByteVector plaintext = DecryptSaltedBlob(AsBytes(blob), secret);
  return std::string(plaintext.begin(), plaintext.end());
}

ByteVector ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string failure = "Failed to open file: " + path.string();
  if (!in.is_open()) throw std::system_error(errno, std::generic_category(), failure);
  std::error_code ignored;
  // A folder opens here but has no bytes to read.
  if (std::filesystem::is_directory(path, ignored)) throw std::system_error(EISDIR, std::generic_category(), failure);
  // One read into a buffer of the file's size: an archive of many megabytes read through a
  // growing buffer is copied at every growth and costs several times its pages.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 when the stream cannot report a position.
  if (size < 0 || !in) {
    // Not seekable: nothing was read yet, so the stream is read as it comes.
    in.clear();
    return ByteVector(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ByteVector bytes(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  // gcount trims the buffer when fewer bytes arrive than the measured size, for example from a
  // file that shrank in the meantime.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

ByteVector DecryptFile(const std::filesystem::path& path, std::string_view secret) {
  return DecryptSaltedBlob(ReadFileBytes(path), secret);
}

}  // namespace halvo::crypto
