#pragma once
// Cryptographic helpers on OpenSSL: transport signatures (HMAC-SHA256, HKDF) and
// opening salted AES-256-CTR blobs (download cookies, catalog content archives).
// Every failure is thrown as a standard exception with a fixed text; nothing is
// logged here. Byte strings may hold any byte, zero included.
//
// Blob format: 16 bytes PBKDF2 salt, 16 bytes initial counter block (IV), then the
// ciphertext. Key = PBKDF2-HMAC-SHA256(secret, salt, kPbkdf2Iterations, 32 bytes).
// There is no integrity check: a wrong secret yields wrong bytes, not an error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::crypto {

using ByteVector = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kIvSize = 16;
inline constexpr std::size_t kBlobHeaderSize = kSaltSize + kIvSize;
// Must equal the count the producers of cookies and content archives encrypt with.
inline constexpr std::uint32_t kPbkdf2Iterations = 100000;

// Base64 of HMAC-SHA256(secret, message): 44 characters. Throws
// std::invalid_argument on an empty secret or message.
std::string HmacSha256Base64(std::string_view secret, std::string_view message);

// RFC 5869 HKDF-SHA256 with a salt of 32 zero bytes, info = context and 32 bytes of
// output (raw bytes). Throws std::invalid_argument on empty arguments.
std::string HkdfSha256(std::string_view master_secret, std::string_view context);

// Decodes the Base64 text of a blob and decrypts it. Throws std::invalid_argument
// "Invalid Base64 ciphertext" when the text decodes to nothing, else as DecryptSaltedBlob.
std::string DecryptBase64Ciphertext(std::string_view base64, std::string_view secret);

// Reads the file (std::system_error "Failed to open file: <path>") and decrypts it.
ByteVector DecryptFile(const std::filesystem::path& path, std::string_view secret);

// Throws std::invalid_argument on an empty secret or a blob under 32 bytes.
ByteVector DecryptSaltedBlob(ByteSpan blob, std::string_view secret);

// PBKDF2-HMAC-SHA256 with kPbkdf2Iterations over the secret's bytes as given.
std::array<std::uint8_t, kKeySize> DeriveKeyPbkdf2(std::string_view secret, ByteSpan salt);

// AES-256-CTR, the whole IV being the initial big-endian counter block.
// Throws std::runtime_error unless key is 32 and iv 16 bytes.
ByteVector DecryptAes256Ctr(ByteSpan ciphertext, ByteSpan key, ByteSpan iv);

// The 32 raw digest bytes.
std::string HmacSha256(std::string_view key, std::string_view message);

// Text of the oldest error queued for this thread, or "Unknown OpenSSL error".
std::string LastOpenSslError();

ByteVector ReadFileBytes(const std::filesystem::path& path);

inline ByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace halvo::crypto
