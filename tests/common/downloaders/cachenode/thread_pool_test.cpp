#include "common/downloaders/cachenode/thread_pool.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace cachenode {
namespace {

TEST(CacheNodeThreadPoolTest, AZeroWorkerPoolIsRefused) {
  try {
    ThreadPool pool(0);
    FAIL() << "a pool without workers was made";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "bad thread count! must be non-zero!");
  }
}

TEST(CacheNodeThreadPoolTest, OneWorkerRunsJobsStrictlyInSubmissionOrder) {
  std::vector<int> order;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 1000; ++i) pool.Submit([&order, i] { order.push_back(i); });
  }  // the destructor stops the pool, which runs what is still queued
  ASSERT_EQ(order.size(), 1000U);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(order[i], i);
}

TEST(CacheNodeThreadPoolTest, StoppingRunsEveryQueuedJobBeforeTheThreadEnds) {
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  ThreadPool pool(1);
  pool.Submit([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++done;
  });
  for (int i = 0; i < 20; ++i) pool.Submit([&] { ++done; });
  // The first job blocks the only worker, so the rest wait in its queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(pool.QueueSize(0), 19U);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release = true;
  });
  pool.Stop();
  releaser.join();
  EXPECT_EQ(done.load(), 21);
  EXPECT_EQ(pool.QueueSize(0), 0U);
}

TEST(CacheNodeThreadPoolTest, ManyWorkersRunEveryJobFromManySubmitters) {
  std::atomic<int> sum{0};
  {
    ThreadPool pool(4);
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 1; i <= 500; ++i) pool.Submit([&sum, i] { sum += i; });
      });
    }
    for (auto& submitter : submitters) submitter.join();
  }
  EXPECT_EQ(sum.load(), 4 * 500 * 501 / 2);
}

TEST(CacheNodeThreadPoolTest, IdleWorkersTakeJobsQueuedBehindABusyOne) {
  // Submissions go round the four workers, so jobs 0 and 4 share worker 0's queue. Job 0
  // waits for job 4; only another worker taking job 4 from that queue lets it finish. Jobs 1
  // to 3 end only once job 4 is queued, so that their workers turn idle behind it (a worker
  // already asleep on its own empty queue is not woken for another's).
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const auto waitFor = [&](const std::atomic<bool>& flag) {
    while (!flag && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::atomic<bool> fifthQueued{false};
  std::atomic<bool> fifthDone{false};
  std::atomic<bool> firstSawFifth{false};
  {
    ThreadPool pool(4);
    pool.Submit([&] {
      waitFor(fifthDone);
      firstSawFifth = fifthDone.load();
    });
    for (int i = 1; i < 4; ++i) pool.Submit([&] { waitFor(fifthQueued); });
    pool.Submit([&] { fifthDone = true; });
    fifthQueued = true;
  }
  EXPECT_TRUE(firstSawFifth.load());
}

}  // namespace
}  // namespace cachenode
