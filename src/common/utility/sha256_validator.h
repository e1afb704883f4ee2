#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters, for installer files
// and for documents kept in the local database. Stateless; safe from any thread.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

// OpenSSL's digest types, kept out of this header.
struct evp_md_st;
struct evp_md_ctx_st;

namespace halvo::sha256_validator {

// Files are hashed in blocks of this size, so any installer streams through one
// buffer. Chosen so the reads cost little next to the hashing (bench/sha256_bench.cpp).
inline constexpr std::size_t kFileReadBlockSize = 1024 * 1024;

// A failure of the digest engine. what() is the message, one blank, then the
// error text of the failed call ("Unknown error" when there is none); the
// std::runtime_error base keeps the bare message.
class DigestComputeException : public std::runtime_error {
 public:
  explicit DigestComputeException(const std::string& message);
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

struct Sha256EngineFree {
  void operator()(evp_md_st* md) const noexcept;
  void operator()(evp_md_ctx_st* ctx) const noexcept;
};

// One digest fed piece by piece: the result is that of every piece given to Update, in
// order, as one text. Throws DigestComputeException when the digest engine fails.
class Sha256Digest {
 public:
  Sha256Digest();
  void Update(const void* data, std::size_t size);
  // Ends the digest: no Update after it.
  std::string HexDigest();

 private:
  std::unique_ptr<evp_md_st, Sha256EngineFree> md_;
  std::unique_ptr<evp_md_ctx_st, Sha256EngineFree> ctx_;
};

// Digest of the file's bytes; empty text when the file cannot be opened or read.
// Throws DigestComputeException when the digest engine fails.
std::string FileSha256(const std::filesystem::path& path);

// Digest of text immediately followed by suffix.
// Throws DigestComputeException when the digest engine fails.
std::string StringSha256(std::string_view text, std::string_view suffix);

// True when the digest of text followed by suffix equals expected exactly
// (lower-case). False for an empty text, a mismatch or any failure (logged).
bool ValidateSha256(std::string_view text, std::string_view expected, std::string_view suffix) noexcept;

}  // namespace halvo::sha256_validator
