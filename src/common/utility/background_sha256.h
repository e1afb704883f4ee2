#pragma once
// A SHA-256 digest of a stream of bytes, computed on a thread of its own: the thread that
// hands the bytes over only copies them, so a download is hashed as it arrives without
// slowing the transfer and without reading the file a second time.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utility/sha256_validator.h"

namespace halvo {

namespace background_sha256 {
// Bytes are handed to the digest thread in blocks of this size.
inline constexpr std::size_t kBlockSize = 256 * 1024;
// Bytes that may wait for the digest thread at once; Add waits above it, so memory stays
// flat when the bytes arrive faster than they are hashed.
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
}  // namespace background_sha256

class BackgroundSha256 {
 public:
  // Starts the digest thread. A failure of the digest engine is kept for Finish.
  BackgroundSha256();
  // Stops the digest thread; bytes still waiting are dropped.
  ~BackgroundSha256();
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;

  // Copies the bytes for the digest, after every byte added before. Never fails: a failure
  // (of the engine or of memory) is kept for Finish.
  void Add(const char* data, std::size_t size) noexcept;
  // Waits until every byte added is hashed; the 64 lower-case hex digits of the digest.
  // Throws the failure kept (DigestComputeException from the engine). Call once.
  std::string Finish();

 private:
  // Queues the filled block for the digest thread.
  void HandOver() noexcept;
  void Fail(std::exception_ptr failure) noexcept;
  void Run();

  std::optional<sha256_validator::Sha256Digest> digest_;
  std::vector<char> filling_;  // owned by the adding thread

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;  // no more blocks come: hash what waits, then end
  bool stopping_ = false;  // end at once
  std::exception_ptr failure_;
  std::thread worker_;
};

}  // namespace halvo
