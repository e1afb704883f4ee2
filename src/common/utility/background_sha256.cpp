/*
 * Runs the SHA-256 digest on a worker thread that is fed in blocks. Add fills one 256 KiB block on
 * the caller's thread, HandOver moves each full block into a queue under the mutex, and Run hashes
 * the queued blocks with the lock released, then returns each emptied block to a spare list for
 * reuse. The condition variable wakes both sides whenever the queue, the queued byte count or the
 * closing and stopping flags change. Finish hands over the last partial block, sets closing and
 * joins the worker.
 */
#include "common/utility/background_sha256.h"

#include <algorithm>
#include <utility>

namespace halvo {

using background_sha256::kBlockSize;
using background_sha256::kMaxQueuedBytes;

BackgroundSha256::BackgroundSha256() {
  try {
    digest_.emplace();
  } catch (...) {
    failure_ = std::current_exception();
  }
  // The thread starts after digest_ is set up, even when that failed: Run hashes only while no
  // failure is kept, so an empty digest_ is never used.
  worker_ = std::thread([this] { Run(); });
}

BackgroundSha256::~BackgroundSha256() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void BackgroundSha256::Fail(std::exception_ptr failure) noexcept {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failure);
}

void BackgroundSha256::Add(const char* data, std::size_t size) noexcept {
  try {
    while (size > 0) {
      if (filling_.capacity() < kBlockSize) filling_.reserve(kBlockSize);
      const std::size_t taken = std::min(size, kBlockSize - filling_.size());
      filling_.insert(filling_.end(), data, data + taken);
      data += taken;
      size -= taken;
      if (filling_.size() == kBlockSize) HandOver();
    }
  } catch (...) {
    Fail(std::current_exception());
  }
}

void BackgroundSha256::HandOver() noexcept {
  std::unique_lock lock(mutex_);
  // Waits while the queued bytes plus this block would exceed kMaxQueuedBytes. With 256 KiB
  // blocks, at most 64 blocks can wait before Add stalls.
  changed_.wait(lock, [&] { return queuedBytes_ + filling_.size() <= kMaxQueuedBytes || failure_ || stopping_; });
  if (failure_ || stopping_) {
    filling_.clear();
    return;
  }
  queuedBytes_ += filling_.size();
  queue_.push_back(std::move(filling_));
  // A block hashed before is filled again rather than a new one allocated.
  filling_ = {};
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
}

void BackgroundSha256::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || closing_ || !queue_.empty(); });
    // stopping_ ends the thread even with blocks still queued; closing_ ends it only once the
    // queue is empty.
    if (stopping_ || queue_.empty()) return;
    std::vector<char> block = std::move(queue_.front());
    queue_.pop_front();
    const bool hash = !failure_;
    lock.unlock();
    if (hash) {
      try {
        digest_->Update(block.data(), block.size());
      } catch (...) {
        Fail(std::current_exception());
      }
    }
    lock.lock();
    queuedBytes_ -= block.size();
    block.clear();
    spare_.push_back(std::move(block));
    changed_.notify_all();
  }
}

std::string BackgroundSha256::Finish() {
  if (!filling_.empty()) HandOver();
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
  // failure_ is read after the join, when the digest thread no longer writes it.
  if (failure_) std::rethrow_exception(failure_);
  return digest_->HexDigest();
}

}  // namespace halvo
