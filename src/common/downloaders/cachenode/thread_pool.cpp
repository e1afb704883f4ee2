/*
 * A fixed set of worker threads, each with its own job deque, mutex and condition variable. Submit
 * spreads jobs in turn from a shared counter and tries every queue without blocking before it
 * waits on its starting queue; a worker takes work from any queue it can lock and otherwise sleeps
 * on its own. Stop clears each running flag, wakes the workers and joins them, and the destructor
 * calls it again.
 */
#include "common/downloaders/cachenode/thread_pool.h"

#include <stdexcept>
#include <system_error>

#include "common/downloaders/cachenode/library_log.h"

namespace cachenode {

// All workers exist before any thread starts, because Run indexes other workers' entries; a count
// of 0 is refused because Submit takes indices modulo the worker count.
ThreadPool::ThreadPool(std::size_t workerCount) {
  if (workerCount == 0) throw std::invalid_argument("bad thread count! must be non-zero!");
  workers_.reserve(workerCount);
  for (std::size_t i = 0; i < workerCount; ++i) workers_.push_back(std::make_unique<Worker>());
  threads_.reserve(workerCount);
  for (std::size_t i = 0; i < workerCount; ++i) threads_.emplace_back([this, i] { Run(i); });
}

ThreadPool::~ThreadPool() { Stop(); }

// The lock is released before the notify, so the woken worker does not block at once on the mutex.
void ThreadPool::Enqueue(Worker& worker, std::unique_lock<std::mutex>& lock, Job&& job) {
  worker.jobs.push_back(std::move(job));
  lock.unlock();
  worker.wake.notify_one();
}

// Example: with 3 workers and counter value 5, queues 2, 0, 1, 2, 0, 1 are tried; with one worker
// every attempt and the blocking fallback use queue 0.
void ThreadPool::Submit(Job job) {
  const std::size_t n = workers_.size();
  const std::uint32_t start = submitCounter_.fetch_add(1);
  for (std::size_t k = 0; k < 2 * n; ++k) {
    Worker& worker = *workers_[(start + k) % n];
    // try_to_lock raises std::system_error for anything but a busy mutex.
    std::unique_lock lock(worker.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      Enqueue(worker, lock, std::move(job));
      return;
    }
  }
  Worker& worker = *workers_[start % n];
  std::unique_lock lock(worker.mutex);
  Enqueue(worker, lock, std::move(job));
}

std::size_t ThreadPool::QueueSize(std::size_t workerIndex) const {
  // at() throws std::out_of_range for an index past the last worker.
  const Worker& worker = *workers_.at(workerIndex);
  std::lock_guard lock(worker.mutex);
  return worker.jobs.size();
}

// Takes work from other workers' queues as well; busy or empty queues are skipped, and after two
// rounds without a job it returns false.
bool ThreadPool::TakeAnyJob(std::size_t index, Job& job) {
  const std::size_t n = workers_.size();
  for (std::size_t k = 0; k < 2 * n; ++k) {
    Worker& worker = *workers_[(index + k) % n];
    std::unique_lock lock(worker.mutex, std::try_to_lock);
    if (!lock.owns_lock() || worker.jobs.empty()) continue;
    job = std::move(worker.jobs.front());
    worker.jobs.pop_front();
    return true;
  }
  return false;
}

void ThreadPool::Run(std::size_t index) {
  Worker& own = *workers_[index];
  for (;;) {
    Job job;
    if (!TakeAnyJob(index, job)) {
      std::unique_lock lock(own.mutex);
      // The predicate is rechecked after every wake-up; a stopped worker with an empty queue
      // leaves its loop and the thread ends.
      own.wake.wait(lock, [&] { return !own.jobs.empty() || !own.running; });
      // Own queue first: a stopping worker still runs what was queued for it.
      if (own.jobs.empty()) return;
      job = std::move(own.jobs.front());
      own.jobs.pop_front();
    }
    // The job runs with no lock held, so Submit and the other workers are not blocked by it.
    job();
  }
}

// Safe to call twice: threads already joined or detached are not joinable and are skipped.
void ThreadPool::Stop() {
  for (auto& worker : workers_) {
    {
      std::lock_guard lock(worker->mutex);
      worker->running = false;
    }
    worker->wake.notify_all();
  }
  for (auto& thread : threads_) {
    if (!thread.joinable()) continue;
    try {
      // Stop called from inside a job would join its own thread; that thread is detached instead
      // and the error is logged.
      if (thread.get_id() == std::this_thread::get_id()) {
        // The worker cannot wait for itself; it is let go so that no joinable thread is left.
        thread.detach();
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
      }
      thread.join();
    } catch (const std::exception& e) {
      CACHENODE_LOG_ERROR("Exception {}", e.what());
    }
  }
}

}  // namespace cachenode
