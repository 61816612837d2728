/*
 * Runs jobs through a RequestThreadPool and checks which threads ran them, how many workers an
 * owner keeps and when ended threads are joined. A test gives Run an owner, a job and a closing
 * step: the job notes its thread id or holds at a gate, and the closing step arrives at a gate
 * that the test awaits before it reads the results. Where threads are counted, the kernel's list
 * is compared with a count taken before the pool's first worker.
 */
#include "httpserver/RequestThreadPool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/ThreadTestSupport.h"

namespace {

using Gate = TestSupport::CountingGate;
using TestSupport::Eventually;

// Equal ids mean the same thread only while that thread lives, since the kernel may give an ended
// thread's id to a new one.
pid_t ThreadId() {
  return ::gettid();
}

// The threads of this process, as the kernel lists them.
int ProcessThreads() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr)
    return -1;
  int n = 0;
  // The entries are named by thread id; the dot test leaves out "." and "..", which readdir
  // returns too.
  while (const dirent* entry = ::readdir(tasks))
    if (entry->d_name[0] != '.')
      ++n;
  ::closedir(tasks);
  return n;
}

// The count before a test's first worker: a sanitizer may start a thread of its own with the process's
// first thread, so one is started and joined first.
int ThreadsBefore() {
  std::thread([] {}).join();
  return ProcessThreads();
}

// Two endpoints: only their addresses count.
int kOwner = 0;
int kOtherOwner = 1;

TEST(RequestThreadPool, AnOwnersJobsRunOnItsIdleWorkerAndOtherOwnersGetTheirOwn) {
  RequestThreadPool pool;
  Gate finished;
  // Sized before the first job, so a job writes its own element and nothing moves the vector under
  // a worker.
  std::vector<pid_t> ran(4);
  // The closing step sees its worker idle already: a job that follows finds it.
  std::vector<uint32_t> idleAtFinish(4);
  // The jobs capture n by value because this call may return, ending its parameters, before the
  // worker runs them.
  auto run = [&](const void* owner, int n) {
    pool.Run(
        owner, [&, n] { ran[n] = ThreadId(); },
        [&, owner, n] {
          idleAtFinish[n] = pool.IdleWorkers(owner);
          finished.Arrive();
        });
  };
  run(&kOwner, 0);
  ASSERT_TRUE(finished.Await(1));
  run(&kOwner, 1);
  ASSERT_TRUE(finished.Await(2));
  run(&kOtherOwner, 2);
  ASSERT_TRUE(finished.Await(3));
  run(&kOwner, 3);
  ASSERT_TRUE(finished.Await(4));
  // Jobs 0, 1 and 3 share an owner and follow one another, so one thread serves them; job 2 may
  // not borrow it, idle as it is.
  EXPECT_EQ(ran[0], ran[1]);
  EXPECT_EQ(ran[0], ran[3]);
  EXPECT_NE(ran[0], ran[2]);
  EXPECT_NE(ran[0], ThreadId());
  EXPECT_EQ(idleAtFinish, (std::vector<uint32_t>{1, 1, 1, 1}));
  EXPECT_EQ(pool.Workers(&kOwner), 1u);
  EXPECT_EQ(pool.Workers(&kOtherOwner), 1u);
}

TEST(RequestThreadPool, ConcurrentJobsGetWorkersOfTheirOwnAndAreReusedNewestFirst) {
  RequestThreadPool pool;
  Gate running;
  Gate finished;
  std::mutex mutex;
  std::vector<pid_t> first;
  for (int n = 0; n < 3; ++n)
    pool.Run(
        &kOwner,
        [&] {
          {
            std::scoped_lock lock(mutex);
            first.push_back(ThreadId());
          }
          // Holding here keeps all three workers busy at once, so none can be reused for another
          // of the three jobs.
          running.Pass();
        },
        [&] { finished.Arrive(); });
  ASSERT_TRUE(running.Await(3));
  EXPECT_EQ(pool.Workers(&kOwner), 3u);
  EXPECT_EQ(pool.IdleWorkers(&kOwner), 0u);
  running.Open();
  ASSERT_TRUE(finished.Await(3));
  EXPECT_EQ(pool.IdleWorkers(&kOwner), 3u);
  // Three more at once take the same three threads; none starts.
  Gate again;
  std::vector<pid_t> second;
  for (int n = 0; n < 3; ++n)
    pool.Run(
        &kOwner,
        [&] {
          {
            std::scoped_lock lock(mutex);
            second.push_back(ThreadId());
          }
          again.Pass();
        },
        [&] { finished.Arrive(); });
  ASSERT_TRUE(again.Await(3));
  EXPECT_EQ(pool.Workers(&kOwner), 3u);
  again.Open();
  // The gate counts on from the first round: 3 + 3 arrivals.
  ASSERT_TRUE(finished.Await(6));
  // Which job got which thread is not fixed, so the sorted lists are compared.
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  EXPECT_EQ(first, second);
}

