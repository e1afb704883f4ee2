#pragma once
// Writes a download's body to its file and takes its SHA-256 on a thread of its own: the thread
// that receives the bytes only copies them, so the body is written and hashed as it arrives
// without slowing the transfer, and the file is never read back for its digest.
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utility/sha256_validator.h"

namespace halvo {

namespace hashing_file_writer {
// Bytes are handed to the writing thread in blocks of this size, so they reach the disk in
// large writes.
inline constexpr std::size_t kBlockSize = 1024 * 1024;
// Bytes that may wait for the writing thread at once; Add waits above it, so memory stays flat
// when the network outruns the disk.
inline constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
}  // namespace hashing_file_writer

class HashingFileWriter {
 public:
  // file: open for writing, left open. hash: whether the bytes are hashed as well. A failure of
  // the digest engine is kept for Digest.
  HashingFileWriter(std::FILE* file, bool hash);
  // Stops the writing thread; bytes still waiting are dropped.
  ~HashingFileWriter();
  HashingFileWriter(const HashingFileWriter&) = delete;
  HashingFileWriter& operator=(const HashingFileWriter&) = delete;

  // Copies the bytes for the file, after every byte added before. False once a write has
  // failed (logged with its errno), when nothing more should be added.
  bool Add(const char* data, std::size_t size) noexcept;
  // Waits until every byte added is written (and hashed); whether all reached the file. Call
  // once, before the file is closed.
  bool Drain();
  // After Drain: the 64 lower-case hex digits of the digest of every byte added. Throws the
  // failure kept (DigestComputeException from the engine).
  std::string Digest();

 private:
  // Queues the filled block for the writing thread.
  void HandOver() noexcept;
  void Run();

  std::FILE* file_;
  std::optional<sha256_validator::Sha256Digest> digest_;
  std::vector<char> filling_;  // owned by the adding thread

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<char>> queue_;
  std::vector<std::vector<char>> spare_;
  std::size_t queuedBytes_ = 0;
  bool closing_ = false;   // no more blocks come: write what waits, then end
  bool stopping_ = false;  // end at once
  bool writeFailed_ = false;
  std::exception_ptr digestFailure_;
  std::thread worker_;
};

}  // namespace halvo
