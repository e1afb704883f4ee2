/*
 * Bytes from Add are copied into a one-block buffer, and each full block is queued under the mutex
 * for the worker thread the constructor starts. The worker writes and hashes the block outside the
 * lock, then returns the emptied vector to a spare list for reuse. Drain queues the last partial
 * block, lets the worker empty the queue and joins it; only after that is Digest read. The
 * destructor instead tells the worker to stop and drop whatever is still queued.
 */
#include "common/downloaders/hashing_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/logger/logger.h"

namespace halvo {

using hashing_file_writer::kBlockSize;
using hashing_file_writer::kMaxQueuedBytes;

HashingFileWriter::HashingFileWriter(std::FILE* file, bool hash) : file_(file) {
  if (hash) {
    try {
      digest_.emplace();
    } catch (...) {
      digestFailure_ = std::current_exception();
    }
  }
  worker_ = std::thread([this] { Run(); });
}

HashingFileWriter::~HashingFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool HashingFileWriter::Add(const char* data, std::size_t size) noexcept {
  try {
    while (size > 0) {
      if (filling_.capacity() < kBlockSize) filling_.reserve(kBlockSize);
      // Fills the block up to its 1 MiB size: for example, 1.5 MiB added to an empty block hands
      // over one full block and keeps 0.5 MiB for the next call.
      const std::size_t taken = std::min(size, kBlockSize - filling_.size());
      filling_.insert(filling_.end(), data, data + taken);
      data += taken;
      size -= taken;
      if (filling_.size() == kBlockSize) HandOver();
    }
  } catch (...) {
    // No memory for the block: the bytes cannot reach the file.
    HALVO_LOG_ERROR("Failed to write download data (errno: {})", ENOMEM);
    std::lock_guard lock(mutex_);
    writeFailed_ = true;
  }
  std::lock_guard lock(mutex_);
  return !writeFailed_;
}

void HashingFileWriter::HandOver() noexcept {
  std::unique_lock lock(mutex_);
  // Waits while the queue would pass 16 MiB; the worker's notify after each block wakes it. After
  // a failed write or a stop, the block is discarded instead.
  changed_.wait(lock, [&] { return queuedBytes_ + filling_.size() <= kMaxQueuedBytes || writeFailed_ || stopping_; });
  if (writeFailed_ || stopping_) {
    filling_.clear();
    return;
  }
  queuedBytes_ += filling_.size();
  queue_.push_back(std::move(filling_));
  // A block written before is filled again rather than a new one allocated.
  filling_ = {};
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
}

void HashingFileWriter::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || closing_ || !queue_.empty(); });
    // Stopping ends the thread at once, even with blocks left; closing ends it only once the queue
    // is empty.
    if (stopping_ || queue_.empty()) return;
    std::vector<char> block = std::move(queue_.front());
    queue_.pop_front();
    const bool write = !writeFailed_;
    const bool hash = digest_ && !digestFailure_;
    lock.unlock();
    bool written = true;
    std::exception_ptr failure;
    if (write) {
      written = std::fwrite(block.data(), 1, block.size(), file_) == block.size();
      if (!written) HALVO_LOG_ERROR("Failed to write download data (errno: {})", errno);
      // Only bytes that reached the file are hashed, so the digest matches the file's contents.
      if (written && hash) {
        try {
          digest_->Update(block.data(), block.size());
        } catch (...) {
          failure = std::current_exception();
        }
      }
    }
    lock.lock();
    if (!written) writeFailed_ = true;
    if (failure && !digestFailure_) digestFailure_ = failure;
    queuedBytes_ -= block.size();
    block.clear();
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
}

bool HashingFileWriter::Drain() {
  if (!filling_.empty()) HandOver();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  return !writeFailed_;
}

std::string HashingFileWriter::Digest() {
  if (digestFailure_) std::rethrow_exception(digestFailure_);
  return digest_ ? digest_->HexDigest() : std::string();
}

}  // namespace halvo