TEST(RequestThreadPool, IdleWorkersPastTheBoundEndAndAreJoined) {
  const int before = ThreadsBefore();
  RequestThreadPool::Bounds bounds;
  // Four workers finish and one may stay idle, so three end: Workers falls from 4 to 1.
  bounds.idle = 1;
  RequestThreadPool pool(bounds);
  Gate running;
  Gate finished;
  for (int n = 0; n < 4; ++n)
    pool.Run(
        &kOwner, [&] { running.Pass(); }, [&] { finished.Arrive(); });
  ASSERT_TRUE(running.Await(4));
  EXPECT_EQ(ProcessThreads(), before + 4);
  running.Open();
  ASSERT_TRUE(finished.Await(4));
  EXPECT_EQ(pool.Workers(&kOwner), 1u);
  EXPECT_EQ(pool.IdleWorkers(&kOwner), 1u);
  // The three that ended are joined by the owner's reaping, which is all that frees them.
  EXPECT_TRUE(Eventually([&] {
    // A worker can leave the pool's count before its thread is gone, hence the repeated reaping
    // until one thread more than before is left.
    pool.Reap();
    return ProcessThreads() == before + 1;
  })) << ProcessThreads();
}

TEST(RequestThreadPool, WorkersIdleForTheIdleTimeEnd) {
  const int before = ThreadsBefore();
  RequestThreadPool::Bounds bounds;
  // 1000 microseconds, so the worker ends after 1 ms without a job. The second round shows that
  // the owner then gets a new one.
  bounds.idleTime = TimeInterval(1000);
  RequestThreadPool pool(bounds);
  Gate finished;
  for (int round = 1; round <= 2; ++round) {
    pool.Run(
        &kOwner, [] {}, [&] { finished.Arrive(); });
    ASSERT_TRUE(finished.Await(round));
    EXPECT_TRUE(Eventually([&] { return pool.Workers(&kOwner) == 0; }));
    EXPECT_TRUE(Eventually([&] {
      pool.Reap();
      return ProcessThreads() == before;
    }));
  }
}

TEST(RequestThreadPool, WhatAJobThrowsIsDroppedAndItsWorkerServesTheNextJob) {
  RequestThreadPool pool;
  Gate finished;
  pid_t first = 0;
  pid_t second = 0;
  pool.Run(
      &kOwner,
      [&] {
        first = ThreadId();
        throw std::runtime_error("job");
      },
      [&] {
        // Arriving comes before the throw, or the test would wait in vain. That it arrives at all
        // shows that the closing step runs after a job that threw.
        finished.Arrive();
        throw std::runtime_error("finish");
      });
  ASSERT_TRUE(finished.Await(1));
  pool.Run(
      &kOwner, [&] { second = ThreadId(); }, [&] { finished.Arrive(); });
  ASSERT_TRUE(finished.Await(2));
  EXPECT_EQ(first, second);
  EXPECT_EQ(pool.Workers(&kOwner), 1u);
}

TEST(RequestThreadPool, JoinAllWaitsForBusyWorkersAndEndsIdleOnes) {
  const int before = ThreadsBefore();
  RequestThreadPool pool;
  Gate finished;
  pool.Run(
      &kOtherOwner, [] {}, [&] { finished.Arrive(); });
  ASSERT_TRUE(finished.Await(1));
  std::atomic<bool> stop{false};
  std::atomic<int> stopped{0};
  Gate running;
  for (int n = 0; n < 3; ++n)
    pool.Run(
        &kOwner,
        [&] {
          running.Arrive();
          while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          // Keeps the jobs busy past the flag: a JoinAll that did not wait for them would leave
          // stopped below 3.
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          ++stopped;
        },
        [&] { finished.Arrive(); });
  ASSERT_TRUE(running.Await(3));
  // JoinAll blocks this thread until the jobs end, so another thread has to set the flag they wait
  // for.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
  });
  pool.JoinAll();
  stopper.join();
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_EQ(finished.Arrived(), 4);
  EXPECT_EQ(pool.Workers(&kOwner), 0u);
  EXPECT_EQ(pool.Workers(&kOtherOwner), 0u);
  // No Reap is needed here: JoinAll has joined the idle worker and the three busy ones before it
  // returns.
  EXPECT_EQ(ProcessThreads(), before);
  // The pool serves again after the join.
  pool.Run(
      &kOwner, [] {}, [&] { finished.Arrive(); });
  ASSERT_TRUE(finished.Await(5));
}

TEST(RequestThreadPool, AThreadThatDoesNotStartRunsNothingAndCountsNothing) {
  std::atomic<int> fail{1};
  // The second argument starts the pool's threads in place of the default; while fail is above 0
  // it throws as a system out of threads would.
  RequestThreadPool pool(RequestThreadPool::Bounds(), [&](Callable<void()>& body) {
    if (fail.load() > 0)
      throw UnixPlatform::ThreadError(EAGAIN);
    return UnixPlatform::CreateThread(body);
  });
  bool ran = false;
  bool finished = false;
  // The error reaches Run's caller on its own thread, and neither step runs then or later.
  EXPECT_THROW(pool.Run(
                   &kOwner, [&] { ran = true; }, [&] { finished = true; }),
               UnixPlatform::ThreadError);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(finished);
  EXPECT_EQ(pool.Workers(&kOwner), 0u);
  fail = 0;
  Gate done;
  pool.Run(
      &kOwner, [] {}, [&] { done.Arrive(); });
  ASSERT_TRUE(done.Await(1));
  EXPECT_EQ(pool.Workers(&kOwner), 1u);
}

} // namespace
