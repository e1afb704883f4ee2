#include "common/utility/sha256_validator.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <semaphore>
#include <thread>

#include "common/logger/logger.h"
#include "common/utility/fileutils.h"

namespace halvo::sha256_validator {
namespace {

constexpr char kAcquireFailed[] = "CryptAcquireContext failed";
constexpr char kCreateHashFailed[] = "CryptCreateHash failed";
constexpr char kHashDataFailed[] = "CryptHashData failed";
constexpr char kGetHashFailed[] = "CryptGetHashParam failed";

constexpr char kUnknownError[] = "Unknown error";

// The text of the failed call: OpenSSL keeps its errors in a per-thread queue;
// anything else that failed left errno.
std::string LastErrorText() {
  const unsigned long sslError = ERR_peek_last_error();
  if (sslError != 0) {
    char buffer[256];
    ERR_error_string_n(sslError, buffer, sizeof buffer);
    ERR_clear_error();
    return buffer;
  }
  return logger::SystemErrorText(errno);
}

}  // namespace

void Sha256EngineFree::operator()(evp_md_st* md) const noexcept { EVP_MD_free(md); }
void Sha256EngineFree::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

// Fetched per digest so that a provider set up at start-up (FIPS) is the one that answers.
Sha256Digest::Sha256Digest() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (!md_ || !ctx_) throw DigestComputeException(kAcquireFailed);
  if (EVP_DigestInit_ex2(ctx_.get(), md_.get(), nullptr) != 1) throw DigestComputeException(kCreateHashFailed);
}

void Sha256Digest::Update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx_.get(), data, size) != 1) throw DigestComputeException(kHashDataFailed);
}

std::string Sha256Digest::HexDigest() {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), value, &length) != 1) throw DigestComputeException(kGetHashFailed);
  static constexpr char kHexDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHexDigits[value[i] >> 4]);
    text.push_back(kHexDigits[value[i] & 0x0f]);
  }
  return text;
}

DigestComputeException::DigestComputeException(const std::string& message) : std::runtime_error(message) {
  std::string error = LastErrorText();
  if (error.empty()) error = kUnknownError;
  text_ = fmt::format("{} {}", message, error);
}

std::string FileSha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // The next block is read on a thread of its own while this one hashes the last: even from the
  // page cache, reading in turn with the hashing costs about a tenth of the rate.
  struct Block {
    std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kFileReadBlockSize);
    ssize_t size = 0;  // < 0: a read error
  };
  Block blocks[2];
  std::counting_semaphore<2> free(2);
  std::counting_semaphore<2> filled(0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (std::size_t next = 0;; ++next) {
      free.acquire();
      auto& block = blocks[next % 2];
      int error = 0;
      const auto read = stop.load() ? 0 : fileutils::ReadUpTo(fd, block.bytes.get(), kFileReadBlockSize, error);
      block.size = error != 0 ? -1 : static_cast<ssize_t>(read);
      filled.release();
      if (block.size <= 0) return;
    }
  });
  const struct Joiner {
    std::thread& reader;
    std::atomic<bool>& stop;
    std::counting_semaphore<2>& free;
    ~Joiner() {
      // A digest failure leaves the reader waiting for a free block: it is given one to stop on.
      stop.store(true);
      free.release();
      reader.join();
    }
  } joiner{reader, stop, free};

  Sha256Digest digest;
  for (std::size_t next = 0;; ++next) {
    filled.acquire();
    const auto& block = blocks[next % 2];
    // A read error (such as a folder given as the path) leaves no digest that could describe the
    // file; like a file that cannot be opened, no expected digest equals the empty text.
    if (block.size < 0) return {};
    if (block.size == 0) break;
    digest.Update(block.bytes.get(), static_cast<std::size_t>(block.size));
    free.release();
  }
  return digest.HexDigest();
}

std::string StringSha256(std::string_view text, std::string_view suffix) {
  Sha256Digest digest;
  digest.Update(text.data(), text.size());
  digest.Update(suffix.data(), suffix.size());
  return digest.HexDigest();
}

bool ValidateSha256(std::string_view text, std::string_view expected, std::string_view suffix) noexcept {
  if (text.empty()) return false;
  try {
    return StringSha256(text, suffix) == expected;
  } catch (const std::exception& e) {
    HALVO_LOG_ERROR("Failed to calculate SHA digest: error {}", e.what());
  } catch (...) {
  }
  return false;
}

}  // namespace halvo::sha256_validator
