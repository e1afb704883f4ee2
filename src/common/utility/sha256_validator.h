#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters, for installer files
// and for documents kept in the local database. Stateless; safe from any thread.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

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
