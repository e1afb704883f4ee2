#pragma once
// A small fixed-size pool: every worker owns a queue, a submission goes to the first worker
// whose queue is free at that moment, and an idle worker takes jobs from the others' queues
// before it sleeps on its own. With one worker, jobs run one at a time in submission order.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cachenode {

class ThreadPool {
 public:
  using Job = std::function<void()>;

  // Throws std::invalid_argument for a count of 0.
  explicit ThreadPool(std::size_t workerCount);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a job (not empty, must not throw) and returns at once.
  void Submit(Job job);
  // Jobs waiting in one worker's queue.
  std::size_t QueueSize(std::size_t workerIndex) const;
  std::size_t WorkerCount() const { return workers_.size(); }
  // Runs what is still queued, then ends and joins every thread. Safe to call twice.
  void Stop();

 private:
  struct Worker {
    std::deque<Job> jobs;
    bool running = true;
    mutable std::mutex mutex;
    std::condition_variable wake;
  };

  void Run(std::size_t index);
  bool TakeAnyJob(std::size_t index, Job& job);
  void Enqueue(Worker& worker, std::unique_lock<std::mutex>& lock, Job&& job);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::uint32_t> submitCounter_{0};
};

}  // namespace cachenode
